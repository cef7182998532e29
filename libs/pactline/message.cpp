// Writer and reader of the message protocol's packets.
#include "libs/pactline/message.h"

#include <zlib.h>

#include <bitset>
#include <chrono>
#include <cstring>
#include <random>

#include "data/pactline_tables.h"

namespace pactline {

namespace {

// Turns messages into the protocol's wire packets and wire bytes back into messages.
// Message::Encode packs the body once through PackBody and emits either one packet or a run of
// split packets sharing a GUID. Decode frames one packet at a time, gathers split pieces in the
// caller's DecodeState and hands whole bodies to unpackByHeader, which undoes PackBody's steps in
// reverse order; base64 input goes through decodeBase64 instead. The substitution tables and the
// set of routed IDs are process-wide and unlocked, so SetPackMix and RegisterRouteMsg must run
// before connections start.
constexpr bool complementPair(const std::array<std::uint8_t, 256>& pack,
                              const std::array<std::uint8_t, 256>& unpack) {
  // Passing for all 256 values also proves that pack is a permutation, since two equal entries
  // could not both be reversed. The cast matters because ~ works on int: ~0xFF is -256 there, but
  // 0 as a byte.
  for (int x = 0; x < 256; ++x)
    if (std::uint8_t(~unpack[pack[x]]) != x) return false;
  return true;
}
// The built-in tables never pass through SetPackMix, so the same check runs on them at compile
// time.
static_assert(complementPair(tables::PackMixTable, tables::UnpackMixTable),
              "built-in pack_mix tables must reverse each other");

// PackBody reads gPack and unpackByHeader reads gUnpack. They are only valid as a pair, so
// SetPackMix replaces both or neither.
std::array<std::uint8_t, 256> gPack = tables::PackMixTable;
std::array<std::uint8_t, 256> gUnpack = tables::UnpackMixTable;
// One bit for each possible 16-bit ID, so no index can be out of range.
std::bitset<65536> gRouteMsgs;

std::uint16_t le16(const std::uint8_t* p) {
  return std::uint16_t(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before shifting; as a promoted int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
void put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(std::uint8_t(v));
  o.push_back(std::uint8_t(v >> 8));
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(std::uint8_t(v >> (8 * i)));
}
// Writes exactly HLMsg bytes, in the order ReadHeader reads them; a change to one needs the same
// change in the other.
void putHeader(std::vector<std::uint8_t>& o, const MsgHeader& h) {
  put16(o, h.Len);
  put16(o, h.MessageID);
  o.push_back(h.Mask);
  o.push_back(h.Flag);
  o.push_back(h.RouteCount);
  o.push_back(h.Offset);
}
// 16 GUID bytes and four 16-bit fields make the 24 bytes of HLMsgRoute that ReadRoute expects.
void putRoute(std::vector<std::uint8_t>& o, const MsgBaseRoute& r) {
  o.insert(o.end(), r.GUID.bytes.begin(), r.GUID.bytes.end());
  put16(o, r.FromServer);
  put16(o, r.ToServer);
  put16(o, r.ServerType);
  put16(o, r.Reserved);
}
// 16 GUID bytes and three 32-bit fields make the 28 bytes of HLMsgSubend. Decode finds this record
// by counting back from the packet's end, so nothing may be written after it.
void putSubEnd(std::vector<std::uint8_t>& o, const MessageSubEndHeader& s) {
  o.insert(o.end(), s.GUID.bytes.begin(), s.GUID.bytes.end());
  put32(o, s.MessageSize);
  put32(o, s.RealSize);
  put32(o, s.Index);
}

std::uint8_t drawMask() {
  // One generator per thread, so concurrent encoders share no state. Mixing in the generator's own
  // address gives threads that start at the same clock tick different seeds.
  thread_local std::mt19937 rng(
      static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count() ^
                                 reinterpret_cast<std::uintptr_t>(&rng)));
  return static_cast<std::uint8_t>(rng() & 0xFF);
}

utils::Result<std::vector<std::uint8_t>> inflateBody(std::span<const std::uint8_t> in) {
  // Zeroed fields make zlib use its default allocator; inflateInit reads them, so they must be set
  // before it.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return utils::Error("inflate: init");
  std::vector<std::uint8_t> out;
  // zlib declares the input pointer non-const, although inflate only reads through it.
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::uint8_t chunk[4096];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    std::size_t got = sizeof chunk - zs.avail_out;
    // The limit is tested before the chunk is appended, so a small stream that expands enormously
    // stops within one 4096-byte chunk of MaxInflatedSize.
    if (out.size() + got > MaxInflatedSize) {
      rc = Z_BUF_ERROR;
      break;
    }
    out.insert(out.end(), chunk, chunk + got);
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {  // input ended early
      rc = Z_BUF_ERROR;
      break;
    }
  }
  // The failure paths in the loop use break rather than return so that this call releases zlib's
  // state for them too.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return utils::Error("inflate: corrupt or oversized body");
  return out;
}

// Three independent signs of a route header. The writer's own packets are recognised by their
// Offset of 32, which exceeds 8; the writer's 0x10 flag is not looked at.
bool hasRoute(const MsgHeader& h) {
  return (h.Flag & MSG_HEADER_FLAG_OFFSET) || h.Offset > HLMsg || IsRouteMsg(h.MessageID);
}

// Base64 (standard alphabet, padded). Line breaks are skipped. A text that is a valid prefix
// of a longer text (its last quantum incomplete, no padding yet) decodes its complete quanta
// and reports `partial`.
int b64val(std::uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
enum class B64 { ok, closed, partial, bad, tooLong };
B64 b64decode(std::span<const std::uint8_t> text, std::size_t limit,
              std::vector<std::uint8_t>& out) {
  // Room for the longest text of `limit` bytes plus some line breaks; anything longer is
  // refused before it can grow the connection's buffer further.
  if (text.size() > (limit / 3 + 1) * 4 + 256) return B64::tooLong;
  // acc collects 6 bits per character and n counts the characters of the current group of four, so
  // acc never holds more than 24 bits.
  std::uint32_t acc = 0;
  int n = 0, pad = 0;
  bool closed = false;
  for (std::uint8_t c : text) {
    if (c == '\r' || c == '\n') continue;
    if (closed) return B64::bad;  // nothing may follow the padding
    if (c == '=') {
      // One character carries only 6 bits, less than a byte, so padding needs at least two before
      // it.
      if (n < 2) return B64::bad;
      if (n + ++pad < 4) continue;
      // Three characters hold 18 bits: two bytes and 2 spare bits. Two characters hold 12 bits:
      // one byte and 4 spare bits. For "CA==", acc is 2 << 6 = 128, and 128 >> 4 gives the byte 8.
      if (n == 3) {
        out.push_back(std::uint8_t(acc >> 10));
        out.push_back(std::uint8_t(acc >> 2));
      } else {
        out.push_back(std::uint8_t(acc >> 4));
      }
      closed = true;
      continue;
    }
    if (pad) return B64::bad;
    const int v = b64val(c);
    if (v < 0) return B64::bad;
    acc = (acc << 6) | std::uint32_t(v);
    if (++n == 4) {
      if (out.size() + 3 > limit) return B64::tooLong;
      out.push_back(std::uint8_t(acc >> 16));
      out.push_back(std::uint8_t(acc >> 8));
      out.push_back(std::uint8_t(acc));
      acc = 0;
      n = 0;
    }
  }
  // The bytes of a padded tail are appended without a limit check, so they are covered here.
  if (out.size() > limit) return B64::tooLong;
  // closed is kept apart from ok because a padded text cannot be continued; decodeBase64 uses this
  // to discard a short text instead of waiting.
  if (closed) return B64::closed;
  return n == 0 ? B64::ok : B64::partial;
}

// Keeps no state between calls: while consumed stays 0 the caller holds the text, and the next
// call decodes it again from its first character. Unusable text is consumed whole without setting
// err, so it does not end the connection.
DecodeResult decodeBase64(std::span<const std::uint8_t> input) {
  DecodeResult r;
  const std::size_t all = input.size();
  std::vector<std::uint8_t> raw;
  raw.reserve(std::min<std::size_t>(all / 4 * 3 + 3, MaxPacketSize));
  B64 st = b64decode(input, MaxPacketSize, raw);
  if (st == B64::bad || st == B64::tooLong) {
    r.consumed = all;
    return r;
  }
  if (raw.size() < HLMsg) {
    if (st != B64::closed) return r;  // a valid beginning: wait for the rest
    r.consumed = all;
    return r;
  }
  MsgHeader h = ReadHeader(std::span<const std::uint8_t, HLMsg>(raw.data(), HLMsg));
  // b64decode refuses more than MaxPacketSize bytes, so a larger Len could never be completed by
  // waiting.
  if (h.Len == 0 || h.Len > MaxPacketSize) {
    r.consumed = all;
    return r;
  }
  const bool route = hasRoute(h);
  if ((route && raw.size() < HLMsg + HLMsgRoute) || raw.size() < h.Len) {
    return r;  // keep the text, wait for more
  }
  // From here on the text is used up, whether or not it yields a message.
  r.consumed = all;
  // A route header has a fixed place and size, so the Offset byte that was received is overridden.
  if (route) h.Offset = HLMsg + HLMsgRoute;
  if (h.Offset < HLMsg || h.Len < h.Offset) return r;
  Message m;
  std::optional<MsgBaseRoute> rt;
  if (route)
    rt = ReadRoute(std::span<const std::uint8_t, HLMsgRoute>(raw.data() + HLMsg, HLMsgRoute));
  auto body =
      unpackByHeader(h, std::span<const std::uint8_t>(raw).subspan(h.Offset, h.Len - h.Offset));
  if (!body) return r;
  m.SetHeader(h);
  m.SetRoute(rt);
  m.SetBody(std::move(body).value());
  r.msg = std::move(m);
  return r;
}

}  // namespace

MsgHeader NewMessageDefaultHeader(std::uint16_t id) {
  MsgHeader h;
  h.MessageID = id;
  return h;
}

// The result is 4 or 8 bytes long, and its length is the only sign of whether DelayTime is
// present.
std::vector<std::uint8_t> MsgHeart::ToBytes() const {
  std::vector<std::uint8_t> o;
  put32(o, TimeStamp);
  if (DelayTime != 0) put32(o, DelayTime);
  return o;
}

// DelayTime keeps the low 32 bits of the difference. With now = 1700000000250 and earlier = 1, the
// difference 1699999999250 becomes 3487917330.
MsgHeart NewMsgHeartAt(std::int64_t nowMillis, std::optional<std::int64_t> earlier) {
  MsgHeart h;
  h.TimeStamp = static_cast<std::uint32_t>(nowMillis / 1000);
  if (earlier) h.DelayTime = static_cast<std::uint32_t>(nowMillis - *earlier * 1000);
  return h;
}

MsgHeart NewMsgHeart(std::optional<std::int64_t> earlier) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return NewMsgHeartAt(now, earlier);
}

