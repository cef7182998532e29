// The jd verifier.
#include "internal/thirdparty/jdh5/jdh5.h"

#include <ctime>
#include <memory>

#include "internal/thirdparty/frame/answer.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/uuid.h"

#include "internal/pkg/utils/http.h"

namespace brisend::tp::jdh5 {

namespace butils = brisend::utils;

std::string LocalStamp(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

::utils::Error JingdongH5::Config(std::string_view section) {
  return DecodeSection(section, [&](Section& s) {
    s.Read("version", Version);
    s.Read("vender_id", VenderID);
    s.Read("sku", Sku);
    s.Read("key", Key);
    s.Read("check_pin_url", CheckPinURL);
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> JingdongH5::Verify(thirdparty::Params& p) {
  if (::utils::Error e = Require(p, "ticket"); e) co_return Refuse(e);
  const std::string ticket = p.Get("ticket");
  butils::StrMap header;
  for (auto& [k, v] :
       CheckPinHeaders(Version, VenderID, Key, LocalStamp(Now()), ::utils::GenerateUUID().Str())) {
    header[k] = v;
  }
  const std::string body = CheckPinBody(ticket);
  const httpclient::Context ctx = CallContext();
  auto answer = co_await butils::Post(ctx, CheckPinURL, body, header, true);
  if (!answer) {
    // The ticket is the player's pin: it stays out of the text.
    co_return Refuse(::utils::Errorf("post failed, url: %v, userPin: %v, error: %v",
                                     URLForLog(CheckPinURL), "(left out)", answer.error().Text()));
  }
  int64_t code = 0;
  std::string msg;
  if (::utils::Error e = DecodeAnswer(*answer, {Member("code", code), Member("msg", msg)}); e) {
    co_return Refuse(::utils::Errorf("unmarshal failed, rsp: %v, error: %v", *answer, e.Text()));
  }
  if (code != 200) {
    co_return RefuseWithMsg(CodeRefusal(code),
                            ::utils::Errorf("check pin failed, code: %v, msg: %v", code, msg));
  }
  thirdparty::Result r;
  r.UserName = "jd" + ::utils::Md5Sum(ticket);
  r.OpenID = r.UserName;
  r.NickName = NickOr(p.Get("nickName"), r.UserName);
  r.AvatarURL = p.Get("icon");
  r.Sex = 0;
  co_return Accept(std::move(r));
}

void Register() {
  thirdparty::Set("jd", std::make_shared<JingdongH5>());
}

}  // namespace brisend::tp::jdh5
