// libFuzzer target for the record's handling of client-given texts: the share-time reader
// and the JSON text escaping (whose output must stay one well-formed JSON string of
// printable ASCII and valid UTF-8).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pkg/record/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string t = brisend::record::ShareTime(in);
  if (!in.empty() && t.size() < 19) __builtin_trap();
  std::string out;
  brisend::record::AppendJSONString(out, in);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') __builtin_trap();
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') __builtin_trap();
    if (c == '"' && out[i - 1] != '\\') __builtin_trap();
  }
  brisend::record::Msg m;
  m.UserName = std::string(in);
  m.ShareTime = t;
  (void)brisend::record::Encode(m);
  return 0;
}
