// The in-memory registry.
#include "libs/orvex/registry.h"

#include <mutex>

namespace orvex {

// Keeps service instances in two maps that are changed together under mu_: services_ lists them by
// name, servicesAddr_ finds one by address. Adding and deleting report to the change callback
// while the write lock is held; replacing the whole table and stopping do not. Look-ups take the
// shared lock and return copies.
std::string ToString(ServiceChangedType t) {
  switch (t) {
    case ServiceJoin:
      return "JOIN";
    case ServiceLeave:
      return "LEAVE";
  }
  return std::to_string(static_cast<unsigned>(t));
}

ServiceChanged NewServiceChanged(ServiceChangedType t, std::string key,
                                 std::vector<ServiceInfo> value) {
  return ServiceChanged{t, ServiceInfoChanged{std::move(key), std::move(value)}};
}

DefaultRegistry::DefaultRegistry(const std::vector<ServiceInfo>& init) {
  for (const auto& s : init) addService(s.Key, s.Name, s.Addr, s.Meta);
}

void DefaultRegistry::addService(std::string key, const std::string& name, const std::string& addr,
                                 std::map<std::string, std::string> meta) {
  if (name.empty() || addr.empty()) return;
  if (key.empty()) key = name + "@" + addr;
  ServiceInfo s{std::move(key), name, addr, std::move(meta)};
  services_[name].push_back(s);
  // A later instance at the same address takes over this entry.
  servicesAddr_[addr] = s;
  if (onChange_) {
    std::vector<ServiceChanged> ch{NewServiceChanged(ServiceJoin, name, {s})};
    onChange_(ch);
  }
}

void DefaultRegistry::AddService(const std::string& name, const std::string& addr,
                                 std::map<std::string, std::string> meta) {
  std::unique_lock lk(mu_);
  addService({}, name, addr, std::move(meta));
}

// An unknown name still reports a leave, with an empty list.
void DefaultRegistry::DelServices(const std::string& name) {
  std::unique_lock lk(mu_);
  std::vector<ServiceInfo> removed;
  auto it = services_.find(name);
  if (it != services_.end()) {
    removed = std::move(it->second);
    services_.erase(it);
    // Must come before the list is moved into the report below.
    for (const auto& s : removed) servicesAddr_.erase(s.Addr);
  }
  if (onChange_) {
    std::vector<ServiceChanged> ch{NewServiceChanged(ServiceLeave, name, std::move(removed))};
    onChange_(ch);
  }
}

// Takes the entries as they are: keys are not derived, and empty names or addresses are not
// filtered out.
void DefaultRegistry::SetServices(std::map<std::string, std::vector<ServiceInfo>> m) {
  std::unique_lock lk(mu_);
  services_ = std::move(m);
  servicesAddr_.clear();
  for (const auto& [name, list] : services_)
    for (const auto& s : list) servicesAddr_[s.Addr] = s;
}

// Neither this nor Register touches the table; both succeed at once.
boost::asio::awaitable<utils::Error> DefaultRegistry::Deregister(ServiceInfo) {
  co_return utils::Error();
}
boost::asio::awaitable<utils::Error> DefaultRegistry::Register(ServiceInfo) {
  co_return utils::Error();
}

// The name plays no part; the address alone decides.
std::optional<ServiceInfo> DefaultRegistry::GetService(const std::string&,
                                                       const std::string& addr) {
  std::shared_lock lk(mu_);
  auto it = servicesAddr_.find(addr);
  if (it == servicesAddr_.end()) return std::nullopt;
  return it->second;
}

std::vector<ServiceInfo> DefaultRegistry::Services(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = services_.find(name);
  return it == services_.end() ? std::vector<ServiceInfo>{} : it->second;
}

boost::asio::awaitable<std::vector<ServiceInfo>> DefaultRegistry::GetServices(std::string name) {
  co_return Services(name);
}

// Instances added earlier, such as those from the constructor, are not reported afterwards.
void DefaultRegistry::OnChange(ChangeCallback cb) {
  std::unique_lock lk(mu_);
  onChange_ = std::move(cb);
}

// Visits in name order and stops at the first false. The shared lock is held during each visit, so
// visit must not call a method that changes this registry.
void DefaultRegistry::Range(const std::function<bool(const ServiceInfo&)>& visit) {
  std::shared_lock lk(mu_);
  for (const auto& [name, list] : services_)
    for (const auto& s : list)
      if (!visit(s)) return;
}

// The callback stays set, so later additions are still reported.
void DefaultRegistry::Stop() {
  std::unique_lock lk(mu_);
  services_.clear();
  servicesAddr_.clear();
}

}  // namespace orvex