std::vector<std::uint8_t> PackBody(std::span<const std::uint8_t> body, MsgHeader& h) {
  // Len counts the bytes before the body at this point; the body's size is added at the end, so a
  // zero is first raised to the bare header.
  if (h.Len == 0) h.Len = HLMsg;
  if (h.Offset == 0) h.Offset = HLMsg;
  std::vector<std::uint8_t> out(body.begin(), body.end());
  if (h.Flag & MSG_HEADER_FLAG_FILLED) return out;
  h.Flag |= MSG_HEADER_FLAG_FILLED;
  // An empty body keeps its request bits, so a default Flag of 0x0E leaves as 0x4E. unpackByHeader
  // returns early on empty bodies and never acts on those bits.
  if (out.empty()) return out;
  // Compression runs with stored blocks only, which never comes out shorter than the body:
  // every body goes out uncompressed.
  h.Flag &= std::uint8_t(~MSG_HEADER_FLAG_COMPRESS);
  // Substitution comes before masking; unpackByHeader relies on this order when it unmasks first.
  if (h.Flag & MSG_HEADER_FLAG_ENCODE) {
    for (auto& b : out) b = gPack[b];
  }
  // Byte i is masked with the running value, which then absorbs i. Starting at 0x50, three bytes
  // use 0x50, 0x50 and 0x51, and 0x53 is left over. That final value, not the start value, goes
  // into Mask, because the reader runs backwards from it.
  if (h.Flag & MSG_HEADER_FLAG_MASK) {
    std::uint8_t m = drawMask();
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] ^= m;
      m ^= std::uint8_t(i % 256);
    }
    h.Mask = m;
  }
  h.Len = static_cast<std::uint16_t>(h.Len + out.size());
  return out;
}

