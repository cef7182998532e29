// Where the client learns the instances of a service: the Registry interface, change
// reports, and DefaultRegistry, a table in memory filled by its owner.
// Registries hand out copies of their lists, never their own storage.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/utils/error.h"

namespace orvex {

struct ServiceInfo {
  std::string Key;   // Name + "@" + Addr
  std::string Name;  // service name
  std::string Addr;  // host:port
  std::map<std::string, std::string> Meta;
  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

enum class ServiceChangedType : uint8_t { ServiceJoin = 0, ServiceLeave = 1 };
inline constexpr ServiceChangedType ServiceJoin = ServiceChangedType::ServiceJoin;
inline constexpr ServiceChangedType ServiceLeave = ServiceChangedType::ServiceLeave;
// "JOIN", "LEAVE", or the decimal number.
std::string ToString(ServiceChangedType t);

struct ServiceInfoChanged {
  std::string Key;  // the service name
  std::vector<ServiceInfo> Value;
};
struct ServiceChanged {
  ServiceChangedType Type = ServiceJoin;
  ServiceInfoChanged Changed;
};
ServiceChanged NewServiceChanged(ServiceChangedType t, std::string key,
                                 std::vector<ServiceInfo> value);

using ChangeCallback = std::function<void(const std::vector<ServiceChanged>&)>;

// Any thread. The change callback is set once before look-ups begin.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual boost::asio::awaitable<utils::Error> Deregister(ServiceInfo s) = 0;
  virtual std::optional<ServiceInfo> GetService(const std::string& name,
                                                const std::string& addr) = 0;
  virtual boost::asio::awaitable<std::vector<ServiceInfo>> GetServices(std::string name) = 0;
  virtual void OnChange(ChangeCallback cb) = 0;
  virtual void Range(const std::function<bool(const ServiceInfo&)>& visit) = 0;
  virtual boost::asio::awaitable<utils::Error> Register(ServiceInfo s) = 0;
  virtual void Stop() = 0;
};

// A table in memory. One reader-writer lock; the change callback runs under the write
// lock and must not call back into the same registry.
class DefaultRegistry : public Registry {
 public:
  DefaultRegistry() = default;
  explicit DefaultRegistry(const std::vector<ServiceInfo>& init);

  void AddService(const std::string& name, const std::string& addr,
                  std::map<std::string, std::string> meta = {});
  void DelServices(const std::string& name);
  void SetServices(std::map<std::string, std::vector<ServiceInfo>> m);

  boost::asio::awaitable<utils::Error> Deregister(ServiceInfo s) override;
  std::optional<ServiceInfo> GetService(const std::string& name, const std::string& addr) override;
  boost::asio::awaitable<std::vector<ServiceInfo>> GetServices(std::string name) override;
  // The list as it stands (a copy), without a coroutine.
  std::vector<ServiceInfo> Services(const std::string& name) const;
  void OnChange(ChangeCallback cb) override;
  void Range(const std::function<bool(const ServiceInfo&)>& visit) override;
  boost::asio::awaitable<utils::Error> Register(ServiceInfo s) override;
  void Stop() override;

 private:
  void addService(std::string key, const std::string& name, const std::string& addr,
                  std::map<std::string, std::string> meta);

  mutable std::shared_mutex mu_;
  ChangeCallback onChange_;
  std::map<std::string, ServiceInfo> servicesAddr_;
  std::map<std::string, std::vector<ServiceInfo>> services_;
};

}  // namespace orvex
