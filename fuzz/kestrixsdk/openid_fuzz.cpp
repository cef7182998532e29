// Opens client-presented sealed open-ID texts under a fixed key, and reads their plaintexts
// as records: neither may crash or leak, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/kestrixsdk/openid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = kestrixsdk::NewAESData("0123456789abcdef").value();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = kestrixsdk::DecryptOpenIDDataWithKey(*key, in);
  if (d) (void)kestrixsdk::MarshalOpenIDData(*d);
  auto r = kestrixsdk::UnmarshalOpenIDData(in);
  if (r) (void)kestrixsdk::MarshalOpenIDData(*r);
  return 0;
}