utils::Result<std::vector<std::uint8_t>> unpackByHeader(const MsgHeader& h,
                                                        std::span<const std::uint8_t> packed) {
  std::vector<std::uint8_t> out(packed.begin(), packed.end());
  if (!(h.Flag & MSG_HEADER_FLAG_FILLED) || out.empty()) return out;
  if (h.Flag & MSG_HEADER_FLAG_MASK) {
    std::uint8_t m = h.Mask;
    // Walks from the last byte to the first, undoing each index before using the mask. From Mask
    // 0x53 with three bytes: 0x53 ^ 2 = 0x51, 0x51 ^ 1 = 0x50, then 0x50 ^ 0 = 0x50.
    for (std::size_t i = out.size(); i-- > 0;) {
      m ^= std::uint8_t(i % 256);
      out[i] ^= m;
    }
  }
  if (h.Flag & MSG_HEADER_FLAG_ENCODE) {
    // The table yields the complement of the original byte, hence the inversion; complementPair
    // checks exactly this relation.
    for (auto& b : out) b = std::uint8_t(~gUnpack[b]);
  }
  if (h.Flag & MSG_HEADER_FLAG_COMPRESS) return inflateBody(out);
  return out;
}

// Works on a copy of the header, so flags, Len and Mask computed for the wire never reach the
// message itself.
utils::Result<std::vector<std::uint8_t>> Message::Encode() const {
  MsgHeader h = header_;
  // The body in memory is never packed, so pack it afresh; split and packed bits are the
  // writer's own.
  h.Flag &= std::uint8_t(~(MSG_HEADER_FLAG_FILLED | MSG_HEADER_FLAG_PACKET));
  h.Len = HLMsg;
  if (route_) {
    h.Offset = HLMsg + HLMsgRoute;
    h.Flag |= MSG_HEADER_FLAG_ROUTE;
    h.Len = static_cast<std::uint16_t>(h.Len + HLMsgRoute);
  }
  if (h.Offset == 0) h.Offset = HLMsg;
  // Checked before packing because PackBody adds the body size to the 16-bit Len, which would
  // wrap. Without a route the largest body is 65535 - 8 = 65527 bytes.
  const std::size_t realSize = body_.size() + h.Offset;
  if (realSize > 65535) return utils::Error(kErrTooLarge);
  const std::uint16_t baseLen = h.Len;
  std::vector<std::uint8_t> packed = PackBody(body_, h);
  if (packed.size() + h.Offset > 65535) return utils::Error(kErrTooLarge);
  std::vector<std::uint8_t> out;
  // A body of 8184 bytes plus 8 just fits one packet; 8185 is cut into pieces of 6000 and 2185
  // bytes with Len 6036 and 2221.
  if (realSize <= MaxPacketSize) {
    h.Len = static_cast<std::uint16_t>(baseLen + packed.size());
    out.reserve(h.Len);
    putHeader(out, h);
    if (route_) putRoute(out, *route_);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
  }
  // The body was packed as a whole, so all pieces carry the same Flag and Mask and can only be
  // unpacked after they are joined again.
  MessageSubEndHeader sub;
  sub.GUID = GenerateUUID().first;
  sub.MessageSize = static_cast<std::uint32_t>(packed.size() + h.Offset);
  sub.RealSize = static_cast<std::uint32_t>(realSize);
  h.Flag |= MSG_HEADER_FLAG_PACKET;
  // Rounds up: 20000 bytes need (20000 + 5999) / 6000 = 4 pieces.
  const std::size_t pieces = (packed.size() + SubPacketSize - 1) / SubPacketSize;
  out.reserve(packed.size() + pieces * (h.Offset + HLMsgSubend));
  for (std::size_t pos = 0; pos < packed.size(); pos += SubPacketSize) {
    const std::size_t n = std::min(SubPacketSize, packed.size() - pos);
    h.Len = static_cast<std::uint16_t>(h.Offset + n + HLMsgSubend);
    putHeader(out, h);
    if (route_) putRoute(out, *route_);
    out.insert(out.end(), packed.begin() + static_cast<std::ptrdiff_t>(pos),
               packed.begin() + static_cast<std::ptrdiff_t>(pos + n));
    putSubEnd(out, sub);
    ++sub.Index;
  }
  return out;
}

