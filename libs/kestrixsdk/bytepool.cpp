#include "libs/kestrixsdk/bytepool.h"

#include <string>

namespace kestrixsdk::bytepool {
namespace {

constexpr int kDeBruijn[32] = {0,  1,  28, 2,  29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4,  8,
                               31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6,  11, 5,  10, 9};

Buffer Fresh(std::size_t len, std::size_t cap) {
  Buffer b;
  b.reserve(cap);
  b.resize(len);
  return b;
}

}  // namespace

uint64_t NextPow2(uint64_t x) {
  --x;
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return x + 1;
}

int Log2(uint64_t x) {
  auto v = static_cast<uint32_t>(x);
  return kDeBruijn[static_cast<uint32_t>(v * Magic) >> 27];
}

Buffer RatedBytePool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!c_.empty()) {
      Buffer b = std::move(c_.back());
      c_.pop_back();
      b.resize(w_);
      return b;
    }
  }
  return Fresh(w_, w_);
}

void RatedBytePool::Put(Buffer b) {
  b.resize(w_);
  std::lock_guard lk(mu_);
  if (c_.size() < keep_) c_.push_back(std::move(b));
}

std::size_t RatedBytePool::Kept() {
  std::lock_guard lk(mu_);
  return c_.size();
}

Buffer MultiRatedBytePool::Get(std::size_t size) {
  uint64_t cap = NextPow2(size);
  if (cap > max_ || p_.empty()) return Fresh(size, cap < size ? size : cap);
  uint64_t w = cap < min_ ? min_ : cap;
  int idx = Log2(w) - offset_;
  if (idx < 0 || idx >= static_cast<int>(p_.size())) return Fresh(size, w);
  return p_[idx]->Get();
}

bool MultiRatedBytePool::Put(Buffer b) {
  uint64_t cap = b.capacity();
  if (cap < min_ || cap > max_ || cap == 0 || (cap & (cap - 1)) != 0) return false;
  int idx = Log2(cap) - offset_;
  if (idx < 0 || idx >= static_cast<int>(p_.size())) return false;
  p_[idx]->Put(std::move(b));
  return true;
}

utils::Result<std::shared_ptr<MultiRatedBytePool>> NewMultiRatedBytePool(
    uint64_t minSize, int count, std::size_t capacityPerItemPool) {
  uint64_t min = NextPow2(minSize);
  if (min == 0) min = 1;
  int offset = Log2(min);
  if (count < 0 || count + offset > MaxIndex) {
    return utils::Error("when minSize is " + std::to_string(minSize) +
                        ", count cannot be greater than " + std::to_string(MaxIndex - offset));
  }
  std::shared_ptr<MultiRatedBytePool> mp(new MultiRatedBytePool());
  mp->min_ = min;
  mp->offset_ = offset;
  uint64_t w = min;
  for (int i = 0; i < count; ++i, w <<= 1) {
    mp->p_.push_back(std::make_unique<RatedBytePool>(w, capacityPerItemPool));
    mp->max_ = w;
  }
  return mp;
}

MultiRatedBytePool& Default() {
  static std::shared_ptr<MultiRatedBytePool> pool = NewMultiRatedBytePool(4, 10, 1024).value();
  return *pool;
}

}  // namespace kestrixsdk::bytepool
