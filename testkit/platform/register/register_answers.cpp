// The fake database server's answers to registrations.
#include "testkit/platform/register/register_answers.h"

#include <map>

namespace testkit {
namespace {

uint64_t Get(const Bytes& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

std::string Field(const Bytes& b, size_t at, size_t width) {
  size_t n = 0;
  while (n < width && b[at + n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

// A zero-terminated text from pos; false when no zero follows.
bool Text(const Bytes& b, size_t& pos, std::string& out) {
  size_t end = pos;
  while (end < b.size() && b[end] != 0) ++end;
  if (end >= b.size()) return false;
  out.assign(reinterpret_cast<const char*>(b.data() + pos), end - pos);
  pos = end + 1;
  return true;
}

}  // namespace

std::optional<RegisterRequest> ParseRegisterRequest(const Bytes& body) {
  if (body.size() < 477) return std::nullopt;
  RegisterRequest r;
  r.raw = body;
  r.version = static_cast<int64_t>(Get(body, 0, 8));
  r.spreadID = static_cast<uint32_t>(Get(body, 8, 4));
  r.appID = static_cast<uint32_t>(Get(body, 12, 4));
  r.channelID = static_cast<uint32_t>(Get(body, 16, 4));
  r.clientType = static_cast<uint16_t>(Get(body, 20, 2));
  r.userFrom = static_cast<uint16_t>(Get(body, 22, 2));
  r.giftCount = static_cast<uint16_t>(Get(body, 24, 2));
  for (size_t i = 0; i < 36; ++i) {
    auto u = static_cast<char16_t>(Get(body, 26 + 2 * i, 2));
    if (u == 0) break;
    r.nickname.push_back(u);
  }
  r.name = Field(body, 98, 128);
  std::copy_n(body.begin() + 226, 16, r.password.begin());
  r.avatar = Field(body, 242, 128);
  r.devCode = Field(body, 370, 42);
  r.ip = Field(body, 412, 64);
  r.sex = body[476];
  size_t pos = 477;
  std::string empty;
  if (!Text(body, pos, empty) || !empty.empty()) return std::nullopt;
  if (!Text(body, pos, r.unionID) || !Text(body, pos, r.openID)) return std::nullopt;
  for (uint16_t i = 0; i < r.giftCount; ++i) {
    if (pos + 12 > body.size()) return std::nullopt;
    r.gifts.push_back({static_cast<uint32_t>(Get(body, pos, 4)),
                       static_cast<int64_t>(Get(body, pos + 4, 8))});
    pos += 12;
  }
  if (!Text(body, pos, r.source) || !Text(body, pos, r.type) || !Text(body, pos, r.city))
    return std::nullopt;
  return r;
}

Bytes RegisterReplyBody(const std::string& userName, uint32_t userID, uint16_t userFrom,
                        uint8_t result) {
  Bytes b(135, 0);
  std::copy_n(userName.begin(), std::min<size_t>(userName.size(), 128), b.begin());
  for (int i = 0; i < 4; ++i) b[128 + i] = static_cast<uint8_t>(userID >> (8 * i));
  b[132] = static_cast<uint8_t>(userFrom);
  b[133] = static_cast<uint8_t>(userFrom >> 8);
  b[134] = result;
  return b;
}

struct RegisterAnswers::State {
  mutable std::mutex mu;
  std::deque<RegisterScript> script;
  std::vector<RegisterRequest> requests;
  std::map<std::string, uint32_t> accounts;
  uint32_t next = 3000;
};

RegisterAnswers::RegisterAnswers(FakeUpstream& parent, UserAccounts* accounts, uint32_t hallID)
    : st_(std::make_shared<State>()) {
  parent.SetHook(kRegisterRequest, [st = st_, accounts, hallID](const pactline::Message& req)
                                       -> std::vector<pactline::Message> {
    auto r = ParseRegisterRequest(req.GetBody());
    RegisterScript s;
    std::lock_guard lk(st->mu);
    if (!st->script.empty()) {
      s = st->script.front();
      st->script.pop_front();
    }
    if (r) st->requests.push_back(*r);
    if (s.kind == RegisterScript::Kind::NoReply) return {};
    if (s.kind == RegisterScript::Kind::Short) return {ReplyTo(req, kRegisterReply, Bytes(134, 0))};
    if (!r) return {ReplyTo(req, kRegisterReply, RegisterReplyBody("", 0, 0, 255))};
    uint8_t result = s.result;
    if (result == 0 && st->accounts.count(r->name)) result = 1;
    if (result != 0) return {ReplyTo(req, kRegisterReply, RegisterReplyBody(r->name, 0, 0, result))};
    const uint32_t id = st->next++;
    st->accounts[r->name] = id;
    if (accounts) {
      UserAccount a;
      a.name.assign(r->name.begin(), r->name.end());  // user names are ASCII here
      a.userID = id;
      a.hallID = hallID;
      a.registeredDigest = r->password;
      accounts->Add(std::move(a));
    }
    return {ReplyTo(req, kRegisterReply, RegisterReplyBody(r->name, id, r->userFrom, 0))};
  });
}

void RegisterAnswers::Script(RegisterScript s) {
  std::lock_guard lk(st_->mu);
  st_->script.push_back(s);
}

std::vector<RegisterRequest> RegisterAnswers::Requests() const {
  std::lock_guard lk(st_->mu);
  return st_->requests;
}

size_t RegisterAnswers::Accounts() const {
  std::lock_guard lk(st_->mu);
  return st_->accounts.size();
}

}  // namespace testkit
