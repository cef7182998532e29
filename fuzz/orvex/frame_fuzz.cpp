// Fuzzes the RPC frame reader: frames are read one after another from the input until it
// runs out or an error shows; a decoded header must survive a re-encode unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/orvex/codec/proto/codec.h"
#include "libs/orvex/codec/proto/header.h"
#include "libs/orvex/protocol/tcp/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& c = orvex::proto::TheCodec();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    auto m = c.NewMessage();
    std::size_t used = 0;
    utils::Error err;
    auto st = orvex::tcp::DecodeFrame(c, in, *m, used, err);
    if (st != orvex::tcp::DecodeState::Frame) break;
    if (used < orvex::tcp::kFixedLength || used > in.size()) std::abort();
    std::string again;
    if (orvex::tcp::AppendFrame(c, *m, again)) std::abort();
    auto m2 = c.NewMessage();
    std::size_t used2 = 0;
    if (orvex::tcp::DecodeFrame(c, again, *m2, used2, err) != orvex::tcp::DecodeState::Frame)
      std::abort();
    if (used2 != again.size() || m2->Data != m->Data ||
        m2->header->Marshal() != m->header->Marshal())
      std::abort();
    in.remove_prefix(used);
  }
  return 0;
}
