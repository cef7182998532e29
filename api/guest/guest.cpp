// Guest login and role allocation.
#include "api/guest/guest.h"

#include <atomic>
#include <mutex>

#include "api/helper/helper.h"
#include "api/roundtrip/roundtrip.h"
#include "api/username/reply.h"
#include "configs/configs.h"
#include "internal/const/const.h"
#include "internal/env/env.h"
#include "internal/hall/hall.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/record/writers.h"
#include "internal/pkg/utils/wire.h"
#include "libs/utils/gofmt.h"

namespace brisend::guest {
namespace asio = boost::asio;

namespace {

// Client requests for guest login and role allocation are relayed to the user and database servers
// and answered on the same socket. LoginByGuest and AllocRole decode the body, require an attached
// session context and hand over to DoLoginByGuest and DoAllocRole, which run one
// roundtrip::Exchange each and record the outcome. AllocRoleReply works on the upstream side and
// passes the database server's answer to the roundtrip code. The reply wait and the weight lookup
// are process-wide settings, guarded by an atomic and a mutex.
std::atomic<std::int64_t> gWaitNs{std::chrono::nanoseconds(roundtrip::kDefaultWait).count()};

// A function-local static is built on first use, so it does not depend on the order in which other
// files' globals are initialised.
std::mutex& WeightMu() {
  static std::mutex m;
  return m;
}
// Read or change the slot only while holding WeightMu().
WeightFunc& WeightSlot() {
  static WeightFunc f;
  return f;
}

// The test's weight lookup, or an empty function for the environment's.
WeightFunc CurrentWeightFunc() {
  // Returns a copy, so the lock is released before the caller awaits the lookup, and a later
  // SetWeightFunc does not disturb a running one.
  std::lock_guard lk(WeightMu());
  return WeightSlot();
}

// Whole milliseconds, cut and not rounded: 1.9 ms gives 1.
std::int64_t SinceMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::string Units(const Units36& u) {
  return brisend::utils::Uint16s2String(u, 0);
}

}  // namespace

// An empty function brings back the environment's lookup, since DoLoginByGuest tests it before
// use.
void SetWeightFunc(WeightFunc f) {
  std::lock_guard lk(WeightMu());
  WeightSlot() = std::move(f);
}

// Applies to exchanges set up afterwards; each one copies the value into its parameters at the
// start.
void SetReplyWait(std::chrono::nanoseconds d) {
  gWaitNs.store(d.count());
}

server::NodeContextPtr ContextOf(const pactline::Socket& s) {
  return server::ContextOf(s);
}

// Asks the user server first, then looks up a weight, picks a hall and builds the client's success
// record. Each failure returns early with err set; success is filled only at the end, so a caller
// can tell the two apart by err.
asio::awaitable<GuestLoginResult> DoLoginByGuest(const server::NodeContext& node,
                                                 const MsgRouteLoginByGuestV3& req) {
  GuestLoginResult out;
  // The decode callback writes here by reference. The variable lives in the coroutine frame and so
  // outlasts the awaited exchange.
  std::optional<username::MsgRouteLoginByUsernameReply> reply;
  roundtrip::Params p;
  p.limiterText = kLimiterText;
  p.cancelText = kLoginCancelText;
  p.target = roundtrip::Target::User;
  p.requestID = consts::MsgIDLoginUserByUnNameV3;
  p.replyID = consts::MsgIDLoginUserLoginPlayerReply;
  p.wait = std::chrono::nanoseconds(gWaitNs.load());
  p.decode = [&reply](const pactline::Message& m) -> roundtrip::Failure {
    auto [r, err] = username::DecodeMsgRouteLoginByUsernameReply(m.GetBody());
    if (!err) {
      reply = r;
      return {};
    }
    // The decoder can return a record together with an error. Its Result then becomes the failure
    // code, and the record is kept so that its UserID can reach the client.
    if (r) {
      reply = r;
      return {r->Result, err};
    }
    return {roundtrip::kCodeUnknown, ::utils::Error("bad message")};
  };
  roundtrip::Failure f = co_await roundtrip::Exchange(node, p, brisend::utils::ToBytes(req));
  // decode must store reply before it reports success, because everything after this block
  // dereferences it without a test.
  if (f) {
    out.code = f.code;
    // Without a decoded record, for example when no answer came, the user ID is 0.
    out.userID = reply ? reply->UserID : 0;
    out.err = f.err;
    co_return out;
  }

  const auto& guid = node.GUID;
  // The level is checked first so that the user name is not converted for a line nobody will see.
  if (log::DebugEnabled())
    log::Debug("guest login reply by core", {{"rid", guid.Int()},
                                             {"guid", guid.String()},
                                             {"username", Units(reply->UserName)},
                                             {"userID", reply->UserID},
                                             {"hallID", reply->HallID}});

  // WebSocket connections skip the lookup and go to the dispatch with weight 0.
  std::int64_t weight = 0;
  if (!node.IsWebsocket) {
    std::string deviceCode = brisend::utils::GetStringEx(node.DeviceCode);
    WeightFunc f = CurrentWeightFunc();
    if (f) {
      weight = co_await f(std::move(deviceCode));
    } else {
      weight = co_await env::GetWeight(std::move(deviceCode));
    }
  }
  std::uint32_t hash = HallHash(node, reply->UserID);
  auto hall = hall::Dispatch(guid, reply->UserID, reply->HallID, weight, hash, node.IsWebsocket);
  // A failed dispatch is reported as busy, and the user ID in the result stays 0 although the user
  // server accepted the login.
  if (hall.err) {
    out.code = consts::RcErrorBusy;
    out.err = ::utils::Errorf("hall dispatch: %s", hall.err.Text());
    co_return out;
  }

  MsgLoginByGuestSuccess ok;
  ok.GUID = reply->GUID.bytes;
  ok.UserID = reply->UserID;
  // The numeric address is the dispatched hall's for both kinds of connection; only the text form
  // below can be replaced for WebSocket clients.
  ok.ServerIP = pactline::Ip2long(hall.ip);
  ok.ServerPort = hall.port;
  std::string ipText = hall.ip;
  if (node.IsWebsocket) {
    auto addrs = helper::GetMiniGameHallAddrs(node, hall.ip, hall.port, node.AppID);
    // An empty list keeps the hall's own IP as the text.
    if (!addrs.empty()) ipText = addrs.front();
  }
  // The field has a fixed size, so a longer text is cut to fit.
  std::copy_n(ipText.begin(), std::min(ipText.size(), ok.ServerIPStr.size()),
              ok.ServerIPStr.begin());

  log::Info("guest login response", {{"rid", guid.Int()},
                                     {"guid", guid.String()},
                                     {"userID", reply->UserID},
                                     {"username", Units(reply->UserName)},
                                     {"hallID", hall.hallID},
                                     {"ip", hall.ip},
                                     {"port", hall.port}});

  // The hall ID and address come from the dispatch and not from the user server's reply, as the
  // two can differ. A failed record is only logged; the login still succeeds.
  if (auto err = record::Login(reply->UserID, hall.hallID, hall.ip, hall.port, node))
    log::Error("record guest login failed", {{"err", err}});

  out.success = ok;
  out.code = consts::RcOk;
  out.userID = reply->UserID;
  co_return out;
}

// Sends one reply, success or failure, after the try block. The local variables code, userID and
// ok collect the outcome until then.
asio::awaitable<void> LoginByGuest(pactline::SocketPtr s, pactline::Message m) {
  auto start = std::chrono::steady_clock::now();
  const pactline::UUID guid = s->GetGuid();
  // A missing session or an undecodable body leaves these defaults in place, so the client gets
  // the unknown code and user ID 0.
  std::uint8_t code = roundtrip::kCodeUnknown;
  std::uint32_t userID = 0;
  std::optional<MsgLoginByGuestSuccess> ok;
  try {
    auto nc = ContextOf(*s);
    if (!nc) {
      log::Error("guest login failed",
                 {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", kErrNoSession}});
    } else {
      auto [req, err] = DecodeMsgLoginByGuest(m.GetBody());
      if (err) {
        log::Error("guest login failed",
                   {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", err}});
      } else {
        // The request is a temporary bound to a reference parameter. It lives until the end of
        // this full expression, past the await; creating the coroutine here and awaiting it in a
        // later statement would leave that reference dangling. nc keeps the context alive in the
        // same way.
        auto res = co_await DoLoginByGuest(*nc, NewMsgRouteLoginByGuest(*req, *nc));
        if (res.err) {
          log::Error("guest login failed",
                     {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", res.err}});
          code = res.code;
          userID = res.userID;
        } else {
          code = consts::RcOk;
          ok = res.success;
        }
      }
    }
  } catch (...) {
    log::Error("panic", {{"err", roundtrip::FaultText(std::current_exception())},
                         {"stack", roundtrip::StackText()}});
    // Drops whatever was collected before the exception, so that the failure message is chosen
    // below.
    code = roundtrip::kCodeUnknown;
    userID = 0;
    ok.reset();
  }

  pactline::Message out;
  // Both parts are needed: the success message cannot be built without its record.
  if (code == consts::RcOk && ok) {
    out = pactline::NewMessage(consts::MsgIDLoginByNameReplay);
    out.SetBody(brisend::utils::ToBytes(*ok));
  } else {
    out = pactline::NewMessage(consts::MsgIDLoginByNameFaild);
    out.SetBody(brisend::utils::ToBytes(MsgLoginByGuestFailed{code, userID}));
  }
  if (auto err = co_await s->Send(std::move(out)))
    log::Error("guest login failed", {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", err}});
  // The measured time covers the wait for the upstream server and the send to the client.
  prometheus::ObserveRequestDurationHistogram("loginbyguest", SinceMs(start));
}

// Works like DoLoginByGuest, but with a gate before the request and without a hall dispatch. The
// pair holds either a reply or an error.
asio::awaitable<std::pair<std::optional<MsgAllocRoleReply>, ::utils::Error>> DoAllocRole(
    const server::NodeContext& node, const MsgRouteAllocRole& req) {
  std::optional<MsgRouteAllocRoleReply> reply;
  roundtrip::Params p;
  p.limiterText = kLimiterText;
  p.cancelText = kAllocCancelText;
  p.target = roundtrip::Target::Database;
  p.requestID = consts::MsgIDRouteAllocRole;
  p.replyID = consts::MsgIDRouteAllocRoleReply;
  p.wait = std::chrono::nanoseconds(gWaitNs.load());
  const std::uint32_t appID = req.AppID;
  // A coroutine lambda reads its captures through the closure object, so that object must outlast
  // the gate's run; p holds it in this frame until the exchange is over. appID is captured by
  // value for the error text.
  p.gate = [appID]() -> asio::awaitable<roundtrip::Failure> {
    // A failure with code 0 and no error means that the exchange may go on.
    if (configs::IsAllowGuestLogin(appID)) co_return roundtrip::Failure{0, {}};
    co_return roundtrip::Failure{roundtrip::kCodeUnknown,
                                 ::utils::Errorf("appID(%v) is forbidden", appID)};
  };
  p.decode = [&reply](const pactline::Message& m) -> roundtrip::Failure {
    auto [r, err] = DecodeRouteAllocRoleReply(m.GetBody());
    if (err) return {roundtrip::kCodeUnknown, err};
    reply = r;
    return {};
  };
  roundtrip::Failure f = co_await roundtrip::Exchange(node, p, brisend::utils::ToBytes(req));
  // The failure code is dropped here, because AllocRole answers every error with the same code.
  if (f) co_return std::pair{std::optional<MsgAllocRoleReply>{}, f.err};

  // The database server's Result is passed on unchanged, so a refusal by that server is an
  // ordinary reply here and not an error.
  MsgAllocRoleReply out{reply->Result, reply->UserName};
  const auto& guid = node.GUID;
  log::Info("alloc role reply", {{"rid", guid.Int()},
                                 {"guid", guid.String()},
                                 {"result", reply->Result},
                                 {"userID", reply->UserID},
                                 {"username", Units(reply->UserName)}});
  // A reply with kNoUserID still goes to the client, but there is no user to write a record for.
  if (reply->UserID != kNoUserID) {
    if (auto err = record::AllocRole(reply->UserID, reply->UserName, req.NickName, node))
      log::Error("record alloc role failed",
                 {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", err}});
  }
  co_return std::pair{std::optional<MsgAllocRoleReply>{out}, ::utils::Error{}};
}

// Answers with a single message type in every case; success and failure differ only in its Result
// and UserName.
asio::awaitable<void> AllocRole(pactline::SocketPtr s, pactline::Message m) {
  auto start = std::chrono::steady_clock::now();
  const pactline::UUID guid = s->GetGuid();
  std::optional<MsgAllocRoleReply> reply;
  bool failed = false;
  try {
    auto [msg, err] = DecodeMsgAllocRole(m.GetBody());
    if (err) {
      failed = true;
      log::Error("alloc role failed", {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", err}});
    } else {
      // Logged before the session check, so requests without a session leave a trace as well.
      log::Info("alloc role request", {{"rid", guid.Int()},
                                       {"guid", guid.String()},
                                       {"deviceCode", brisend::utils::GetStringEx(msg->Code)},
                                       {"nickname", Units(msg->NickName)},
                                       {"avatar", msg->Avatar},
                                       {"brand", msg->Brand},
                                       {"appID", msg->AppID},
                                       {"channelID", msg->Channel},
                                       {"sex", msg->Sex},
                                       {"recommend", msg->Recommend}});
      auto nc = ContextOf(*s);
      if (!nc) {
        failed = true;
        log::Error("alloc role failed",
                   {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", kErrNoSession}});
      } else {
        auto [r, derr] = co_await DoAllocRole(*nc, NewMsgRouteAllocRole(*msg, *nc));
        if (derr) {
          failed = true;
          log::Error("alloc role failed",
                     {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", derr}});
        } else {
          reply = r;
        }
      }
    }
  } catch (...) {
    failed = true;
    log::Error("panic", {{"err", roundtrip::FaultText(std::current_exception())},
                         {"stack", roundtrip::StackText()}});
  }
  // From here on reply holds a value. A failure sends the unknown code and an empty name, even if
  // a reply had been stored before an exception.
  if (failed || !reply) reply = MsgAllocRoleReply{roundtrip::kCodeUnknown, {}};
  auto out = pactline::NewMessage(consts::MsgIDLoginAllocRoleReply);
  out.SetBody(brisend::utils::ToBytes(*reply));
  if (auto err = co_await s->Send(std::move(out)))
    log::Error("alloc role failed", {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", err}});
  prometheus::ObserveRequestDurationHistogram("allocrole", SinceMs(start));
}

asio::awaitable<void> AllocRoleReply(pactline::SocketPtr, pactline::Message m) {
  // Hands the message to the roundtrip code, where DoAllocRole waits for this reply ID.
  roundtrip::DeliverReply(m, consts::MsgIDRouteAllocRoleReply, roundtrip::kAllocRoleReplyTexts);
  // Makes the function a coroutine, as the handler type requires, although it has nothing to
  // await.
  co_return;
}

// Client requests and upstream replies are entered under different sides, so a client cannot reach
// AllocRoleReply by sending its message ID. The guest login uses the reply record of the username
// login, hence the call to username::RegisterReply.
void Register() {
  pactline::RegHandler(consts::MsgIDLoginByUnName, pactline::SideClient, LoginByGuest);
  pactline::RegHandler(consts::MsgIDLoginAllocRole, pactline::SideClient, AllocRole);
  pactline::RegHandler(consts::MsgIDRouteAllocRoleReply, pactline::SideUpstream, AllocRoleReply);
  username::RegisterReply();
}

}  // namespace brisend::guest
