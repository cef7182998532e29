// The fake user server's answers to user-name logins.
#include "testkit/platform/username/username_answers.h"

#include <openssl/evp.h>

#include <atomic>

namespace testkit {
namespace {

std::array<uint8_t, 16> Md5(const std::string& s) {
  std::array<uint8_t, 16> out{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

std::string UpperHex(const std::array<uint8_t, 16>& d) {
  static const char* k = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : d) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

}  // namespace

std::optional<LoginByUsernameRequest> ParseLoginByUsername(const Bytes& body) {
  if (body.size() != 147) return std::nullopt;
  LoginByUsernameRequest r;
  r.userID = static_cast<uint32_t>(LEGet(body, 0, 4));
  std::copy_n(body.begin() + 8, 16, r.password.begin());
  for (size_t i = 0; i < 36; ++i) {
    auto u = static_cast<char16_t>(LEGet(body, 24 + 2 * i, 2));
    if (u == 0) break;
    r.userName.push_back(u);
  }
  r.ip = static_cast<uint32_t>(LEGet(body, 120, 4));
  r.gameShortName = static_cast<uint32_t>(LEGet(body, 124, 4));
  r.appID = static_cast<uint32_t>(LEGet(body, 128, 4));
  r.channelID = static_cast<uint32_t>(LEGet(body, 132, 4));
  r.version = LEGet(body, 136, 8);
  r.clientType = static_cast<uint16_t>(LEGet(body, 144, 2));
  r.isZoltePlatform = body[146];
  return r;
}

std::array<uint8_t, 16> UsernameDigest(const std::string& password) {
  std::string t = password;
  for (int i = 0; i < 2; ++i) t = UpperHex(Md5(t));
  return Md5(t);
}

Bytes LoginReplyBody(const std::u16string& userName, uint8_t result, uint32_t userID,
                     uint32_t hallID, const std::array<uint8_t, 16>& guid) {
  Bytes b(97, 0);
  for (size_t i = 0; i < userName.size() && i < 36; ++i) LEPut(b, 2 * i, userName[i], 2);
  b[72] = result;
  LEPut(b, 73, userID, 4);
  LEPut(b, 77, hallID, 4);
  std::copy(guid.begin(), guid.end(), b.begin() + 81);
  return b;
}

void UserAccounts::Add(UserAccount a) {
  std::lock_guard lk(mu_);
  accounts_.push_back(std::move(a));
}

Hook UserAccounts::Hook() {
  return [this](const pactline::Message& req) -> std::vector<pactline::Message> {
    auto r = ParseLoginByUsername(req.GetBody());
    if (!r) return {};
    std::lock_guard lk(mu_);
    requests_.push_back(*r);
    const UserAccount* acc = nullptr;
    for (const auto& a : accounts_)
      if (a.name == r->userName) acc = &a;
    std::array<uint8_t, 16> guid{};
    Bytes body;
    if (!acc) {
      body = LoginReplyBody(r->userName, 1, 0, 0, guid);
    } else {
      const std::u16string& name = acc->answerName.empty() ? acc->name : acc->answerName;
      const bool match = acc->registeredDigest
                             ? r->password == Md5(UpperHex(*acc->registeredDigest))
                             : r->password == UsernameDigest(acc->password);
      if (!match) {
        body = LoginReplyBody(name, 2, 0, 0, guid);
      } else if (acc->result == 5) {
        body = LoginReplyBody(name, 5, 0, acc->userID, guid);
      } else if (acc->result != 0) {
        body = LoginReplyBody(name, acc->result, 0, 0, guid);
      } else {
        static std::atomic<uint32_t> seq{1};
        uint32_t n = seq++;
        for (size_t i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(0x40 + i);
        guid[12] = static_cast<uint8_t>(n >> 24);
        guid[13] = static_cast<uint8_t>(n >> 16);
        guid[14] = static_cast<uint8_t>(n >> 8);
        guid[15] = static_cast<uint8_t>(n);
        guids_.push_back(guid);
        body = LoginReplyBody(name, 0, acc->userID, acc->hallID, guid);
      }
    }
    return {ReplyTo(req, 21742, std::move(body))};
  };
}

std::vector<LoginByUsernameRequest> UserAccounts::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::array<uint8_t, 16> UserAccounts::LoginGUID(size_t n) const {
  std::lock_guard lk(mu_);
  return n < guids_.size() ? guids_[n] : std::array<uint8_t, 16>{};
}

}  // namespace testkit
