// The pooled fast HTTP client: a gate of Concurrency tokens bounds the requests in flight;
// each request holds one token from before it is sent until it has ended. Waiting for a
// token does not count against a request's own time limit. Any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/pkg/httpclient/engine.h"

namespace brisend::httpclient {

constexpr std::chrono::milliseconds defaultRequestTimeout{5000};
constexpr size_t defaultRequestConcurrency = 1024;

struct Options {
  std::chrono::milliseconds Timeout = defaultRequestTimeout;
  size_t Concurrency = defaultRequestConcurrency;
};
using Option = std::function<void(Options&)>;

using RequestPtr = std::unique_ptr<Request>;
using ResponsePtr = std::unique_ptr<Response>;

// A counting gate whose waiters are resumed in arrival order on their own executors.
class Gate {
 public:
  explicit Gate(size_t tokens) : free_(tokens) {}
  // Takes a token, waiting without limit while none is free. A cancelled wait (per-operation
  // cancellation, e.g. the losing side of ||) leaves the queue at once and throws
  // operation_aborted, as any Asio wait does; it holds no token then.
  boost::asio::awaitable<void> Acquire();
  void Release();
  size_t Free() const;

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Completes the wait on the waiter's executor (consumed: the caller gives up the object).
    virtual void Resume(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct WaiterOf;
  template <class H>
  void Enqueue(H handler);
  void Cancel(const Waiter* w);
  mutable std::mutex mu_;
  size_t free_;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

class Client {
 public:
  explicit Client(Options o);
  // Sends req to url within timeout (the method defaults to GET). The caller owns the
  // response and gives it back with PutResponse.
  boost::asio::awaitable<::utils::Result<ResponsePtr>> DoRequestWithTimeout(
      std::string url, RequestPtr req, std::chrono::milliseconds timeout);
  Gate& gate() { return gate_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
  Gate gate_;
};

std::unique_ptr<Client> NewClient(std::initializer_list<Option> options = {});
// The process's fast client, made with the defaults.
Client& DefaultClient();

RequestPtr GetRequest();
void PutResponse(ResponsePtr resp);

}  // namespace brisend::httpclient
