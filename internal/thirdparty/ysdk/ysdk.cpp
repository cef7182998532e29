#include "internal/thirdparty/ysdk/ysdk.h"

#include <memory>

#include "configs/configs.h"
#include "internal/thirdparty/frame/course.h"
#include "libs/utils/digest.h"
#include "libs/utils/gofmt.h"

namespace brisend::tp::ysdk {

// The identity is the one the client's SDK obtained; this channel has no server to ask.
boost::asio::awaitable<thirdparty::VerifyOutcome> Ysdk::Verify(thirdparty::Params& p) {
  const std::string from = p.Get("from");
  if (from != "qq" && from != "wechat") co_return Refuse(::utils::Errorf("illegal param(from): %v", from));
  const std::string openid = p.Get("openid");
  if (openid.empty()) co_return Refuse(::utils::Error("param(openid) is required"));

  thirdparty::Result r;
  if (from == "qq") {
    r.UserName = "qq" + ::utils::Md5Sum(openid);
    r.UserFrom = configs::GetUserFrom("qq");
  } else {
    r.UserName = "wx" + ::utils::Md5Sum(openid);
    r.UserFrom = configs::GetUserFrom("ysdk");
  }
  r.Sex = p.Get("sex") == "1" ? 1 : 0;
  r.AvatarURL = p.Get("avatar");
  r.NickName = p.Get("nickname");
  if (r.NickName.empty()) r.NickName = Md5Upper(openid);
  co_return Accept(std::move(r));
}

void Register() { thirdparty::Set("ysdk", std::make_shared<Ysdk>()); }

}  // namespace brisend::tp::ysdk
