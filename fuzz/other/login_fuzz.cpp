// Message 22 bodies: the reader, the route choice, the reply writer and the log forms.
#include <cstddef>
#include <cstdint>
#include <span>

#include "api/other/front.h"
#include "internal/const/const.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto node = std::make_shared<brisend::server::NodeContext>();
  auto [req, err] = brisend::other::parseParams(node, std::span<const uint8_t>(data, size));
  if (err) return 0;
  if (req.params.URIParams.empty()) __builtin_trap();
  auto route = brisend::other::ChooseRoute(req.uri, req.params);
  (void)route;
  (void)brisend::other::ParamNames(req.params);
  const std::string text = "return {logindata=" + brisend::consts::LuaQuote(req.uri) + "}";
  if (brisend::other::WithoutLoginData(text) != "return {logindata=\"\"}") __builtin_trap();
  auto body = brisend::other::EncodeLoginByOtherReply(req.key, req.uri);
  if (body.size() != 13 + req.uri.size()) __builtin_trap();
  return 0;
}
