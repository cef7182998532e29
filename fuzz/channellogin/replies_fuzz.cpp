// libFuzzer target for the channel-login reply readers: the first byte picks the reader
// (even: 21772, odd: 20508), the rest is the body. A decoded login reply must also make a
// well-formed success text.
#include <cstddef>
#include <cstdint>
#include <span>

#include "api/other/pipeline.h"
#include "api/other/upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto d = brisend::other::DecodeMsgRouteLoginByOtherReply(body);
    if (d.reply && !d.err) {
      brisend::other::SuccessReply r;
      r.code = d.reply->GUID;
      r.userName = d.reply->UserName;
      r.detail = brisend::other::Profile{d.reply->Nickname, d.reply->Sex, d.reply->Avatar,
                                         d.reply->AvatarHD};
      auto text = brisend::other::SuccessReplyText(r);
      if (text.back() != '}') __builtin_trap();
    }
    if (!d.reply && !d.err) __builtin_trap();
  } else {
    auto [r, err] = brisend::other::DecodeMsgRouteChangeAccountReply(body);
    if (!r && !err) __builtin_trap();
  }
  return 0;
}
