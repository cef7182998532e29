// Helpers over transporters.
#include "libs/orvex/transport.h"

namespace orvex {

boost::asio::awaitable<utils::Error> ReadFull(Transporter& t, std::span<uint8_t> b) {
  std::size_t got = 0;
  while (got < b.size()) {
    auto r = co_await t.Read(b.subspan(got));
    if (!r) {
      if (r.error() == ErrEOF() && got > 0) co_return ErrUnexpectedEOF();
      co_return r.error();
    }
    got += r.value();
  }
  co_return utils::Error();
}

}  // namespace orvex
