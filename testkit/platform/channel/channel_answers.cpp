// The fake core servers' answers to channel logins and account upgrades.
#include "testkit/platform/channel/channel_answers.h"

#include <algorithm>

namespace testkit {
namespace {

void Append(Bytes& b, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::u16string Units(const Bytes& b, size_t at, size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n; ++i) {
    auto u = static_cast<char16_t>(LEGet(b, at + 2 * i, 2));
    if (u == 0) break;
    s.push_back(u);
  }
  return s;
}

std::string Text(const Bytes& b, size_t at, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && b[at + i] != 0; ++i) s.push_back(static_cast<char>(b[at + i]));
  return s;
}

bool Zero(const Bytes& b, size_t from, size_t to) {
  return std::all_of(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to),
                     [](uint8_t x) { return x == 0; });
}

}  // namespace

std::optional<LoginByOtherRequest> ParseLoginByOther(const Bytes& b) {
  if (b.size() != 328) return std::nullopt;
  LoginByOtherRequest r;
  r.userID = static_cast<uint32_t>(LEGet(b, 0, 4));
  r.userName = Units(b, 8, 128);
  r.version = LEGet(b, 288, 8);
  r.appID = static_cast<uint32_t>(LEGet(b, 296, 4));
  r.channelID = static_cast<uint32_t>(LEGet(b, 300, 4));
  r.userFrom = static_cast<uint16_t>(LEGet(b, 304, 2));
  r.clientType = static_cast<uint16_t>(LEGet(b, 306, 2));
  r.isZoltePlatform = b[308];
  r.ip = static_cast<uint32_t>(LEGet(b, 312, 4));
  r.reservedZero = Zero(b, 4, 8) && Zero(b, 264, 288) && Zero(b, 309, 312) && Zero(b, 316, 328);
  return r;
}

Bytes LoginByOtherReply::Encode() const {
  Bytes b(291, 0);
  for (size_t i = 0; i < userName.size() && i < 128; ++i) LEPut(b, 2 * i, userName[i], 2);
  LEPut(b, 256, userFrom, 2);
  b[258] = result;
  LEPut(b, 259, userID, 4);
  LEPut(b, 263, hallID, 4);
  std::copy(guid.begin(), guid.end(), b.begin() + 267);
  LEPut(b, 283, static_cast<uint64_t>(weight), 8);
  if (!tail) return b;
  for (char16_t u : nickname) Append(b, u, 2);
  Append(b, 0, 2);
  Append(b, static_cast<uint32_t>(avatarID), 4);
  b.push_back(sex);
  b.insert(b.end(), avatar.begin(), avatar.end());
  b.push_back(0);
  b.insert(b.end(), avatarHD.begin(), avatarHD.end());
  b.push_back(0);
  b.push_back(hasPassword);
  return b;
}

std::optional<ChangeAccountRequest> ParseChangeAccount(const Bytes& b) {
  if (b.size() != 322) return std::nullopt;
  ChangeAccountRequest r;
  r.oldUserName = Text(b, 0, 128);
  r.userName = Text(b, 128, 128);
  std::copy_n(b.begin() + 256, 16, r.password.begin());
  r.deviceCode = Text(b, 272, 42);
  r.userState = static_cast<int32_t>(LEGet(b, 314, 4));
  r.oldUserFrom = static_cast<uint16_t>(LEGet(b, 318, 2));
  r.userFrom = static_cast<uint16_t>(LEGet(b, 320, 2));
  return r;
}

Bytes ChangeAccountReplyBody(uint8_t result, const std::string& oldUserName,
                             uint16_t oldUserFrom) {
  Bytes b(131, 0);
  std::copy_n(oldUserName.begin(), std::min<size_t>(oldUserName.size(), 128), b.begin());
  LEPut(b, 128, oldUserFrom, 2);
  b[130] = result;
  return b;
}

Bytes DefaultLoginByOtherReply(const pactline::Message& req, uint32_t n) {
  LoginByOtherReply r;
  r.userID = 3000 + n;
  for (size_t i = 0; i < r.guid.size(); ++i) r.guid[i] = static_cast<uint8_t>(0xB0 + i);
  if (auto p = ParseLoginByOther(req.GetBody())) {
    r.userName = p->userName;
    r.userFrom = p->userFrom;
  }
  return r.Encode();
}

void ServeChannelLogin(CoreAnswers& core) {
  core.Serve(kChannelLoginRequest, kChannelLoginReply, DefaultLoginByOtherReply);
  core.Serve(kChangeAccountRequest, kChangeAccountReply,
             [](const pactline::Message& req, uint32_t) {
               auto p = ParseChangeAccount(req.GetBody());
               return p ? ChangeAccountReplyBody(0, p->oldUserName, p->oldUserFrom)
                        : ChangeAccountReplyBody(0);
             });
}

}  // namespace testkit
