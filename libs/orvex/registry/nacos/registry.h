// The Registry backed by a Nacos naming service: a service's list is looked up once
// (healthy instances), then kept current by subscription; pinned addresses come from a
// 256-entry cache and never ask the server. Lists handed out are copies. Any thread.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/asio_impl/event.h"
#include "libs/orvex/registry.h"
#include "libs/orvex/registry/nacos/naming_client.h"

namespace orvex::nacos {

// Least-recently-used map of ServiceInfo by key. Any thread.
class LRU {
 public:
  explicit LRU(std::size_t cap) : cap_(cap) {}
  std::optional<ServiceInfo> Get(const std::string& key);
  void Add(const std::string& key, ServiceInfo v);
  std::size_t Len();

 private:
  std::mutex mu_;
  std::size_t cap_;
  std::list<std::pair<std::string, ServiceInfo>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, ServiceInfo>>::iterator> idx_;
};

// Changes between two lists: at most a join, then a leave.
std::vector<ServiceChanged> servicesDiffSet(const std::vector<ServiceInfo>& oldList,
                                            const std::vector<ServiceInfo>& newList);
// host:port -> host and port; port 0 when malformed.
void parseAddr(const std::string& addr, std::string& host, uint64_t& port);

class Registry : public orvex::Registry, public std::enable_shared_from_this<Registry> {
 public:
  Registry(boost::asio::any_io_executor ex, std::shared_ptr<NamingClient> client);
  ~Registry() override;

  boost::asio::awaitable<utils::Error> Deregister(ServiceInfo s) override;
  std::optional<ServiceInfo> GetService(const std::string& name, const std::string& addr) override;
  boost::asio::awaitable<std::vector<ServiceInfo>> GetServices(std::string name) override;
  void OnChange(ChangeCallback cb) override;
  void Range(const std::function<bool(const ServiceInfo&)>& visit) override;
  boost::asio::awaitable<utils::Error> Register(ServiceInfo s) override;
  void Stop() override;

 private:
  struct Entry {
    explicit Entry(const boost::asio::any_io_executor& ex) : ready(ex) {}
    asiox::Event ready;
    std::vector<ServiceInfo> list;
  };
  boost::asio::awaitable<utils::Result<std::vector<ServiceInfo>>> fetch(const std::string& name);
  void subscribe(const std::string& name);
  void onSubscribe(const std::string& name, const std::vector<Instance>& hosts);
  std::vector<ServiceInfo> build(const std::string& name, const std::vector<Instance>& hosts);
  std::shared_ptr<Entry> ReadyEntry(std::vector<ServiceInfo> list);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<NamingClient> client_;
  std::string cluster_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> nameCache_;
  LRU addrCache_{256};
  std::vector<SubscribeParam> subscribeParams_;
  ChangeCallback onChange_;
};

// Makes the naming client from the two configurations and the registry over it.
utils::Result<std::shared_ptr<Registry>> NewRegistry(boost::asio::any_io_executor ex,
                                                     ClientConfig cc, std::vector<ServerConfig> sc);
// Time-out 10000 ms, listen interval 30000 ms, the namespace, one server at
// serviceAddr:serverPort under "/nacos".
utils::Result<std::shared_ptr<Registry>> NewRegistryWithDefaultConfig(
    boost::asio::any_io_executor ex, std::string nameSpaceID, std::string serviceAddr,
    uint64_t serverPort);

}  // namespace orvex::nacos
