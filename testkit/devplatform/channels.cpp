// The channel side of the local platform: the fake channel server, the application record
// whose key opens kestrix records, and the channel sections of thirdparty.yaml.
#include <hiredis/hiredis.h>

#include <sstream>
#include <stdexcept>

#include "testkit/devplatform/devplatform.h"

namespace testkit {

namespace {

// SET key value on db 0 of the server (the application-record Redis).
void SeedRecord(const RedisServer& r, const std::string& key, const std::string& value) {
  timeval tv{5, 0};
  redisContext* c = redisConnectWithTimeout(r.Host().c_str(), r.Port(), tv);
  if (!c || c->err) {
    if (c) redisFree(c);
    throw std::runtime_error("local platform: cannot reach redis to seed " + key);
  }
  auto* reply = static_cast<redisReply*>(
      redisCommand(c, "SET %b %b", key.data(), key.size(), value.data(), value.size()));
  bool ok = reply && reply->type == REDIS_REPLY_STATUS;
  if (reply) freeReplyObject(reply);
  redisFree(c);
  if (!ok) throw std::runtime_error("local platform: cannot seed " + key);
}

}  // namespace

void DevPlatform::StartChannels() {
  channels_ = std::make_unique<ChannelServer>();
  // WeChat's OAuth2 and user-info endpoints; the seeded record carries no app secret.
  tencent_ = std::make_unique<TencentSim>(*channels_, /*https=*/false);
  tencent_->AddWechatApp(kWechatAppID, "");
  tencent_->AddStandingAppCode(kWechatAppID, kWechatCode,
                               {.openid = "demo-wechat-open", .nickname = "Demo WeChat"});
  std::string key = "app." + std::to_string(kAppID) + "_" + std::to_string(kChannelID);
  SeedRecord(*redis_, key,
             R"({"product_id":"1","app_id":")" + std::to_string(kAppID) + R"(","channel_id":")" +
                 std::to_string(kChannelID) + R"(","platform_id":"1","app_key":")" +
                 kKestrixAppKey + R"("})");
}

std::string DevPlatform::ChannelUserFromYAML() const {
  // Made-up codes for the trust family, vivo (vivoh5 logs in with its code) and kestrix.
  return "  apple: 40\n  bdmg: 41\n  bilibili: 42\n  facebook: 43\n  huawei: 44\n  hxds: 45\n"
         "  kuaigame: 46\n  ttg: 47\n  vivo: 48\n  vivoh5: 49\n  xd: 50\n  kestrix: 51\n"
         // The channels that check remotely or open tokens locally.
         "  mobileqq: 52\n  ysdk: 53\n  dd: 54\n  h5: 55\n  kayou: 56\n  laiyouxi: 57\n  letu: 58\n"
         "  kuaishoumul: 59\n  login360: 60\n  qihu360: 61\n  oppo: 62\n  oppomini: 63\n  lh: 64\n"
         "  liantongh5: 65\n  moston: 66\n  aliphone: 67\n  meituan: 68\n  samsang: 69\n  ximi: 70\n"
         "  wechath5: 71\n"
         // The signed-parameter channels (huaweih5, hwjos and hwquickgame log in with huawei's).
         "  xiaomi: 72\n  gold: 73\n  baidu: 74\n  baidunet: 75\n  douyin: 76\n  douyinh5: 77\n"
         "  chigua: 78\n  jl: 79\n  jd: 80\n  meizu: 81\n  toutiao: 82\n";
}

std::string DevPlatform::ChannelSectionsYAML() const {
  std::ostringstream y;
  y << "bilibili:\n"
    << "  verify_url: \"" << channels_->HttpURL("/bilibili/verify") << "\"\n"
    << "  apps:\n    " << kAppID
    << ": {app_id: 1, merchant_id: 1, server_id: 1, key: dev-bili-key, "
    << "secret: dev-bili-secret}\n"
    << "wechat:\n  oauth2_url: \"" << tencent_->Oauth2Template() << "\"\n  userinfo_url: \""
    << tencent_->UserInfoTemplate() << "\"\n  jscode2session_url: \"" << tencent_->JsCode2SessionTemplate()
    << "\"\n"
    << "kestrix:\n  \"" << kAppID << "\":\n    \"" << kChannelID << "\": \"" << kKestrixAppKey
    << "\"\n"
    << cfg_.thirdPartyExtra;
  return y.str();
}

std::string DevPlatform::DescribeChannels() const {
  return "channel server (fake):  " + channels_->HttpURL("/") + " and " + channels_->HttpsURL("/") +
         "\n";
}

}  // namespace testkit
