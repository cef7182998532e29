// The core-server exchange and the routed-reply dispatch.
#include "api/roundtrip/roundtrip.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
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

namespace {

Failure Fail(std::uint8_t code, std::string_view text) {
  return Failure{code, utils::Error(std::string(text))};
}

// The timer and the stop-signal wait of one exchange, shared by their two handlers. Both
// handlers and every touch of the timer and of stopWait run on the exchange's strand.
struct Watch {
  Watch(const asio::any_io_executor& strand, std::chrono::nanoseconds wait,
        std::shared_ptr<pactline::ReplyQueue> q, std::shared_ptr<asiox::Event> d)
      : timer(strand, wait), slot(std::move(q)), done(std::move(d)) {}
  // The first of the timer, the stop signal and the reply fills the one place of the slot.
  void Wake(boost::system::error_code why) {
    if (!finished.exchange(true)) slot->try_send(why, pactline::Message{});
  }
  asio::steady_timer timer;
  std::shared_ptr<pactline::ReplyQueue> slot;
  // Kept alive while a wait on it may still be cancelled through stopWait.
  std::shared_ptr<asiox::Event> done;
  asio::cancellation_signal stopWait;  // ends the wait on the stop signal
  std::atomic<bool> finished{false};
};

// Waits for the reply, the timer or the stop signal; index 0, 1 or 2 says which came first.
//
// `slot` is this exchange's own queue: the dispatcher feeds it, and nothing else waits on
// it. Its receive is never cancelled (in this Asio a cancelled receive leaves a buffered
// channel refusing every later try_send); instead the timer's or the stop signal's handler
// wakes the receiver through that same queue with an error code when it comes first.
// Whichever fills the one place first wins; the dispatcher, refused, hands the reply to the
// next waiter of the connection. Whatever wins, both other waits are cancelled, so nothing
// of the exchange stays queued on the connection's stop signal.
asio::awaitable<std::pair<int, std::optional<pactline::Message>>> WaitFirst(
    std::shared_ptr<pactline::ReplyQueue> slot, std::chrono::nanoseconds wait,
    std::shared_ptr<asiox::Event> done) {
  // The receiver below may run on another I/O thread than the strand, and a timer must not
  // be cancelled from two threads at once.
  auto strand = pactline::StrandFor(co_await asio::this_coro::executor);
  auto w = std::make_shared<Watch>(strand, wait, slot, std::move(done));
  asio::dispatch(strand, [w] {
    w->timer.async_wait([w](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      w->Wake(asio::error::timed_out);
      w->stopWait.emit(asio::cancellation_type::all);
    });
    if (!w->done) return;
    w->done->AsyncWait(asio::bind_cancellation_slot(
        w->stopWait.slot(),
        asio::bind_executor(w->timer.get_executor(), [w](const boost::system::error_code& ec) {
          if (ec) return;  // cancelled: the reply or the timer came first
          w->Wake(asio::error::operation_aborted);
          w->timer.cancel();
        })));
  });
  auto [ec, m] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
  w->finished.store(true);
  if (!ec) {
    // The reply came first: the timer and the stop-signal wait end now.
    asio::dispatch(strand, [w] {
      w->timer.cancel();
      if (w->done) w->stopWait.emit(asio::cancellation_type::all);
    });
    co_return std::pair{0, std::optional<pactline::Message>(std::move(m))};
  }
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
