// Nacos-backed service registry.
#include "libs/orvex/registry/nacos/registry.h"

#include <fmt/format.h>

#include "libs/orvex/logger.h"

namespace asio = boost::asio;

namespace orvex::nacos {

// Keeps one list of services per name in memory and fills it through the Nacos client. GetServices
// answers from nameCache_ or runs fetch, which parks a pending entry, asks the server, publishes
// the list and then subscribes; after that onSubscribe swaps in each new list and reports the
// difference. build filters instances and also feeds addrCache_, the LRU behind GetService. mu_
// guards the map, the callback and the saved subscriptions, and it is released before a coroutine
// suspends and before client or user code runs.
std::optional<ServiceInfo> LRU::Get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = idx_.find(key);
  if (it == idx_.end()) return std::nullopt;
  // Relinks the node in place, so the iterators held in idx_ stay valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

// The front is the newest. With room for 2, adding a and b, reading a, then adding c drops b.
void LRU::Add(const std::string& key, ServiceInfo v) {
  std::lock_guard lk(mu_);
  auto it = idx_.find(key);
  if (it != idx_.end()) {
    it->second->second = std::move(v);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, std::move(v));
  idx_[key] = order_.begin();
  if (order_.size() > cap_) {
    // The index entry goes first because its key is read from the node that pop_back destroys.
    idx_.erase(order_.back().first);
    order_.pop_back();
  }
}

std::size_t LRU::Len() {
  std::lock_guard lk(mu_);
  return order_.size();
}

// Old keys are indexed and each match in newList removes one, so what remains has left. Going from
// {A,B} to {B,C} gives a join of C, then a leave of A; equal lists give an empty vector.
std::vector<ServiceChanged> servicesDiffSet(const std::vector<ServiceInfo>& oldList,
                                            const std::vector<ServiceInfo>& newList) {
  std::map<std::string, ServiceInfo> idx;
  for (const auto& s : oldList) idx[s.Key] = s;
  std::vector<ServiceInfo> joined, left;
  for (const auto& s : newList) {
    auto it = idx.find(s.Key);
    if (it != idx.end()) {
      idx.erase(it);
    } else {
      joined.push_back(s);
    }
  }
  for (auto& [k, s] : idx) left.push_back(s);
  std::vector<ServiceChanged> out;
  if (!joined.empty()) out.push_back(NewServiceChanged(ServiceJoin, joined[0].Name, joined));
  if (!left.empty()) out.push_back(NewServiceChanged(ServiceLeave, left[0].Name, left));
  return out;
}

void parseAddr(const std::string& addr, std::string& host, uint64_t& port) {
  host.clear();
  port = 0;
  auto c = addr.find(':');
  if (c == std::string::npos || addr.find(':', c + 1) != std::string::npos) return;
  host = addr.substr(0, c);
  std::string p = addr.substr(c + 1);
  // Nineteen digits stay below 2^64, so v cannot wrap. On this return and the one in the loop host
  // is already set, so callers must test port.
  if (p.empty() || p.size() > 19) return;
  uint64_t v = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  port = v;
}

Registry::Registry(asio::any_io_executor ex, std::shared_ptr<NamingClient> client)
    : ex_(std::move(ex)), client_(std::move(client)) {}

Registry::~Registry() {
  client_->Close();
}

utils::Result<std::shared_ptr<Registry>> NewRegistry(asio::any_io_executor ex, ClientConfig cc,
                                                     std::vector<ServerConfig> sc) {
  auto c = NamingClient::New(ex, std::move(cc), std::move(sc));
  if (!c) return c.error();
  return std::make_shared<Registry>(ex, c.value());
}

utils::Result<std::shared_ptr<Registry>> NewRegistryWithDefaultConfig(asio::any_io_executor ex,
                                                                      std::string ns,
                                                                      std::string addr,
                                                                      uint64_t port) {
  ClientConfig cc;
  cc.TimeoutMs = 10000;
  cc.ListenInterval = 30000;
  cc.NamespaceId = std::move(ns);
  cc.UpdateThreadNum = 20;
  cc.NotLoadCacheAtStart = true;
  cc.UpdateCacheWhenEmpty = true;
  ServerConfig s{std::move(addr), "/nacos", port};
  return NewRegistry(std::move(ex), cc, {s});
}

// Takes no lock itself, since fetch and onSubscribe call it while holding mu_, which is not
// recursive.
std::shared_ptr<Registry::Entry> Registry::ReadyEntry(std::vector<ServiceInfo> list) {
  auto e = std::make_shared<Entry>(ex_);
  e->list = std::move(list);
  e->ready.Set();
  return e;
}

std::vector<ServiceInfo> Registry::build(const std::string& name,
                                         const std::vector<Instance>& hosts) {
  std::vector<ServiceInfo> out;
  for (const auto& h : hosts) {
    // Healthy is not tested here; only disabled or invalid instances are dropped.
    if (!h.Enable || !h.Valid) continue;
    ServiceInfo s;
    s.Name = name;
    s.Addr = h.Ip + ":" + std::to_string(h.Port);
    s.Key = name + "@" + s.Addr;
    addrCache_.Add(s.Key, s);
    out.push_back(std::move(s));
  }
  return out;
}

asio::awaitable<std::vector<ServiceInfo>> Registry::GetServices(std::string name) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(mu_);
    auto it = nameCache_.find(name);
    if (it != nameCache_.end()) e = it->second;
  }
  if (e) {
    // The writer fills list before setting ready, so it can be read here without mu_.
    co_await e->ready.Wait();
    co_return e->list;  // a copy
  }
  auto r = co_await fetch(name);
  if (!r) {
    LogErrorf("orvex.registry.nacos: failed to select instances, service: {}, error: {}", name,
              r.error().Text());
    // Callers get the same empty list for a failure as for a service with no instances; only the
    // log tells them apart.
    co_return std::vector<ServiceInfo>{};
  }
  co_return r.value();
}

