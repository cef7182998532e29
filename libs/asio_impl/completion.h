// asiox::HeldHandler — the completion handler of a custom asynchronous operation, held from
// its initiation until the operation ends. It keeps work tracked on the handler's associated
// executor, and Post runs the handler there, never on the thread that ended the operation: a
// coroutine resumes on its own executor (its strand), whoever completes it. Destroyed unposted
// (its context is going away), it destroys the handler and lets the work go.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>
#include <tuple>
#include <utility>

namespace asiox {

template <class Handler>
class HeldHandler {
 public:
  explicit HeldHandler(Handler h)
      : handler_(std::move(h)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}
  HeldHandler(HeldHandler&&) = default;
  HeldHandler& operator=(HeldHandler&&) = delete;

  // Runs the handler with args on its associated executor, after the caller has returned.
  // Call once.
  template <class... Args>
  void Post(Args&&... args) {
    auto ex = std::move(work_);
    boost::asio::post(
        ex, [h = std::move(handler_), a = std::make_tuple(std::forward<Args>(args)...)]() mutable {
          std::apply(std::move(h), std::move(a));
        });
  }

 private:
  Handler handler_;
  decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                               boost::asio::execution::outstanding_work.tracked)) work_;
};

// A copyable callable for APIs that take std::function: calling it posts the handler as
// HeldHandler::Post does. Call it at most once.
template <class Handler>
auto SharedCompletion(Handler h) {
  auto held = std::make_shared<HeldHandler<Handler>>(std::move(h));
  return [held](auto&&... args) { held->Post(std::forward<decltype(args)>(args)...); };
}

}  // namespace asiox
