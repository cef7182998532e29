// A small Nacos naming-service client over its HTTP open API (v1):
//   GET    {ctx}/v1/ns/instance/list   select instances (healthyOnly), and the poll that
//                                       drives subscriptions
//   POST   {ctx}/v1/ns/instance         register an instance
//   DELETE {ctx}/v1/ns/instance         deregister an instance
// Subscriptions poll the list every listen interval and call back when it changed; an
// answer that cannot be read is skipped, so subscribers keep the last good list.
// Coroutines on the executor given at construction; no thread waits on the server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/utils/error.h"

namespace orvex::nacos {

struct ClientConfig {
  uint64_t TimeoutMs = 10000;
  uint64_t ListenInterval = 30000;  // ms between subscription polls
  std::string NamespaceId;
  int UpdateThreadNum = 20;  // kept for configuration parity; polls are coroutines
  bool NotLoadCacheAtStart = true;
  bool UpdateCacheWhenEmpty = true;
};

struct ServerConfig {
  std::string IpAddr;
  std::string ContextPath = "/nacos";
  uint64_t Port = 8848;
};

struct Instance {
  std::string InstanceId;
  std::string Ip;
  uint64_t Port = 0;
  double Weight = 0;
  bool Healthy = false;
  bool Enable = false;
  bool Valid = false;
  bool Ephemeral = false;
  std::string ClusterName;
  std::string ServiceName;
  std::map<std::string, std::string> Metadata;
  friend bool operator==(const Instance&, const Instance&) = default;
};

struct SelectInstancesParam {
  std::vector<std::string> Clusters;
  std::string ServiceName;
  std::string GroupName;
  bool HealthyOnly = true;
};

using SubscribeCallbackFunc =
    std::function<void(const std::vector<Instance>&, const utils::Error&)>;
struct SubscribeParam {
  std::string ServiceName;
  std::vector<std::string> Clusters;
  std::string GroupName;
  SubscribeCallbackFunc SubscribeCallback;
};

struct RegisterInstanceParam {
  std::string Ip;
  uint64_t Port = 0;
  std::string Tenant;
  double Weight = 10;
  bool Enable = true;
  bool Healthy = true;
  std::map<std::string, std::string> Metadata;
  std::string ClusterName;
  std::string ServiceName;
  std::string GroupName;
  bool Ephemeral = true;
};

struct DeregisterInstanceParam {
  std::string Ip;
  uint64_t Port = 0;
  std::string Tenant;
  std::string Cluster;
  std::string ServiceName;
  std::string GroupName;
  bool Ephemeral = true;
};

inline constexpr const char* kErrInstanceListEmpty = "instance list is empty!";

// Reads an instance-list answer ({"hosts":[...]}). Wrong JSON types fail.
utils::Result<std::vector<Instance>> ParseInstanceList(std::string_view body);
// Percent-encoding for query and form values.
std::string QueryEscape(std::string_view s);

class NamingClient : public std::enable_shared_from_this<NamingClient> {
 public:
  static utils::Result<std::shared_ptr<NamingClient>> New(boost::asio::any_io_executor ex,
                                                          ClientConfig cc,
                                                          std::vector<ServerConfig> sc);
  NamingClient(boost::asio::any_io_executor ex, ClientConfig cc, std::vector<ServerConfig> sc);
  ~NamingClient();

  // Healthy instances; "instance list is empty!" when there are none.
  boost::asio::awaitable<utils::Result<std::vector<Instance>>> SelectInstances(
      SelectInstancesParam p);
  boost::asio::awaitable<utils::Result<bool>> RegisterInstance(RegisterInstanceParam p);
  boost::asio::awaitable<utils::Result<bool>> DeregisterInstance(DeregisterInstanceParam p);
  // Starts polling the service; the callback runs on the client's executor.
  utils::Error Subscribe(SubscribeParam p);
  utils::Error Unsubscribe(const SubscribeParam& p);
  // Stops every poll.
  void Close();

 private:
  struct Sub;
  boost::asio::awaitable<utils::Result<std::vector<Instance>>> list(
      const std::string& service, const std::vector<std::string>& clusters,
      const std::string& group, bool healthyOnly);
  boost::asio::awaitable<utils::Result<std::string>> request(std::string method, std::string target,
                                                             std::string body);
  boost::asio::awaitable<void> poll(std::shared_ptr<Sub> s);

  boost::asio::any_io_executor ex_;
  ClientConfig cc_;
  std::vector<ServerConfig> sc_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Sub>> subs_;
  std::size_t next_server_ = 0;
};

}  // namespace orvex::nacos
