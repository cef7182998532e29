// Feeds outside text to the decoders and the formatter: none may crash, hang or read past
// its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/utils/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)utils::ParseQuery(s);
  (void)utils::UrlDecode(s);
  (void)utils::Base64Decode(s);
  (void)utils::Quote(s);
  (void)utils::Substr(s, size % 7 - 3, static_cast<int64_t>(size % 5) - 2);
  (void)utils::Atoi(s, 1);
  // A text used as a format must render whatever it asks for, with or without arguments.
  (void)utils::Sprintf(s);
  (void)utils::Sprintf(s, 1, "x", 2.5, utils::Error("e"), std::vector<uint8_t>{1, 2});
  (void)utils::FillTemplate(s, "a", 7);
  std::map<std::string, std::string> m{{std::string(s.substr(0, size / 2)), std::string(s.substr(size / 2))}};
  (void)utils::MapToRawStr(m);
  return 0;
}
