// Width-graded byte pools: buffers of power-of-two widths kept for reuse, so that the
// cipher and base64 steps of sealing and opening allocate little in the steady state.
// All operations are safe from any thread and never wait for room or for a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/utils/error.h"

namespace kestrixsdk::bytepool {

using Buffer = std::vector<uint8_t>;

inline constexpr int MaxIndex = 31;
inline constexpr uint32_t Magic = 125613361;  // de Bruijn multiplier 0x077CB531

// Smallest power of two >= x (x itself when it is one; 0 stays 0).
uint64_t NextPow2(uint64_t x);
// log2 of a power of two, through the de Bruijn table.
int Log2(uint64_t x);

// One width: keeps up to `keep` buffers.
class RatedBytePool {
 public:
  RatedBytePool(std::size_t width, std::size_t keep) : w_(width), keep_(keep) {}
  // A kept buffer if one waits, else a fresh one; its length is the width.
  Buffer Get();
  // Keeps the buffer (cut to the width) when there is room, drops it otherwise.
  void Put(Buffer b);
  std::size_t Width() const { return w_; }
  std::size_t Kept();

 private:
  std::size_t w_;
  std::size_t keep_;
  std::mutex mu_;
  std::vector<Buffer> c_;
};

class MultiRatedBytePool {
 public:
  // Get(size): capacity = NextPow2(size); above Max() a fresh untracked buffer of length
  // size; else a buffer of the width max(capacity, Min()), length = that width.
  Buffer Get(std::size_t size);
  // False when the buffer's capacity is below Min(), above Max() or not a power of two.
  bool Put(Buffer b);
  uint64_t Min() const { return min_; }
  uint64_t Max() const { return max_; }
  std::size_t Count() const { return p_.size(); }

 private:
  friend utils::Result<std::shared_ptr<MultiRatedBytePool>> NewMultiRatedBytePool(uint64_t, int,
                                                                                  std::size_t);
  MultiRatedBytePool() = default;
  std::vector<std::unique_ptr<RatedBytePool>> p_;
  uint64_t min_ = 0;
  uint64_t max_ = 0;
  int offset_ = 0;
};

// Pools of widths min, 2*min, ... (count of them), min = NextPow2(minSize); fails with
// "when minSize is %d, count cannot be greater than %d" when count + log2(min) > 31.
utils::Result<std::shared_ptr<MultiRatedBytePool>> NewMultiRatedBytePool(
    uint64_t minSize, int count, std::size_t capacityPerItemPool);

// The library's pools: widths 4 .. 2048, 1024 buffers each.
MultiRatedBytePool& Default();

}  // namespace kestrixsdk::bytepool
