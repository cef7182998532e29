// Byte pools of the RPC framework.
#include "libs/orvex/util/bytepool.h"

namespace orvex::bytepool {

std::vector<uint8_t> RatedBytePool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!c_.empty()) {
      auto b = std::move(c_.back());
      c_.pop_back();
      return b;
    }
  }
  return std::vector<uint8_t>(w_);
}

void RatedBytePool::Put(std::vector<uint8_t> b) {
  if (b.capacity() < w_) return;
  b.resize(w_);
  std::lock_guard lk(mu_);
  if (c_.size() < cap_) c_.push_back(std::move(b));
}

std::size_t RatedBytePool::Kept() const {
  std::lock_guard lk(mu_);
  return c_.size();
}

uint64_t Pow2roundup(uint64_t x) {
  if (x <= 1) return 1;
  --x;
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return x + 1;
}

}  // namespace orvex::bytepool

namespace orvex::bufferpool {
namespace {
constexpr std::size_t kMaxKept = 1024;
constexpr std::size_t kMaxKeptCapacity = 64 * 1024;
std::mutex g_mu;
std::vector<std::string>& Pool() {
  static std::vector<std::string> p;
  return p;
}
}  // namespace

std::string Get() {
  std::lock_guard lk(g_mu);
  auto& p = Pool();
  if (p.empty()) return {};
  auto b = std::move(p.back());
  p.pop_back();
  return b;
}

void Put(std::string b) {
  if (b.capacity() > kMaxKeptCapacity) return;
  b.clear();
  std::lock_guard lk(g_mu);
  auto& p = Pool();
  if (p.size() < kMaxKept) p.push_back(std::move(b));
}

}  // namespace orvex::bufferpool
