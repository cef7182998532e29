// libFuzzer target for the registration reply reader (20504) and the nickname rules that
// channel nicknames pass: the first byte picks which, the rest is the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "api/other/register_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    if (auto r = brisend::other::DecodeRegisterReply(body)) (void)r->UsernameText();
  } else {
    std::string s = brisend::other::ReplacePhoneRuns(text, "ABCDEF012345");
    s = brisend::other::ShortNickname(s);
    (void)brisend::other::NicknameField(s);
    (void)brisend::other::CodePoints(text);
    (void)brisend::other::LowerText(text);
  }
  return 0;
}
