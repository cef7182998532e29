// Registration request and reply codec, and the nickname rules.
#include "api/other/register_msg.h"

#include <algorithm>
#include <cctype>

#include "internal/pkg/utils/wire.h"
#include "libs/utils/digest.h"
#include "libs/utils/strings.h"

namespace brisend::other {
namespace {

void PutText(std::vector<std::uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

template <class T>
void PutLE(std::vector<std::uint8_t>& out, T v) {
  using U = std::make_unsigned_t<T>;
  const U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

// Length of the UTF-8 sequence at s[i]; 1 for an invalid byte.
std::size_t SeqLen(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

char32_t Lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if ((c == 0x179 || c == 0x17B || c == 0x17D)) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

char32_t Decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    case 4: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    default: return b(0);
  }
}

bool Digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::vector<std::uint8_t> RegisterBody(MsgRouteRegisterThirdparty rec, const RegisterTrailer& t) {
  const std::size_t gifts = std::min<std::size_t>(t.Gifts.size(), 0xFFFF);
  rec.InitPropTypeCount = static_cast<std::uint16_t>(gifts);
  std::vector<std::uint8_t> out = utils::ToBytes(rec);
  out.reserve(out.size() + 4 + t.UnionID.size() + t.OpenID.size() + gifts * kRegGiveSize +
              t.Source.size() + t.Type.size() + t.City.size());
  out.push_back(0);
  PutText(out, t.UnionID);
  PutText(out, t.OpenID);
  for (std::size_t i = 0; i < gifts; ++i) {
    PutLE(out, t.Gifts[i].PropID);
    PutLE(out, t.Gifts[i].PropCount);
  }
  PutText(out, t.Source);
  PutText(out, t.Type);
  PutText(out, t.City);
  return out;
}

std::string MsgRouteRegisterReply::UsernameText() const {
  std::size_t n = 0;
  while (n < Username.size() && Username[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(Username.data()), n);
}

std::optional<MsgRouteRegisterReply> DecodeRegisterReply(std::span<const std::uint8_t> body) {
  if (body.size() < kRegisterReplySize) return std::nullopt;
  MsgRouteRegisterReply r;
  std::copy_n(body.begin(), r.Username.size(), r.Username.begin());
  r.UserID = std::uint32_t{body[128]} | std::uint32_t{body[129]} << 8 |
             std::uint32_t{body[130]} << 16 | std::uint32_t{body[131]} << 24;
  r.UserFrom = static_cast<std::uint16_t>(body[132] | body[133] << 8);
  r.Result = body[134];
  return r;
}

std::string ReplacePhoneRuns(std::string_view text, std::string_view repl) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool run = i + 11 <= text.size() && text[i] == '1';
    if (run) {
      for (std::size_t k = 1; k < 11 && run; ++k) run = Digit(text[i + k]);
    }
    if (run) {
      const char c = text[i + 1];
      run = c == '3' || c == '5' || c == '6' || c == '7' || c == '8' || c == '9' ||
            (c == '4' && text[i + 2] == '7');
    }
    if (run) {
      out.append(repl);
      i += 11;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = SeqLen(text, i);
    if (n == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += text[i];  // an invalid byte stays as it is
    } else {
      ::utils::AppendUtf8(out, Lower(Decode(text, i, n)));
    }
    i += n;
  }
  return out;
}

std::array<std::uint16_t, kNicknameUnits> NicknameField(std::string_view text) {
  std::array<std::uint16_t, kNicknameUnits> f{};
  const std::vector<std::uint16_t> units = utils::String2Uint16s(LowerText(text));
  std::copy_n(units.begin(), std::min(units.size(), f.size()), f.begin());
  return f;
}

std::string Md5Prefix12(std::string_view text) {
  std::string h = ::utils::Md5Sum(text).substr(0, 12);
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += SeqLen(text, i)) ++n;
  return n;
}

std::string ShortNickname(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); i += SeqLen(text, i)) starts.push_back(i);
  if (starts.size() <= 7) return std::string(text);
  std::string out(text.substr(0, starts[3]));
  out += '*';
  out.append(text.substr(starts[starts.size() - 4]));
  return out;
}

}  // namespace brisend::other