// Until consumed is set, a return without err means "wait"; once it is set, a return without msg
// means the packet was skipped or stored as a piece.
DecodeResult Decode(DecodeState& st, std::span<const std::uint8_t> input) {
  if (st.dataType == WBDT_BASE64) return decodeBase64(input);
  DecodeResult r;
  if (input.size() < HLMsg) return r;
  MsgHeader h = ReadHeader(input.first<HLMsg>());
  // Such a header gives no packet length to skip by, so only the header's 8 bytes are dropped;
  // leaving consumed at 0 would stall the reader.
  if (h.Len == 0) {
    r.consumed = HLMsg;
    return r;
  }
  const bool route = hasRoute(h);
  std::optional<MsgBaseRoute> rt;
  if (route) {
    if (input.size() < HLMsg + HLMsgRoute) return r;
    rt = ReadRoute(std::span<const std::uint8_t, HLMsgRoute>(input.data() + HLMsg, HLMsgRoute));
    h.Offset = HLMsg + HLMsgRoute;
  }
  // An offset inside the header, or a packet shorter than its own parts, cannot be framed.
  const bool split = h.Flag & MSG_HEADER_FLAG_PACKET;
  if (h.Offset < HLMsg || h.Len < h.Offset + (split ? HLMsgSubend : 0)) {
    r.err = utils::Error(kErrHeaderLength);
    return r;
  }
  if (input.size() < h.Len) return r;
  // Set before the content is examined, so a body that cannot be unpacked or a stray piece is
  // passed over and the next packet can still be read.
  r.consumed = h.Len;
  const auto packet = input.first(h.Len);
  if (!split) {
    auto body = unpackByHeader(h, packet.subspan(h.Offset));
    if (!body) return r;
    Message m;
    m.SetHeader(h);
    m.SetRoute(rt);
    m.SetBody(std::move(body).value());
    r.msg = std::move(m);
    return r;
  }
  MessageSubEndHeader sub = ReadSubEnd(
      std::span<const std::uint8_t, HLMsgSubend>(packet.data() + h.Len - HLMsgSubend, HLMsgSubend));
  const auto payload = packet.subspan(h.Offset, h.Len - h.Offset - HLMsgSubend);
  // MessageSize must exceed Offset so that the buffer size below neither wraps nor becomes zero,
  // and its upper bound caps that buffer. A rejected trailer leaves a running reassembly
  // untouched.
  if (sub.MessageSize == 0 || sub.RealSize == 0 || sub.MessageSize <= h.Offset ||
      sub.MessageSize > 65535) {
    return r;
  }
  // Index 0 starts afresh, discarding any unfinished message. Later pieces must match the GUID and
  // are appended in order of arrival; their Index is not compared.
  if (sub.Index == 0) {
    st.lastGuid = sub.GUID;
    st.msgBuf.assign(sub.MessageSize - h.Offset, 0);
    st.offset = 0;
  } else if (st.lastGuid.IsZero() || sub.GUID != st.lastGuid) {
    return r;
  }
  // A piece that overruns the announced size drops the whole reassembly. The subtraction cannot
  // wrap, because a buffer that becomes full is released before the next call.
  if (payload.size() > st.msgBuf.size() - st.offset) {
    st.lastGuid = UUID{};
    st.msgBuf.clear();
    st.msgBuf.shrink_to_fit();
    st.offset = 0;
    return r;
  }
  std::memcpy(st.msgBuf.data() + st.offset, payload.data(), payload.size());
  st.offset += static_cast<std::uint32_t>(payload.size());
  if (st.offset < st.msgBuf.size()) return r;
  // Len now describes the joined message instead of its last packet: 10 body bytes at Offset 8
  // give 18.
  h.Len = static_cast<std::uint16_t>(st.offset + h.Offset);
  auto body = unpackByHeader(h, st.msgBuf);
  // unpackByHeader returned its own vector, so the buffer can go. The zero GUID marks the reader
  // as idle, and later pieces of this message are ignored.
  st.lastGuid = UUID{};
  st.msgBuf.clear();
  st.msgBuf.shrink_to_fit();
  st.offset = 0;
  if (!body) return r;
  Message m;
  m.SetHeader(h);
  m.SetRoute(rt);
  m.SetBody(std::move(body).value());
  r.msg = std::move(m);
  return r;
}

