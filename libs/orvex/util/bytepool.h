// Bounded pools of byte buffers: RatedBytePool keeps fixed-width scratch slices, the
// buffer pool keeps growable frame buffers. Both are safe from any thread and never wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orvex::bytepool {

// Keeps at most `kept` slices of width `w`. Get never waits (an empty pool makes a new
// slice); Put never waits (a full pool drops the slice). Any thread.
class RatedBytePool {
 public:
  RatedBytePool(std::size_t kept, std::size_t width) : cap_(kept), w_(width) {}
  std::vector<uint8_t> Get();
  void Put(std::vector<uint8_t> b);
  std::size_t Kept() const;
  std::size_t Width() const { return w_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> c_;
  std::size_t cap_;
  std::size_t w_;
};

// Smallest power of two not below x (x >= 1).
uint64_t Pow2roundup(uint64_t x);

}  // namespace orvex::bytepool

namespace orvex::bufferpool {

// Growable byte buffers for encoded frames. Get gives an empty buffer; Put empties it and
// keeps it (up to a bound, so a burst does not pin memory). Any thread.
std::string Get();
void Put(std::string b);

}  // namespace orvex::bufferpool

namespace orvex::util {
// Fixed error text kept for callers that validate serve addresses.
inline constexpr const char* kErrServeAddrInvalid = "serve addr invalid";
}  // namespace orvex::util
