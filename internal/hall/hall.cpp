// The hall directory's state changes and the IP-group merge.
#include "internal/hall/hall.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "internal/hall/text.h"
#include "internal/pkg/log/log.h"
#include "libs/utils/gofmt.h"

namespace brisend::hall {
namespace {

// Inserts id into an ascending list unless it is there already.
void insertSorted(std::vector<uint32_t>& list, uint32_t id) {
  auto it = std::lower_bound(list.begin(), list.end(), id);
  if (it == list.end() || *it != id) list.insert(it, id);
}

// Removes id from a list; true when it was there.
bool eraseID(std::vector<uint32_t>& list, uint32_t id) {
  auto it = std::find(list.begin(), list.end(), id);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

bool contains(const std::vector<uint32_t>& list, uint32_t id) {
  return std::binary_search(list.begin(), list.end(), id);
}

// The four address groups in the order the notices walk them.
constexpr int kAddressGroups[] = {GroupTypeBlack, GroupTypeWhite, GroupTypeUnknown,
                                  GroupTypeSaveMode};

bool hasAddress(const std::shared_ptr<Hall>& h) {
  return h && !h->IPs.empty();
}

}  // namespace

void Directory::Init(Options opts) {
  std::unique_lock lk(mu_);
  for (uint32_t id : opts.miniGameIDs) {
    group(GroupTypeMiniGame).Map[id] = nullptr;
  }
  // A test-user check wired before Init stays.
  if (!opts.isTestUser) opts.isTestUser = std::move(opts_.isTestUser);
  opts_ = std::move(opts);
}

void Directory::SetTestUserCheck(std::function<bool(uint32_t)> f) {
  std::unique_lock lk(mu_);
  opts_.isTestUser = std::move(f);
}

void Directory::enterLists(uint32_t id) {
  auto joinedRec = hallList_.find(id);
  if (joinedRec == hallList_.end() || locked(id)) return;
  Halls& mini = group(GroupTypeMiniGame);
  if (auto it = mini.Map.find(id); it != mini.Map.end() && !contains(mini.List, id)) {
    it->second = joinedRec->second;
    insertSorted(mini.List, id);
  }
  for (int g : kAddressGroups) {
    Halls& hs = group(g);
    auto it = hs.Map.find(id);
    // A hall whose entry lost its last address is not offered to Dispatch.
    if (it != hs.Map.end() && hasAddress(it->second)) insertSorted(hs.List, id);
  }
}

void Directory::leaveLists(uint32_t id) {
  eraseID(group(GroupTypeMiniGame).List, id);
  for (int g : kAddressGroups) eraseID(group(g).List, id);
}

void Directory::JoinIn(uint32_t id, const std::string& ip, uint16_t port) {
  log::Info("hall join in", {{"id", id}, {"ip", ip}, {"port", port}});
  std::unique_lock lk(mu_);
  if (!joined(id)) {
    auto h = std::make_shared<Hall>();
    h->IPs.push_back(ip);
    h->Port = port;
    hallList_.emplace(id, std::move(h));
  }
  enterLists(id);
}

void Directory::Leave(uint32_t id) {
  log::Info("hall leave", {{"id", id}});
  std::unique_lock lk(mu_);
  hallList_.erase(id);
  leaveLists(id);
}

void Directory::Lock(uint32_t id) {
  log::SInfof("lock hall, id: %v", id);
  std::unique_lock lk(mu_);
  if (!hallLocked_.insert(id).second) return;
  leaveLists(id);
}

void Directory::Unlock(uint32_t id) {
  log::SInfof("unlock hall, id: %v", id);
  std::unique_lock lk(mu_);
  if (hallLocked_.erase(id) == 0) return;
  enterLists(id);
}

utils::Error Directory::AddIP(const std::string& ip, uint32_t id, int64_t g) {
  log::SInfof("add ip, ip:%v, id:%v, group:%v", ip, id, g);
  std::unique_lock lk(mu_);
  if (id == 0 || ip.empty() || g < 1 || g > 4) return utils::Error("ill-arguments");
  Halls& hs = group(static_cast<int>(g));
  auto& entry = hs.Map[id];
  if (!entry) entry = std::make_shared<Hall>();
  if (std::find(entry->IPs.begin(), entry->IPs.end(), ip) == entry->IPs.end()) {
    entry->IPs.push_back(ip);
  }
  if (!joined(id)) {
    log::SWarnf("hall(%v) is not online", id);
    return {};
  }
  if (locked(id)) {
    // A locked hall keeps its new address but stays out of the list until unlocked.
    log::SInfof("hall(%v) is locked: %v, ips: %v", id, hs.List, entry->IPs);
    return {};
  }
  insertSorted(hs.List, id);
  log::SInfof("hall(%v) is ready: %v, ips: %v", id, hs.List, entry->IPs);
  return {};
}

utils::Error Directory::RemoveIP(const std::string& ip, uint32_t id, int64_t g) {
  log::SInfof("remove ip, ip:%v, id:%v, group:%v", ip, id, g);
  std::unique_lock lk(mu_);
  if (id == 0 || ip.empty() || g < 1 || g > 4) return utils::Error("ill-arguments");
  Halls& hs = group(static_cast<int>(g));
  auto it = hs.Map.find(id);
  if (it == hs.Map.end()) {
    log::SWarnf("hall(%v) is not for me to maintain", id);
    return {};
  }
  std::vector<std::string> left;
  if (it->second) {
    auto& ips = it->second->IPs;
    ips.erase(std::remove(ips.begin(), ips.end(), ip), ips.end());
    left = ips;
  }
  if (left.empty() && eraseID(hs.List, id)) hs.Map.erase(it);
  log::SInfof("hall(%v) is removed: %v, ips: %v", id, hs.List, left);
  return {};
}

void Directory::SetReconnectIP(const std::string& /*key*/, const std::string& ip) {
  std::unique_lock lk(mu_);
  if (std::find(reconnectIPs_.begin(), reconnectIPs_.end(), ip) != reconnectIPs_.end()) return;
  reconnectIPs_.push_back(ip);
  log::SInfof("set reconnect ip: %v", reconnectIPs_);
}

utils::Error Directory::Fetch(uint32_t id, const Getter& get) {
  std::string url;
  {
    std::shared_lock lk(mu_);
    if (opts_.deployType == 1) return {};
    url = utils::FillTemplate(opts_.ipGroupURL, id);
  }
  auto body = get(url);
  if (!body) return body.error();
  return MergeIPGroups(*body);
}

utils::Error Directory::MergeIPGroups(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return utils::Error("invalid json in ip group answer");
  if (!doc.is_object()) return utils::Error("ip group answer is not a json object");

  std::unique_lock lk(mu_);
  for (auto& [name, value] : doc.items()) {
    if (value.is_string()) {
      reconnectIPs_.push_back(value.get<std::string>());
      continue;
    }
    if (!value.is_object()) continue;
    int g = 0;
    if (name == "ipSafeMode") {
      g = GroupTypeSaveMode;
    } else if (name == "ipBlackGroup") {
      g = GroupTypeBlack;
    } else if (name == "ipWhiteGroup") {
      g = GroupTypeWhite;
    } else if (name == "ipUnkownGroup") {
      g = GroupTypeUnknown;
    } else {
      continue;
    }
    Halls& hs = group(g);
    for (auto& [key, addrs] : value.items()) {
      if (!addrs.is_array()) continue;
      auto h = std::make_shared<Hall>();
      for (auto& a : addrs) {
        if (a.is_string()) h->IPs.push_back(a.get<std::string>());
      }
      if (h->IPs.empty()) continue;
      uint32_t hid = AtoUi(key);
      hs.Map[hid] = std::move(h);
      // A locked hall stays out of the list whatever adds addresses meanwhile.
      if (joined(hid) && !locked(hid)) insertSorted(hs.List, hid);
    }
  }
  return {};
}

Snapshot Directory::Copy() const {
  std::shared_lock lk(mu_);
  Snapshot s;
  for (const auto& [id, h] : hallList_) s.hallList.emplace(id, *h);
  s.hallLocked = hallLocked_;
  for (size_t i = 0; i < groups_.size(); ++i) {
    s.groups[i].List = groups_[i].List;
    for (const auto& [id, h] : groups_[i].Map) {
      s.groups[i].Map.emplace(id, h ? std::make_shared<Hall>(*h) : nullptr);
    }
  }
  s.reconnectIPs = reconnectIPs_;
  return s;
}

Directory& Default() {
  static Directory d;
  return d;
}

void Init(Options opts) {
  Default().Init(std::move(opts));
}
void SetTestUserCheck(std::function<bool(uint32_t)> f) {
  Default().SetTestUserCheck(std::move(f));
}
void JoinIn(uint32_t id, const std::string& ip, uint16_t port) {
  Default().JoinIn(id, ip, port);
}
void Leave(uint32_t id) {
  Default().Leave(id);
}
void Lock(uint32_t id) {
  Default().Lock(id);
}
void Unlock(uint32_t id) {
  Default().Unlock(id);
}
utils::Error AddIP(const std::string& ip, uint32_t id, int64_t group) {
  return Default().AddIP(ip, id, group);
}
utils::Error RemoveIP(const std::string& ip, uint32_t id, int64_t group) {
  return Default().RemoveIP(ip, id, group);
}
void SetReconnectIP(const std::string& key, const std::string& ip) {
  Default().SetReconnectIP(key, ip);
}
DispatchResult Dispatch(const pactline::UUID& guid, uint32_t userID, uint32_t svrID, int64_t weight,
                        uint32_t hashVal, bool isWebsocket) {
  return Default().Dispatch(guid, userID, svrID, weight, hashVal, isWebsocket);
}

}  // namespace brisend::hall
