// The core-server exchange and the routed-reply dispatch.
#include "api/roundtrip/roundtrip.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/stacktrace.hpp>
#include <sstream>

#include "internal/center/link.h"
#include "internal/const/const.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/rate/rate.h"
#include "libs/pactline/strands.h"

namespace brisend::roundtrip {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

Failure Fail(std::uint8_t code, std::string_view text) {
  return Failure{code, utils::Error(std::string(text))};
}

// Waits for the reply, the timer or the stop signal; index 0, 1 or 2 says which came first.
//
// `slot` is this exchange's own queue: the dispatcher feeds it, and nothing else waits on
// it. Its receive is never cancelled (in this Asio a cancelled receive leaves a buffered
// channel refusing every later try_send); instead a watcher task wakes the receiver through
// that same queue with an error code when the timer or the stop signal comes first. Whichever
// fills the one place first wins; the dispatcher, refused, hands the reply to the next
// waiter of the connection.
asio::awaitable<std::pair<int, std::optional<pactline::Message>>> WaitFirst(
    std::shared_ptr<pactline::ReplyQueue> slot, std::chrono::nanoseconds wait,
    std::shared_ptr<asiox::Event> done) {
  // The watcher and every touch of the timer run on one strand: the receiver below may run
  // on another I/O thread, and a timer must not be cancelled from two threads at once.
  auto strand = pactline::StrandFor(co_await asio::this_coro::executor);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<asio::steady_timer>(strand, wait);
  asio::co_spawn(
      strand,
      [slot, timer, done, finished]() -> asio::awaitable<void> {
        boost::system::error_code wake = asio::error::timed_out;
        if (done) {
          auto r =
              co_await (timer->async_wait(asio::as_tuple(asio::use_awaitable)) || done->Wait());
          if (r.index() == 0) {
            if (std::get<0>(std::get<0>(r)) == asio::error::operation_aborted) co_return;
          } else {
            wake = asio::error::operation_aborted;
          }
        } else {
          auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec == asio::error::operation_aborted) co_return;
        }
        if (!finished->exchange(true)) slot->try_send(wake, pactline::Message{});
      },
      asio::detached);
  auto [ec, m] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
  finished->store(true);
  asio::post(strand, [timer] { timer->cancel(); });
  if (!ec) co_return std::pair{0, std::optional<pactline::Message>(std::move(m))};
  if (ec == asio::error::timed_out) co_return std::pair{1, std::optional<pactline::Message>{}};
  co_return std::pair{2, std::optional<pactline::Message>{}};
}

}  // namespace

const Upstream& DefaultUpstream() {
  static const Upstream up{
      [] { return center::GetParentSocket(); },
      []() -> std::uint32_t {
        auto ls = center::GetLoginServer();
        return ls ? ls->ID : 0;
      },
      []() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
        auto us = center::GetUserServer();
        if (!us) return std::nullopt;
        return std::pair{us->ID, us->Type};
      },
  };
  return up;
}

pactline::Message BuildRequest(const server::NodeContext& node, std::uint16_t requestID,
                               std::uint16_t fromServer, std::uint16_t toServer,
                               std::uint16_t serverType, std::vector<std::uint8_t> body) {
  auto msg = pactline::NewMessage(requestID);
  pactline::MsgBaseRoute route;
  route.GUID = node.GUID;
  route.FromServer = fromServer;
  route.ToServer = toServer;
  route.ServerType = serverType;
  route.Reserved = 0;
  msg.SetRoute(route);
  msg.SetBody(std::move(body));
  return msg;
}

asio::awaitable<Failure> Exchange(const server::NodeContext& node, const Params& p,
                                  std::vector<std::uint8_t> body) {
  // 1. Limiter slot, given back when this frame ends.
  rate::Slot slot(p.limiter ? *p.limiter : rate::Limiters::Default().DefaultLimiter());
  if (!slot.Held()) co_return Fail(kCodeConcurrentLimited, p.limiterText);

  // 2. The caller's gate.
  if (p.gate) {
    Failure g = co_await p.gate();
    if (g) co_return g;
  }

  // 3. Breaker entry, exited when this frame ends; no error is reported to it.
  auto& breakers = p.breakers ? *p.breakers : circuitbreaker::Breakers::Default();
  circuitbreaker::Entry entry = breakers.Enter(p.breaker);
  if (entry.Blocked()) co_return Fail(kCodeConcurrentLimited, kErrBreakerOpen);

  // 4. Target.
  const Upstream& up = p.upstream ? *p.upstream : DefaultUpstream();
  std::uint16_t toServer = 0;
  std::uint16_t serverType = consts::ServerTypeDatabase;
  if (p.target == Target::User) {
    auto us = up.userServer();
    if (!us) co_return Fail(kCodeUnknown, kErrUserOffline);
    toServer = static_cast<std::uint16_t>(us->first);
    serverType = static_cast<std::uint16_t>(us->second);
  }

  // 5. Request.
  auto msg = BuildRequest(node, p.requestID, static_cast<std::uint16_t>(up.loginServerID()),
                          toServer, serverType, std::move(body));

  // 6. This exchange's waiter on the reply slot, before the send (the slot is emptied of a
  // late reply by the registry). It leaves the slot on every way out.
  auto ex = co_await asio::this_coro::executor;
  struct Waiter {
    pactline::UUID guid;
    std::uint16_t id;
    std::shared_ptr<server::ReplyWaiter> w;
    ~Waiter() { server::RemoveReplyWaiter(guid, id, w); }
  } waiter{node.GUID, p.replyID, server::AddReplyWaiter(node.GUID, p.replyID, ex)};

  // 7. Send.
  auto parent = up.parent();
  if (!parent) co_return Fail(kCodeUnknown, kErrNoParent);
  utils::Error sendErr = co_await parent->Send(std::move(msg));
  if (sendErr) co_return Failure{kCodeUnknown, sendErr};

  // 8. Wait.
  if (node.Done && node.Done->IsSet()) co_return Fail(kCodeUnknown, p.cancelText);
  auto [which, reply] = co_await WaitFirst(waiter.w->Queue, p.wait, node.Done);
  if (which == 2) co_return Fail(kCodeUnknown, p.cancelText);
  if (which == 1 || !reply) co_return Fail(kCodeUnknown, kErrTimeout);
  if (!p.decode) co_return Failure{0, {}};
  co_return p.decode(*reply);
}

bool DeliverReply(const pactline::Message& reply, std::uint16_t lookupID,
                  const DispatchTexts& texts) {
  const auto& route = reply.GetRoute();
  if (!route) {
    log::Error(texts.failure, {{"err", "bad message"}});
    return false;
  }
  const pactline::UUID& guid = route->GUID;
  auto d = server::DeliverReplyChannel(guid, lookupID, reply);
  if (!d.Found) {
    log::Error(texts.failure,
               {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", texts.missingChannel}});
    return false;
  }
  if (!d.Delivered) {
    log::Error(texts.failure,
               {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", texts.fullSlot}});
    return false;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  d.Created)
                .count();
  prometheus::ObserveRequestDurationHistogramWithError("platform_reply_" + std::to_string(lookupID),
                                                       utils::Error{}, ms);
  return true;
}

std::string StackText() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  return os.str();
}

std::string FaultText(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown fault";
}

}  // namespace brisend::roundtrip