void RegisterRouteMsg(std::uint16_t id) {
  gRouteMsgs.set(id);
}
bool IsRouteMsg(std::uint16_t id) {
  return gRouteMsgs.test(id);
}

utils::Error SetPackMix(std::span<const std::uint8_t> pack, std::span<const std::uint8_t> unpack) {
  if (pack.size() != 256 || unpack.size() != 256) {
    return utils::Error(
        "invalid pack_mix configs, both encode and decode table must be of 256 bytes");
  }
  // Checks and installs local copies, so a refused pair leaves the live tables alone, and the
  // arguments may even view those tables.
  std::array<std::uint8_t, 256> p{}, u{};
  std::copy(pack.begin(), pack.end(), p.begin());
  std::copy(unpack.begin(), unpack.end(), u.begin());
  if (!complementPair(p, u)) {
    return utils::Error(
        "invalid pack_mix configs, decode table must reverse encode table (~decode[encode[x]] == "
        "x)");
  }
  gPack = p;
  gUnpack = u;
  return {};
}

utils::Error SetPackMix(std::span<const int> pack, std::span<const int> unpack) {
  if (pack.size() != 256 || unpack.size() != 256) {
    return utils::Error(
        "invalid pack_mix configs, both encode and decode table must be of 256 bytes");
  }
  std::array<std::uint8_t, 256> p{}, u{};
  for (std::size_t i = 0; i < 256; ++i) {
    // Must precede the casts, which would silently turn 256 into 0.
    if (pack[i] < 0 || pack[i] > 255 || unpack[i] < 0 || unpack[i] > 255) {
      return utils::Error("invalid pack_mix configs, entries must be bytes (0 to 255)");
    }
    p[i] = static_cast<std::uint8_t>(pack[i]);
    u[i] = static_cast<std::uint8_t>(unpack[i]);
  }
  // The explicit byte spans select the other overload, which does the pair check and the
  // installation.
  return SetPackMix(std::span<const std::uint8_t>(p), std::span<const std::uint8_t>(u));
}

