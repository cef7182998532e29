// A Redis channel subscription on its own connection and thread. Messages reach onMessage
// one at a time on that thread; a failed connection or receive is reported to onError, then
// the subscriber waits `retryDelay` and dials again, for as long as it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/env/redis/client.h"
#include "libs/utils/error.h"

namespace brisend::env::redis {

class Subscriber {
 public:
  struct Callbacks {
    std::function<void(const std::string& channel, const std::string& payload)> onMessage;
    std::function<void(const utils::Error&)> onError;
    // After each (re)subscription is confirmed; optional.
    std::function<void()> onSubscribed;
  };

  Subscriber(Options opt, std::string channel, Callbacks cb,
             std::chrono::milliseconds retryDelay = std::chrono::seconds(1));
  ~Subscriber();  // stops and joins
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  void Start();
  void Stop();

 private:
  void Run();
  bool WaitStop(std::chrono::milliseconds d);  // true when asked to stop

  Options opt_;
  std::string channel_;
  Callbacks cb_;
  std::chrono::milliseconds retry_;
  std::atomic<bool> stop_{false};
  int wake_[2] = {-1, -1};  // pipe: a byte wakes the thread to stop
  std::thread th_;
};

}  // namespace brisend::env::redis
