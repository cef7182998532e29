#include "internal/thirdparty/kestrix/kestrix.h"

#include <yaml-cpp/yaml.h>

#include <memory>
#include <mutex>

#include "configs/yaml_read.h"
#include "internal/const/const.h"
#include "internal/env/env.h"
#include "internal/thirdparty/frame/course.h"

namespace brisend::tp::kestrix {

namespace {

constexpr std::string_view kCodeParams = "EC_KESTRIX_PARAMS";
constexpr std::string_view kCodeApp = "EC_KESTRIX_PARAMS(APP)";
constexpr std::string_view kCodeEmptyKey = "EC_KESTRIX_APPKEY(EMPTY)";
constexpr std::string_view kCodeKey = "EC_KESTRIX_PARAMS(KEY)";

thirdparty::VerifyOutcome ClientRefusal(std::string_view code, utils::Error err) {
  std::string msg = consts::ClientErrorRet(code, err);
  return RefuseWithMsg(std::move(msg), std::move(err));
}

// Why a sealed record did not open, for the log. The JSON reader's own text quotes the
// plaintext it read, which is left out.
std::string OpenFailure(const utils::Error& e) {
  if (e.Text().rfind("invalid json", 0) == 0) return "invalid json";
  return e.Text();
}

// A record that does not open or read (wrong key, truncated, bad padding, not the JSON
// record, no open ID) gets one refusal text: the client learns nothing about which step
// failed, so the check cannot be used to probe the key.
thirdparty::VerifyOutcome IllegalOpenID(std::string cause) {
  std::string msg = consts::ClientErrorRet(kCodeParams, utils::Error("illegal openid"));
  return RefuseWithMsg(std::move(msg), utils::Error("illegal openid: " + cause));
}

}  // namespace

Kestrix::Kestrix(AppInfoLookup lookup) : lookup_(std::move(lookup)) {
  if (!lookup_) lookup_ = [](std::string key) { return env::GetAppInfo(std::move(key)); };
}

utils::Error Kestrix::Config(std::string_view section) {
  {
    std::unique_lock lk(mu_);
    appKeys_.clear();
  }
  kestrixsdk::Config conf;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(section));
  } catch (const YAML::Exception& e) {
    return utils::Error("decode kestrix section: " + e.msg);
  }
  configs::yamlread::Ctx ctx;
  configs::yamlread::Read(root, "kestrix", conf.AppKeys, ctx);
  if (ctx.err) return ctx.err;
  return kestrixsdk::Init(conf);
}

kestrixsdk::AESDataPtr Kestrix::Cached(const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = appKeys_.find(key);
  return it == appKeys_.end() ? nullptr : it->second;
}

void Kestrix::Store(const std::string& key, kestrixsdk::AESDataPtr k) {
  std::unique_lock lk(mu_);
  appKeys_[key] = std::move(k);
}

size_t Kestrix::CachedKeys() const {
  std::shared_lock lk(mu_);
  return appKeys_.size();
}

boost::asio::awaitable<thirdparty::VerifyOutcome> Kestrix::Verify(thirdparty::Params& p) {
  std::string sealed = p.Get("openid");
  if (sealed.empty()) co_return ClientRefusal(kCodeParams, utils::Error("empty openid"));

  const server::NodeContext& node = p.Node();
  std::string recordKey = AppRecordKey(node.AppID, node.ChannelID);
  kestrixsdk::AESDataPtr key = Cached(recordKey);
  if (!key) {
    auto pending = lookup_(recordKey);
    utils::Result<env::AppInfo> info = co_await std::move(pending);
    if (!info) co_return ClientRefusal(kCodeApp, info.error());
    if (info->AppKey.empty()) {
      co_return ClientRefusal(kCodeEmptyKey, utils::Error("app key of " + recordKey + " is empty"));
    }
    auto made = kestrixsdk::NewAESData(info->AppKey);
    if (!made) co_return ClientRefusal(kCodeKey, made.error());
    key = *made;
    Store(recordKey, key);
  }

  auto data = kestrixsdk::DecryptOpenIDDataWithKey(*key, sealed);
  if (!data) co_return IllegalOpenID(OpenFailure(data.error()));
  // An empty identity would put every such player into one shared account.
  if (data->OpenID.empty()) co_return IllegalOpenID("the record carries no open id");

  thirdparty::Result r;
  r.UserName = data->OpenID;
  r.OpenID = sealed;
  r.AvatarURL = p.Get("avatarurl");
  r.NickName = p.Get("nickname");
  co_return Accept(std::move(r));
}

void Register() {
  thirdparty::Set("kestrix", std::make_shared<Kestrix>());
}

}  // namespace brisend::tp::kestrix
