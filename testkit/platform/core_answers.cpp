// Scripted user-server and database-server answers of the fake parent.
#include "testkit/platform/core_answers.h"

namespace testkit {
namespace {

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

}  // namespace

Bytes LoginReplyBody(uint8_t result, uint32_t userID, uint32_t hallID,
                     std::array<uint8_t, 16> guid, std::u16string userName) {
  Bytes b(97, 0);
  for (size_t i = 0; i < userName.size() && i < 36; ++i) Put16(b, 2 * i, userName[i]);
  b[72] = result;
  Put32(b, 73, userID);
  Put32(b, 77, hallID);
  std::copy(guid.begin(), guid.end(), b.begin() + 81);
  return b;
}

Bytes AllocRoleReplyBody(uint16_t result, std::u16string userName, uint32_t userID) {
  Bytes b(78, 0);
  Put16(b, 0, result);
  for (size_t i = 0; i < userName.size() && i < 36; ++i) Put16(b, 2 + 2 * i, userName[i]);
  Put32(b, 74, userID);
  return b;
}

struct CoreAnswers::State {
  FakeUpstream* parent;
  mutable std::mutex mu;
  std::map<uint16_t, CoreAnswer> defaults;
  std::map<uint16_t, std::deque<CoreAnswer>> scripts;
  std::map<uint16_t, uint32_t> counts;
  struct Served {
    uint16_t replyID;
    BodyFunc body;
  };
  std::map<uint16_t, Served> served;  // request IDs added by Serve
  std::vector<pactline::Message> held;
  std::vector<std::thread> later;
  bool stopping = false;

  uint16_t ReplyIDOf(uint16_t requestID) {
    std::lock_guard lk(mu);
    if (auto it = served.find(requestID); it != served.end()) return it->second.replyID;
    return requestID == kAllocRoleRequest ? kAllocRoleReply : kLoginReply;
  }

  Bytes DefaultBody(const pactline::Message& req, uint32_t n) {
    uint16_t requestID = req.GetMessageID();
    BodyFunc f;
    {
      std::lock_guard lk(mu);
      if (auto it = served.find(requestID); it != served.end()) f = it->second.body;
    }
    if (f) return f(req, n);
    if (requestID == kAllocRoleRequest) {
      uint32_t id = 2000 + n;
      std::string name = "g" + std::to_string(id);
      return AllocRoleReplyBody(0, std::u16string(name.begin(), name.end()), id);
    }
    std::array<uint8_t, 16> g{};
    for (int i = 0; i < 16; ++i) g[i] = static_cast<uint8_t>(0xA0 + i);
    return LoginReplyBody(0, 1000 + n, 12, g, u"guest" + std::u16string(1, u'0' + n % 10));
  }

  std::vector<pactline::Message> Answer(const pactline::Message& req) {
    uint16_t id = req.GetMessageID();
    CoreAnswer a;
    uint32_t n;
    {
      std::lock_guard lk(mu);
      n = counts[id]++;
      auto& q = scripts[id];
      if (!q.empty()) {
        a = std::move(q.front());
        q.pop_front();
      } else if (auto it = defaults.find(id); it != defaults.end()) {
        a = it->second;
      }
    }
    if (a.body.empty() && a.kind != CoreAnswer::Kind::NoReply) a.body = DefaultBody(req, n);
    auto reply = ReplyTo(req, ReplyIDOf(id), a.body);
    std::vector<pactline::Message> out;
    switch (a.kind) {
      case CoreAnswer::Kind::NoReply:
        return {};
      case CoreAnswer::Kind::Reply:
        out.push_back(reply);
        break;
      case CoreAnswer::Kind::TwoReplies:
        out.push_back(reply);
        out.push_back(reply);
        break;
      case CoreAnswer::Kind::UnknownGuid: {
        auto r = reply.GetRoute();
        if (!r) r.emplace();
        for (auto& b : r->GUID.bytes) b = static_cast<uint8_t>(~b);
        reply.SetRoute(r);
        out.push_back(reply);
        break;
      }
      case CoreAnswer::Kind::NoRoute:
        reply.SetRoute(std::nullopt);
        out.push_back(reply);
        break;
      case CoreAnswer::Kind::Hold: {
        std::lock_guard lk(mu);
        held.push_back(reply);
        return {};
      }
    }
    if (a.delay.count() == 0) return out;
    std::lock_guard lk(mu);
    if (stopping) return {};
    later.emplace_back([p = parent, out, d = a.delay] {
      std::this_thread::sleep_for(d);
      for (const auto& m : out) p->Push(m);
    });
    return {};
  }
};

CoreAnswers::CoreAnswers(FakeUpstream& parent) : st_(std::make_shared<State>()) {
  st_->parent = &parent;
  std::weak_ptr<State> w = st_;
  for (uint16_t id : {kGuestLoginRequest, kAllocRoleRequest}) {
    parent.SetHook(id, [w](const pactline::Message& req) -> std::vector<pactline::Message> {
      if (auto s = w.lock()) return s->Answer(req);
      return {};
    });
  }
}

CoreAnswers::~CoreAnswers() {
  std::vector<std::thread> later;
  {
    std::lock_guard lk(st_->mu);
    st_->stopping = true;
    later.swap(st_->later);
  }
  for (auto& t : later) t.join();
}

void CoreAnswers::Serve(uint16_t requestID, uint16_t replyID, BodyFunc defaultBody) {
  {
    std::lock_guard lk(st_->mu);
    st_->served[requestID] = State::Served{replyID, std::move(defaultBody)};
  }
  std::weak_ptr<State> w = st_;
  st_->parent->SetHook(requestID,
                       [w](const pactline::Message& req) -> std::vector<pactline::Message> {
                         if (auto s = w.lock()) return s->Answer(req);
                         return {};
                       });
}

void CoreAnswers::SetDefault(uint16_t requestID, CoreAnswer a) {
  std::lock_guard lk(st_->mu);
  st_->defaults[requestID] = std::move(a);
}

void CoreAnswers::Script(uint16_t requestID, CoreAnswer a) {
  std::lock_guard lk(st_->mu);
  st_->scripts[requestID].push_back(std::move(a));
}

size_t CoreAnswers::ReleaseHeld() {
  std::vector<pactline::Message> held;
  {
    std::lock_guard lk(st_->mu);
    held.swap(st_->held);
  }
  for (const auto& m : held) st_->parent->Push(m);
  return held.size();
}

size_t CoreAnswers::Held() const {
  std::lock_guard lk(st_->mu);
  return st_->held.size();
}

}  // namespace testkit