asio::awaitable<utils::Result<std::vector<ServiceInfo>>> Registry::fetch(const std::string& name) {
  auto mine = std::make_shared<Entry>(ex_);
  std::shared_ptr<Entry> other;
  {
    std::lock_guard lk(mu_);
    // The lock was dropped since GetServices looked, so emplace decides again: one caller inserts
    // its entry and asks the server, the others wait on that entry.
    auto [it, inserted] = nameCache_.emplace(name, mine);
    if (!inserted) other = it->second;
  }
  if (other) {
    co_await other->ready.Wait();
    co_return other->list;
  }
  SelectInstancesParam p;
  p.Clusters = {cluster_};
  p.ServiceName = name;
  p.HealthyOnly = true;
  // Keeps the registry alive while the request is suspended.
  auto self = shared_from_this();
  auto r = co_await client_->SelectInstances(p);
  // An empty service counts as success: its empty list is cached and subscribed to, so later
  // instances can appear.
  if (!r && r.error().Text() != kErrInstanceListEmpty) {
    {
      std::lock_guard lk(mu_);
      auto it = nameCache_.find(name);
      // Erased before the waiters wake, so that their next call starts a new lookup.
      if (it != nameCache_.end() && it->second == mine) nameCache_.erase(it);
    }
    mine->ready.Set();  // waiters see an empty list
    co_return utils::Error("failed to select instance: " + r.error().Text());
  }
  std::vector<ServiceInfo> list;
  if (r) list = build(name, r.value());
  {
    std::lock_guard lk(mu_);
    auto fresh = ReadyEntry(list);
    auto it = nameCache_.find(name);
    // A subscription answer may already have replaced the pending entry: keep the newer.
    if (it != nameCache_.end() && it->second == mine) it->second = fresh;
    // Waiters hold mine, not fresh, so it needs the list too, before ready is set.
    mine->list = list;
  }
  mine->ready.Set();
  // Comes after the entry is published, because onSubscribe reports changes only when it finds an
  // earlier entry.
  subscribe(name);
  co_return list;
}

