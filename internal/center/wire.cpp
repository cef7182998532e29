// Readers and writers of the center and parent link records.
#include "internal/center/wire.h"

#include <algorithm>

#include "libs/utils/strings.h"

namespace brisend::center {
namespace {

// Appends fields in call order with no padding, low byte first. The size given to the constructor
// only reserves memory; the record's real length is the sum of the calls made. Take moves the
// buffer out, so it must be the last call.
class Writer {
 public:
  explicit Writer(size_t n) { out_.reserve(n); }
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void Raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Exactly n units: the text cut to n, then zero units.
  void Units(std::u16string_view s, size_t n) {
    for (size_t i = 0; i < n; ++i) U16(i < s.size() ? static_cast<uint16_t>(s[i]) : 0);
  }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Bounds-checked little-endian reader; every read fails once the input is exhausted.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool U8(uint8_t& v) {
    // A failed read leaves pos_ where it was and sets no flag, so a later, smaller read could
    // still succeed. Callers must stop at the first false.
    if (left() < 1) return fail();
    v = b_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (left() < 2) return fail();
    v = static_cast<uint16_t>(b_[pos_] | (b_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (left() < 4) return fail();
    // The casts come before the shifts because a byte would otherwise be promoted to int, and 0x80
    // or more shifted by 24 does not fit a signed 32-bit value.
    v = static_cast<uint32_t>(b_[pos_]) | (static_cast<uint32_t>(b_[pos_ + 1]) << 8) |
        (static_cast<uint32_t>(b_[pos_ + 2]) << 16) | (static_cast<uint32_t>(b_[pos_ + 3]) << 24);
    pos_ += 4;
    return true;
  }
  bool Raw(uint8_t* dst, size_t n) {
    if (left() < n) return fail();
    std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(pos_), n, dst);
    pos_ += n;
    return true;
  }
  bool Text(std::u16string& s) {
    auto [units, used] = GetUint16Slice(b_, pos_);
    // Zero consumed bytes can only mean failure, since even an empty text uses the two bytes of
    // its zero unit.
    if (used == 0) return fail();
    s = std::move(units);
    pos_ += used;
    return true;
  }
  size_t left() const { return pos_ < b_.size() ? b_.size() - pos_ : 0; }
  size_t pos() const { return pos_; }

 private:
  bool fail() { return false; }
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

utils::Error shortRead(size_t got) {
  return utils::Error(got == 0 ? "EOF" : "unexpected EOF");
}

}  // namespace

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    // These defaults stand whenever a check below fails: one U+FFFD is written and only one byte
    // is skipped, so decoding resumes at the very next byte.
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      // The lead byte gives the sequence length. C0 and C1 could only start overlong forms and F5
      // upward would pass U+10FFFF, so they get 0, as do stray continuation bytes.
      size_t need = (c >= 0xC2 && c <= 0xDF)   ? 2
                    : (c >= 0xE0 && c <= 0xEF) ? 3
                    : (c >= 0xF0 && c <= 0xF4) ? 4
                                               : 0;
      if (need != 0 && i + need <= s.size()) {
        // Keeps the lead byte's payload bits; each continuation byte then adds six. E4 B8 AD goes
        // 0x4, 0x138, 0x4E2D.
        char32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          auto cc = static_cast<uint8_t>(s[i + k]);
          if ((cc & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (cc & 0x3F);
        }
        // Two-byte forms need no overlong test because C2 is the lowest lead byte accepted for
        // them.
        bool overlong = (need == 3 && v < 0x800) || (need == 4 && v < 0x10000);
        if (ok && !overlong && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    i += len;
    // Code points above the 16-bit range become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
    // whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // Inverse of the split in ToUTF16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra increment skips the low half, which is already used.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    // A lone surrogate becomes U+FFFD.
    ::utils::AppendUtf8(out, cp);
  }
  return out;
}

std::pair<std::u16string, size_t> GetUint16Slice(std::span<const uint8_t> buf, size_t start) {
  // Testing start first keeps the unsigned subtraction from wrapping.
  if (start >= buf.size() || buf.size() - start < 3) return {};
  std::u16string units;
  size_t pos = start;
  for (;;) {
    auto u = static_cast<char16_t>(buf[pos] | (buf[pos + 1] << 8));
    // The count runs from start, not from the buffer's beginning, and pos still points at the zero
    // unit, hence the added 2: "A" and its zero unit give 2 - 0 + 2 = 4.
    if (u == 0) return {std::move(units), pos - start + 2};
    pos += 2;
    // Keeps the two-byte read at the top of the loop inside the buffer. Units collected so far are
    // dropped, so a caller never sees a partial text.
    if (pos >= buf.size() || buf.size() - pos < 2) return {};
    units += u;
  }
}

Bytes NewMsgRegisterServer(std::string_view serviceName, std::string_view password,
                           const Guid& guid, uint32_t version, std::span<const uint8_t> mac) {
  Writer w(kRegisterServerSize);
  w.Raw(guid);
  w.Units(ToUTF16(serviceName), 40);
  w.Units(ToUTF16(password), 20);
  w.U32(4);  // login server
  w.U32(0);
  w.U32(version);
  // A shorter address is padded with zeros and a longer one cut, so the fields after it keep their
  // offsets.
  for (size_t i = 0; i < 6; ++i) w.U8(i < mac.size() ? mac[i] : 0);
  w.U8(1);
  w.U32(10240);
  return w.Take();
}

utils::Result<MsgRegisterServerReply> ReadRegisterReplyHead(std::span<const uint8_t> body) {
  if (body.size() < kRegisterReplyHeadSize) return shortRead(body.size());
  MsgRegisterServerReply h;
  std::copy_n(body.begin(), 16, h.GUID.begin());
  h.Code = body[16];
  return h;
}

utils::Error DecodeRegisterReply(std::span<const uint8_t> body, MsgRegisterServerReply& head,
                                 bool& headRead, LoginServer& server) {
  // Tells the caller whether head was filled, which the error alone does not: "bad message" can
  // come before or after the head is read.
  headRead = false;
  if (body.size() < kRegisterReplyHeadSize) return utils::Error("bad message");
  Reader r(body);
  // The results can be ignored because the size check above guarantees these 17 bytes.
  r.Raw(head.GUID.data(), 16);
  r.U8(head.Code);
  headRead = true;
  if (head.Code != 0) return utils::Error("register code: " + std::to_string(head.Code));
  // Work goes on in a copy that replaces server only after every read succeeded. Starting from the
  // caller's value keeps the fields the reply does not carry, such as Name and Type.
  LoginServer s = server;
  // The order of these calls is the wire layout. && runs them left to right and stops at the first
  // failure, so no field is read from a wrong offset.
  bool ok = r.Text(s.CenterServerPass) && r.Text(s.DBServerIP) && r.Text(s.ParentServerIP) &&
            r.Text(s.Command) && r.Text(s.DBServerPass) && r.Text(s.ParentServerPass) &&
            r.U32(s.IsChild) && r.U32(s.ID) && r.U32(s.LogFilter) && r.U32(s.KeepPingTimeOut) &&
            r.U16(s.MaxClient) && r.U16(s.Port) && r.U16(s.DBServerPort) &&
            r.U16(s.ParentServerPort) && r.Text(s.LogServerIP) && r.U16(s.LogServerPort);
  if (!ok) return utils::Error("bad message");
  server = std::move(s);
  return {};
}

utils::Result<CommonServer> ReadCommonServer(std::span<const uint8_t> body) {
  if (body.size() < kCommonServerSize) return shortRead(body.size());
  // The size check covers the 4 + 4 + 4 + 2 bytes read below, so the results need no test.
  Reader r(body);
  CommonServer s;
  r.U32(s.ID);
  r.U32(s.Type);
  r.U32(s.IP);
  r.U16(s.Port);
  return s;
}

utils::Result<MsgCommonServerLeavePlatform> ReadLeavePlatform(std::span<const uint8_t> body) {
  if (body.size() < kLeavePlatformSize) return shortRead(body.size());
  Reader r(body);
  MsgCommonServerLeavePlatform m;
  r.U32(m.ID);
  r.U32(m.Type);
  return m;
}

utils::Result<RouteServerCommand> ReadRouteServerCommand(std::span<const uint8_t> body) {
  if (body.size() < 2) return shortRead(body.size());
  RouteServerCommand c;
  c.ID = static_cast<uint16_t>(body[0] | (body[1] << 8));
  auto [units, used] = GetUint16Slice(body, 2);
  if (used == 0) return c;  // empty text: the caller reports it
  c.text = FromUTF16(units);
  size_t after = 2 + used;
  // A single leftover byte is ignored and hasNeedReply stays false, which lets the caller tell an
  // absent field from one that holds 0.
  if (body.size() >= after + 2) {
    c.hasNeedReply = true;
    c.needReply = static_cast<uint16_t>(body[after] | (body[after + 1] << 8));
  }
  return c;
}

Bytes NewRouteServerCommandReply(uint16_t id, std::string_view msg) {
  Writer w(kCommandReplySize);
  w.U16(id);
  // With the two ID bytes, 256 units of two bytes make exactly 514.
  w.Units(ToUTF16(msg), 256);
  return w.Take();
}

std::string ParentPassword(uint32_t id, uint32_t key) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint32_t v = id ^ key;
  uint8_t b[8] = {0,
                  0,
                  0,
                  0,
                  static_cast<uint8_t>(v),
                  static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  std::string s;
  for (uint8_t x : b) {
    // High digit first within each byte, while the bytes run from lowest to highest: a XOR result
    // of 0x01020304 ends the text as "04030201".
    s += kHex[x >> 4];
    s += kHex[x & 15];
  }
  return s;
}

std::string Long2IP(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

}  // namespace brisend::center
