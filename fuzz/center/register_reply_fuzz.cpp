// Registration replies (0x7001) from the center and parent servers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/center/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> body(data, size);
  brisend::center::MsgRegisterServerReply head;
  bool headRead = false;
  brisend::center::LoginServer ls;
  auto err = brisend::center::DecodeRegisterReply(body, head, headRead, ls);
  if (!err) {
    // A decoded description converts back to text without fault.
    (void)brisend::center::FromUTF16(ls.ParentServerIP);
    (void)brisend::center::FromUTF16(ls.ParentServerPass);
  }
  (void)brisend::center::ReadRegisterReplyHead(body);
  return 0;
}
