#include "internal/env/app_info.h"

#include <mutex>

#include "internal/pkg/log/log.h"

namespace brisend::env {

utils::Result<AppInfo> ParseAppInfo(const nlohmann::json& j) {
  if (!j.is_object()) return utils::Error("app info: not a json object");
  AppInfo a;
  struct F {
    const char* key;
    std::string AppInfo::*field;
  };
  static const F fields[] = {
      {"product_id", &AppInfo::ProductID}, {"app_id", &AppInfo::AppID},
      {"channel_id", &AppInfo::ChannelID}, {"platform_id", &AppInfo::PlatformID},
      {"app_key", &AppInfo::AppKey},       {"wechat_synckey", &AppInfo::AppSecret}};
  for (const auto& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return utils::Error(std::string("app info: cannot unmarshal ") + it->type_name() +
                          " into field " + f.key + " of type string");
    }
    a.*(f.field) = it->get<std::string>();
  }
  if (auto it = j.find("versions"); it != j.end()) a.Versions = *it;
  return a;
}

utils::Result<AppInfo> ParseAppInfoText(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return utils::Error(std::string("app info: ") + e.what());
  }
  return ParseAppInfo(j);
}

void AppInfoCache::Seed(std::string_view text) {
  if (text.empty()) return;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    log::SErrorf("load old redis data error: %v", std::string(e.what()));
    return;
  }
  if (!j.is_object()) {
    log::SErrorf("load old redis data error: %v", std::string("not a json object"));
    return;
  }
  std::unique_lock lk(mu_);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_object()) continue;  // null (or anything but a record) is skipped
    auto a = ParseAppInfo(*it);
    if (!a) {
      log::Error("skip unreadable seed app info", {{"key", it.key()}, {"err", a.error()}});
      continue;
    }
    appInfos_[it.key()] = std::move(*a);
  }
}

boost::asio::awaitable<utils::Result<AppInfo>> AppInfoCache::GetAppInfo(std::string key) {
  {
    std::shared_lock lk(mu_);
    if (auto it = appInfos_.find(key); it != appInfos_.end()) co_return it->second;
    auto dot = key.rfind('.');
    std::string_view tail =
        dot == std::string::npos ? std::string_view(key) : std::string_view(key).substr(dot + 1);
    if (auto it = appInfos_.find(tail); it != appInfos_.end()) co_return it->second;
  }
  co_return co_await Fetch(std::move(key));
}

boost::asio::awaitable<utils::Result<AppInfo>> AppInfoCache::Fetch(std::string key) {
  auto v = co_await rc_->Get(key);
  if (!v) co_return v.error();
  auto a = ParseAppInfoText(*v);
  if (!a) co_return a.error();
  {
    std::unique_lock lk(mu_);
    appInfos_[key] = *a;
  }
  co_return std::move(*a);
}

std::size_t AppInfoCache::Size() const {
  std::shared_lock lk(mu_);
  return appInfos_.size();
}

}  // namespace brisend::env
