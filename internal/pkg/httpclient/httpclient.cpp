// Fast client and its admission gate.
#include "internal/pkg/httpclient/httpclient.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisend::httpclient {

namespace asio = boost::asio;

template <class H>
struct Gate::WaiterOf : Gate::Waiter {
  explicit WaiterOf(H h) : handler(std::move(h)) {}
  void Resume(boost::system::error_code ec) override {
    std::unique_ptr<WaiterOf> self(this);
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [self = std::move(self), ec]() mutable {
      auto slot = asio::get_associated_cancellation_slot(self->handler);
      if (slot.is_connected()) slot.clear();
      H h = std::move(self->handler);
      self.reset();
      std::move(h)(ec);
    });
  }
  H handler;
};

template <class H>
void Gate::Enqueue(H handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto w = std::make_unique<WaiterOf<H>>(std::move(handler));
  std::unique_lock lk(mu_);
  if (free_ > 0) {
    --free_;
    lk.unlock();
    w.release()->Resume({});
    return;
  }
  const Waiter* raw = w.get();
  // Set before the waiter can be resumed: its completion clears the slot.
  if (slot.is_connected()) {
    slot.assign([this, raw](asio::cancellation_type) { Cancel(raw); });
  }
  waiters_.push_back(std::move(w));
}

void Gate::Cancel(const Waiter* w) {
  std::unique_ptr<Waiter> out;
  {
    std::lock_guard lk(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->get() == w) {
        out = std::move(*it);
        waiters_.erase(it);
        break;
      }
    }
  }
  if (out) out.release()->Resume(asio::error::operation_aborted);
}

asio::awaitable<void> Gate::Acquire() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [this](auto handler) { Enqueue(std::move(handler)); }, asio::use_awaitable);
}

void Gate::Release() {
  std::unique_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    w = std::move(waiters_.front());  // the token passes straight to the first waiter
    waiters_.pop_front();
  }
  w.release()->Resume({});
}

size_t Gate::Free() const {
  std::lock_guard lk(mu_);
  return free_;
}

Client::Client(Options o) : timeout_(o.Timeout), gate_(o.Concurrency) {}

asio::awaitable<::utils::Result<ResponsePtr>> Client::DoRequestWithTimeout(
    std::string url, RequestPtr req, std::chrono::milliseconds timeout) {
  co_await gate_.Acquire();
  struct Token {
    Gate& g;
    ~Token() { g.Release(); }
  } token{gate_};
  req->url = std::move(url);
  req->ctx = Context::Background();
  Transport tr;
  tr.use_proxy = false;  // the fast client connects directly
  tr.pool = Transport::Pool::kFast;
  tr.timeout = timeout;
  tr.connect_timeout = timeout;
  auto res = co_await AsyncPerform(std::move(*req), tr);
  req.reset();
  if (!res) co_return res.error();
  co_return std::make_unique<Response>(std::move(res.value()));
}

std::unique_ptr<Client> NewClient(std::initializer_list<Option> options) {
  Options o;
  for (const auto& fn : options) fn(o);
  return std::make_unique<Client>(o);
}

Client& DefaultClient() {
  static Client* c = NewClient().release();  // lives for the whole process
  return *c;
}

RequestPtr GetRequest() {
  return std::make_unique<Request>();
}
void PutResponse(ResponsePtr resp) {
  resp.reset();
}

}  // namespace brisend::httpclient