void Registry::subscribe(const std::string& name) {
  SubscribeParam p;
  p.ServiceName = name;
  p.Clusters = {cluster_};
  // subscribeParams_ stores this callback inside the registry; a shared_ptr here would make the
  // registry own itself and never be destroyed.
  std::weak_ptr<Registry> w = weak_from_this();
  p.SubscribeCallback = [w, name](const std::vector<Instance>& hosts, const utils::Error&) {
    if (auto s = w.lock()) s->onSubscribe(name, hosts);
  };
  {
    std::lock_guard lk(mu_);
    subscribeParams_.push_back(p);
  }
  if (auto e = client_->Subscribe(p))
    LogErrorf("orvex.registry.nacos: failed to subscribe serivce {}: {}", name, e.Text());
}

void Registry::onSubscribe(const std::string& name, const std::vector<Instance>& hosts) {
  std::vector<ServiceInfo> list = hosts.empty() ? std::vector<ServiceInfo>{} : build(name, hosts);
  std::shared_ptr<Entry> old;
  ChangeCallback cb;
  {
    std::lock_guard lk(mu_);
    auto it = nameCache_.find(name);
    if (it != nameCache_.end()) old = it->second;
    cb = onChange_;
    // A new entry replaces the old one instead of editing it, as readers may be going through the
    // old list without the lock.
    nameCache_[name] = ReadyEntry(list);
  }
  // Runs without mu_, so the callback may call back into the registry. It can receive an empty
  // vector when the filtered lists are equal.
  if (cb && old) {
    std::vector<ServiceInfo> oldList = old->ready.IsSet() ? old->list : std::vector<ServiceInfo>{};
    cb(servicesDiffSet(oldList, list));
  }
}

// Always yields a value: an unknown address is accepted as given and cached, without a lookup.
std::optional<ServiceInfo> Registry::GetService(const std::string& name, const std::string& addr) {
  std::string key = name + "@" + addr;
  if (auto s = addrCache_.Get(key)) return s;
  ServiceInfo s{key, name, addr, {}};
  addrCache_.Add(key, s);
  return s;
}

void Registry::OnChange(ChangeCallback cb) {
  std::lock_guard lk(mu_);
  onChange_ = std::move(cb);
}

void Registry::Range(const std::function<bool(const ServiceInfo&)>& visit) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lk(mu_);
    // Shared pointers keep these lists alive if a subscription replaces them while visit runs
    // unlocked.
    for (auto& [n, e] : nameCache_) entries.push_back(e);
  }
  for (auto& e : entries) {
    if (!e->ready.IsSet()) continue;  // a first lookup still running has nothing to show yet
    for (const auto& s : e->list)
      if (!visit(s)) return;
  }
}

void Registry::Stop() {
  std::vector<SubscribeParam> params;
  {
    std::lock_guard lk(mu_);
    params = subscribeParams_;
  }
  for (const auto& p : params)
    if (auto e = client_->Unsubscribe(p))
      LogErrorf("orvex.registry.nacos: failed to unsubscribe serivce {}: {}", p.ServiceName,
                e.Text());
}

asio::awaitable<utils::Error> Registry::Register(ServiceInfo s) {
  std::string host;
  uint64_t port = 0;
  parseAddr(s.Addr, host, port);
  // parseAddr leaves 0 for a malformed address, and a literal port 0 is refused with them.
  if (port == 0) co_return utils::Error("invalid service addr: " + s.Addr);
  RegisterInstanceParam p;
  p.Ip = host;
  p.Port = port;
  p.Weight = 10;
  p.Enable = true;
  p.Healthy = true;
  p.ClusterName = cluster_;
  p.ServiceName = s.Name;
  p.Ephemeral = true;
  auto r = co_await client_->RegisterInstance(p);
  if (!r) co_return r.error();
  if (!r.value()) co_return utils::Error("failed to register service");
  co_return utils::Error();
}

asio::awaitable<utils::Error> Registry::Deregister(ServiceInfo s) {
  std::string host;
  uint64_t port = 0;
  parseAddr(s.Addr, host, port);
  if (port == 0) co_return utils::Error("invalid service addr: " + s.Addr);
  DeregisterInstanceParam p;
  p.Ip = host;
  p.Port = port;
  p.Cluster = cluster_;
  p.ServiceName = s.Name;
  p.Ephemeral = true;
  auto r = co_await client_->DeregisterInstance(p);
  if (!r) co_return r.error();
  if (!r.value()) co_return utils::Error("failed to deregister service");
  co_return utils::Error();
}

}  // namespace orvex::nacos
