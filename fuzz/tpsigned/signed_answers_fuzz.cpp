// Reads arbitrary bytes as the answers of the signed-parameter channels (Huawei, Xiaomi,
// miweb, Douyin, Baidu's answer and its encoded content): never a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/thirdparty/baidu/login_state.h"
#include "internal/thirdparty/douyin/douyin.h"
#include "internal/thirdparty/huaweih5/signed_player.h"
#include "internal/thirdparty/xiaomi/session_check.h"
#include "internal/thirdparty/xiaomiweb/token_check.h"

namespace tp = brisend::tp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)tp::huaweih5::ParseAnswer(in);
  (void)tp::xiaomi::ParseAnswer(in);
  (void)tp::xiaomiweb::ParseAnswer(in);
  (void)tp::douyin::ParseAnswer(in);
  for (const auto* v : {&tp::baidu::kBaidu, &tp::baidu::kBaiduNet}) {
    (void)tp::baidu::ParseLoginState(*v, in);
    (void)tp::baidu::ContentUID(*v, in);
  }
  return 0;
}
