#include "internal/thirdparty/lenovo/lenovo.h"

#include <memory>
#include <pugixml.hpp>

#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/frame/url.h"
#include "internal/pkg/utils/http.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::lenovo {

namespace {
// Answers larger than this are not read as XML.
constexpr size_t kMaxAnswer = 64 * 1024;
}  // namespace

::utils::Error Lenovo::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("auth_url", AuthURL);
    s.Map<uint32_t, EntityApp>("apps", Apps, [](Section& a, EntityApp& e) {
      a.Read("id", e.ID);
      a.Read("key", e.Key);
      a.Read("secret", e.Secret);
    });
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Lenovo::Verify(thirdparty::Params& p) {
  const std::string token = p.Get("token");
  if (token.empty()) co_return Refuse(::utils::Error("param(token) is required"));
  const uint32_t appID = p.Node().AppID;
  if (!FindApp(Apps, appID)) co_return Refuse(::utils::Errorf("get lenovo appinfo failed, appid: %v", appID));
  std::string url = FillURL(AuthURL, token, appID);
  brisend::utils::StrMap none;
  brisend::utils::StrMap headers;
  auto body = co_await brisend::utils::Get(CallContext(), url, std::move(none), std::move(headers), true);
  if (!body) co_return Refuse(::utils::Errorf("get failed, url: %s, error: %v", URLForLog(url), body.error().Text()));
  if (body->size() > kMaxAnswer) co_return Refuse(::utils::Errorf("unmarshal error: %s", "answer too large"));
  pugi::xml_document doc;
  pugi::xml_parse_result pr = doc.load_buffer(body->data(), body->size());
  if (!pr || !doc.first_child()) {
    co_return Refuse(::utils::Errorf("unmarshal error: %s", pr ? "no root element" : pr.description()));
  }
  thirdparty::Result none2;
  co_return thirdparty::VerifyOutcome{std::move(none2), ::utils::Error("lenovo is not support at present")};
}

void Register() { thirdparty::Set("qihu360", std::make_shared<Lenovo>()); }

}  // namespace brisend::tp::lenovo