// Returns the live table, so a later SetPackMix shows through the reference; copy it to keep the
// old values.
const std::array<std::uint8_t, 256>& PackMixTable() {
  return gPack;
}
const std::array<std::uint8_t, 256>& UnpackMixTable() {
  return gUnpack;
}

std::uint32_t GetUint32(std::span<const std::uint8_t> b, std::size_t start) {
  // The first test guards the second: with start beyond the end, the unsigned subtraction would
  // wrap to a huge number.
  if (start > b.size() || b.size() - start < 4) return 0;
  return le32(b.data() + start);
}

std::array<std::uint8_t, 4> Uint32ToBytes(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

std::string Uint16SliceToBytes(std::span<const std::uint16_t> units, std::size_t start) {
  std::string out;
  for (std::size_t i = start; i < units.size(); ++i) {
    std::uint32_t cp = units[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      // Each surrogate contributes 10 bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600. The extra increment skips the low half already used.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;  // a lone surrogate
    }
    // UTF-8 length follows the code point: one byte below 0x80, two below 0x800, three below
    // 0x10000, otherwise four. Each trailing byte carries 6 bits under the prefix 0x80.
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::vector<std::uint8_t> ToBytes(const MsgHeader& h) {
  std::vector<std::uint8_t> o;
  putHeader(o, h);
  return o;
}
std::vector<std::uint8_t> ToBytes(const MsgBaseRoute& r) {
  std::vector<std::uint8_t> o;
  putRoute(o, r);
  return o;
}
std::vector<std::uint8_t> ToBytes(const MessageSubEndHeader& s) {
  std::vector<std::uint8_t> o;
  putSubEnd(o, s);
  return o;
}
std::vector<std::uint8_t> ToBytes(const UUID& u) {
  return {u.bytes.begin(), u.bytes.end()};
}

// The fixed-extent span puts the length check on the caller, so Decode and decodeBase64 test the
// input size first.
MsgHeader ReadHeader(std::span<const std::uint8_t, HLMsg> b) {
  MsgHeader h;
  h.Len = le16(b.data());
  h.MessageID = le16(b.data() + 2);
  h.Mask = b[4];
  h.Flag = b[5];
  h.RouteCount = b[6];
  h.Offset = b[7];
  return h;
}

MsgBaseRoute ReadRoute(std::span<const std::uint8_t, HLMsgRoute> b) {
  MsgBaseRoute r;
  std::memcpy(r.GUID.bytes.data(), b.data(), 16);
  r.FromServer = le16(b.data() + 16);
  r.ToServer = le16(b.data() + 18);
  r.ServerType = le16(b.data() + 20);
  r.Reserved = le16(b.data() + 22);
  return r;
}

MessageSubEndHeader ReadSubEnd(std::span<const std::uint8_t, HLMsgSubend> b) {
  MessageSubEndHeader s;
  std::memcpy(s.GUID.bytes.data(), b.data(), 16);
  s.MessageSize = le32(b.data() + 16);
  s.RealSize = le32(b.data() + 20);
  s.Index = le32(b.data() + 24);
  return s;
}

}  // namespace pactline
