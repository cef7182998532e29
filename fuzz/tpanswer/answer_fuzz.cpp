// Reads arbitrary bytes as a channel server's answer, into a record and field by field:
// never a crash, a hang or a leak, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/thirdparty/frame/answer.h"

namespace tp = brisend::tp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int64_t code = 0;
  uint32_t uid = 0;
  std::string msg, openid;
  std::vector<uint64_t> ids;
  tp::Json raw;
  (void)tp::DecodeAnswer(
      in, {tp::Member("code", code), tp::Member("msg", msg), tp::Member("ids", ids),
           tp::Member("raw", raw),
           tp::Object("data", {tp::Member("uid", uid), tp::Member("openid", openid)})});
  auto a = tp::Answer::Parse(in);
  if (a) {
    (void)a->Int("code");
    (void)a->Text("data", "openid");
    (void)a->Value("data");
  }
  return 0;
}
