#include "api/other/sms.h"

namespace brisend::other {

// Placeholder until SMS codes are written: refused.
boost::asio::awaitable<ReplyText> Captcha(std::string phone) {
  (void)phone;
  co_return ReplyText{"return {status=120,msg=\"获取验证码失败\"}", utils::Error("sms not available")};
}

}  // namespace brisend::other
