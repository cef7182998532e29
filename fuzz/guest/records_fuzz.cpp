// libFuzzer target for the guest-login and role-allocation readers and the login reply
// reader: the first byte picks the reader, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <span>

#include "api/guest/msg.h"
#include "api/username/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  brisend::server::NodeContext node;
  switch (data[0] % 4) {
    case 0: {
      auto [m, err] = brisend::guest::DecodeMsgLoginByGuest(body);
      if (m) (void)brisend::guest::NewMsgRouteLoginByGuest(*m, node);
      break;
    }
    case 1: {
      auto [m, err] = brisend::guest::DecodeMsgAllocRole(body);
      if (m) (void)brisend::guest::NewMsgRouteAllocRole(*m, node);
      break;
    }
    case 2:
      (void)brisend::guest::DecodeRouteAllocRoleReply(body);
      break;
    default:
      (void)brisend::username::DecodeMsgRouteLoginByUsernameReply(body);
      break;
  }
  return 0;
}
