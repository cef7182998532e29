// Fast client and its admission gate.
#include "internal/pkg/httpclient/httpclient.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brisend::httpclient {

namespace asio = boost::asio;

template <class H>
struct Gate::WaiterOf : Gate::Waiter {
  explicit WaiterOf(H h) : handler(std::move(h)) {}
  void Resume() override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, std::move(handler));
  }
  H handler;
};

asio::awaitable<void> Gate::Acquire() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        using H = decltype(handler);
        std::unique_lock lk(mu_);
        if (free_ > 0) {
          --free_;
          lk.unlock();
          WaiterOf<H>(std::move(handler)).Resume();
          return;
        }
        waiters_.push_back(std::make_unique<WaiterOf<H>>(std::move(handler)));
      },
      asio::use_awaitable);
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
  w->Resume();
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
