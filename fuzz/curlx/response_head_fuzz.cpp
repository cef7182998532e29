// Fuzzes the reader of response head lines (as libcurl's header callback hands them over):
// the input is split at line feeds into lines, each added to one field list, then looked up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/curlx/headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  curlx::Fields fields;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
    in.remove_prefix(line.size());
    if (auto status = curlx::AddHeaderLine(fields, line)) {
      if (status->size() > line.size()) __builtin_trap();
    }
  }
  for (const auto& [k, v] : fields) {
    if (curlx::FieldValue(fields, k).size() > size) __builtin_trap();
  }
  (void)curlx::FieldValue(fields, "Content-MD5");
  return 0;
}
