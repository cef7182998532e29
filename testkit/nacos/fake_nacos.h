// A fake Nacos naming server for tests, on Beast, serving the open-API endpoints our
// naming client uses:
//   GET    /nacos/v1/ns/instance/list  (serviceName, namespaceId, healthyOnly)
//   POST   /nacos/v1/ns/instance       register (form: serviceName, ip, port, enabled, healthy)
//   DELETE /nacos/v1/ns/instance       deregister (query: serviceName, ip, port)
// Instance lists, health and enabled flags are set from the test; the answer can be made
// unreadable (bad JSON, wrong types, HTTP 500) to check that clients keep their last good
// list. Listens on 127.0.0.1 with a system-chosen port; runs its own I/O thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testkit {

struct FakeInstance {
  std::string ip = "127.0.0.1";
  uint16_t port = 0;
  bool healthy = true;
  bool enabled = true;
  int valid = -1;  // -1: same as healthy (as the server reports it)
};

class FakeNacos {
 public:
  enum class Fault { None, Http500, BadJson, WrongTypes, RefuseRegister };

  FakeNacos();
  ~FakeNacos();
  FakeNacos(const FakeNacos&) = delete;
  FakeNacos& operator=(const FakeNacos&) = delete;

  uint16_t Port() const { return port_; }

  void SetInstances(const std::string& ns, const std::string& service,
                    std::vector<FakeInstance> list);
  void SetFault(Fault f);
  // Instance lists served (all namespaces), in order of registration.
  std::vector<FakeInstance> Instances(const std::string& ns, const std::string& service);
  // Number of list requests answered so far.
  int ListRequests();
  // The last list query's parameters.
  std::map<std::string, std::string> LastListQuery();
  bool WaitFor(const std::function<bool()>& pred);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace testkit
