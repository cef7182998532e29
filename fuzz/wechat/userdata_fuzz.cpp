// The mini-game player data a client sends: base64 ciphertext, key and iv opened with
// AES-CBC, then the first JSON object of the plaintext cut out. Must never crash or read out
// of bounds, whatever the three texts are.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/thirdparty/wechat/userdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Three fields separated by newlines: data, key, iv (missing ones empty).
  size_t a = in.find('\n');
  std::string_view d = in.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
  size_t b = rest.find('\n');
  std::string_view key = rest.substr(0, b);
  std::string_view iv = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);
  auto plain = brisend::tp::wechat::OpenUserData(brisend::tp::wechat::RestorePlus(d), key, iv);
  if (plain) (void)brisend::tp::wechat::FirstJSONObject(*plain);
  (void)brisend::tp::wechat::FirstJSONObject(in);
  std::string out;
  (void)brisend::tp::wechat::DecodeBase64Strict(in, out);
  return 0;
}
