// Frame reading on a transporter.
#include "libs/orvex/protocol/tcp/protocol.h"

#include "libs/orvex/tables.h"

namespace orvex::tcp {

// Ties the frame functions to a transporter: DecodeMessage reads the prefix, the total length and
// the rest in turn, checking each part before it reads the next, and the registered instance and
// the 4-byte pool are function statics shared by all callers.
bytepool::RatedBytePool& Size4bp() {
  static bytepool::RatedBytePool p(10240, 4);
  return p;
}

Protocol& TheProtocol() {
  static Protocol p;
  return p;
}

utils::Error Register() {
  return orvex::RegisterProtocol(kProtocolName, &TheProtocol());
}

utils::Error Protocol::EncodeMessage(const Message& m, std::string& buf) {
  const Codec* c = c_.load();
  if (!c) return utils::Error("failed to encode message: no codec");
  return AppendFrame(*c, m, buf);
}

boost::asio::awaitable<utils::Error> Protocol::DecodeMessage(Transporter& r, Message& m) {
  const Codec* c = c_.load();
  if (!c) co_return utils::Error("protocol has no codec");
  auto& pool = Size4bp();
  // The destructor gives the buffer back on every way out, early error returns included.
  struct Scratch {
    bytepool::RatedBytePool& pool;
    std::vector<uint8_t> b;
    ~Scratch() { pool.Put(std::move(b)); }
  };
  Scratch prefix{pool, pool.Get()};
  if (auto e = co_await ReadFull(r, prefix.b)) {
    // A bare EOF means the stream ended before a new frame began; a prefix cut short is wrapped
    // instead, so callers can tell the two apart.
    if (e == ErrEOF()) co_return e;
    co_return e.Wrap("failed to read tcp message prefix");
  }
  if (auto e = CheckPrefix(prefix.b.data())) co_return e;
  Scratch size{pool, pool.Get()};
  if (auto e = co_await ReadFull(r, size.b)) co_return e;
  uint32_t total = 0;
  if (auto e = CheckTotal(size.b.data(), total)) co_return e;
  // CheckTotal has refused totals below 12, so the subtraction cannot wrap: T = 21 leaves 13 bytes
  // to read.
  std::string rest(total - 8, '\0');
  if (auto e = co_await ReadFull(
          r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(rest.data()), rest.size())))
    co_return e;
  co_return DecodeRest(*c, std::move(rest), m);
}

}  // namespace orvex::tcp
