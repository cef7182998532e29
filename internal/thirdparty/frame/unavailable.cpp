#include "internal/thirdparty/frame/unavailable.h"

#include "internal/thirdparty/frame/course.h"

namespace brisend::tp {

boost::asio::awaitable<thirdparty::VerifyOutcome> Unavailable::Verify(thirdparty::Params&) {
  co_return Refuse(utils::Error(key_ + " verifier is not available"));
}

}  // namespace brisend::tp
