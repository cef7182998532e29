// Request bodies of the HTTP login endpoints, decoded into their records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  brisend::http::ReqLoginByUsername u;
  (void)brisend::http::jsonrec::Decode(body, u.Bind());
  brisend::http::ReqAllocRole a;
  (void)brisend::http::jsonrec::Decode(body, a.Bind());
  brisend::http::ReqLoginByGuest g;
  if (!brisend::http::jsonrec::Decode(body, g.Bind()).err) {
    brisend::server::NodeContext node;
    (void)brisend::http::NewMsgRouteLoginByGuest(node, g);
  }
  return 0;
}
