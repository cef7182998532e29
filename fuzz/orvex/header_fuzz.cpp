// Fuzzes the header and name-record decoders: no input may crash or read past its end,
// and what decodes must re-encode to a stable form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/namepb/data.h"
#include "libs/orvex/codec/proto/header.h"

template <class R>
static void Check(std::string_view in) {
  R r;
  if (r.Unmarshal(in)) return;
  std::string once = r.Marshal();
  if (once.size() != r.Size()) std::abort();
  R again;
  if (again.Unmarshal(once)) std::abort();
  if (again.Marshal() != once) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check<orvex::proto::Header>(in);
  Check<namepb::Data>(in);
  return 0;
}
