// A package-level set of collaborators: replaced at start-up or by tests, copied by each
// request so that a replacement never changes a request in flight. [thread-safe]
#pragma once

#include <mutex>
#include <utility>

namespace brisend::other {

template <class T>
class DepsHolder {
 public:
  void Set(T v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  T Get() const {
    std::lock_guard lk(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

}  // namespace brisend::other
