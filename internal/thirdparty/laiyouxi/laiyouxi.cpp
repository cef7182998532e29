#include "internal/thirdparty/laiyouxi/laiyouxi.h"

#include <memory>

#include "internal/pkg/log/log.h"
#include "internal/thirdparty/frame/course.h"
#include "internal/thirdparty/frame/section.h"
#include "internal/thirdparty/kayou/kayou.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::laiyouxi {

::utils::Error Laiyouxi::Config(std::string_view section) {
  auto entry = [](EntityLaiyouxiLoginInfo& e) {
    return [&e](Section& n) {
      n.Read("pro_url", e.ProURL);
      n.Read("app_id", e.AppID);
      n.Read("secret", e.Secret);
    };
  };
  return DecodeSection(section, [&](Section& s) {
    s.Nested("debug", entry(Debug));
    s.Nested("release", entry(Release));
  });
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Laiyouxi::Verify(thirdparty::Params& p) {
  if (::utils::Error e = Require(p, "uid", "usertoken")) co_return Refuse(e);
  const std::string uid = p.Get("uid");
  const std::string token = p.Get("usertoken");
  const EntityLaiyouxiLoginInfo& info = p.Get("is_debug") == "1" ? Release : Debug;
  if (info.AppID.empty() || info.ProURL.empty() || info.Secret.empty()) {
    co_return Refuse(::utils::Errorf("get appinfo failed, appinfo: %v",
                                     ::utils::Sprintf("{ProURL:%v AppID:%v}", URLForLog(info.ProURL), info.AppID)));
  }
  const std::string tnow = std::to_string(NowUnixSeconds());
  const std::string sign = ::utils::Md5Sum(info.AppID + "1001" + uid + "1" + tnow + token + info.Secret);
  std::map<std::string, std::string> pairs = {{"com", "1001"}, {"task", "1"},          {"tnow", tnow},
                                              {"openid", uid}, {"token", token},       {"appid", info.AppID},
                                              {"sign", sign}};
  std::string body = kayou::FormBody(pairs);
  auto a = co_await kayou::PostForm(info.ProURL, body);
  if (!a) co_return Refuse(a.error());
  if (a->Status != 0) {
    co_return RefuseWithMsg(CodeRefusal(a->Status),
                            ::utils::Errorf("url: %v, data: %v, result: %v", URLForLog(info.ProURL),
                                            log::RedactKV(body), kayou::AnswerText(*a)));
  }
  co_return Accept(kayou::AcceptedPlayer("laiyouxi" + uid, uid, *a));
}

void Register() { thirdparty::Set("laiyouxi", std::make_shared<Laiyouxi>()); }

}  // namespace brisend::tp::laiyouxi
