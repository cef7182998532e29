// The RPC client: calls by "service.method", the instance chosen from the registry (or
// pinned by ContextKeyServiceAddr), one shared connection per instance made on first use
// and dropped after a system-level error.
//
// Usage (from a coroutine; the one call of the login server):
//   orvex::Client& c = ...;                   // built once at start with WithRegistry(nacos)
//   namepb::Data req, rep;
//   req.App = app_name;
//   orvex::Context ctx;
//   ctx.WithTimeout(std::chrono::seconds(5));  // bounds the wait for the reply only
//   orvex::Error err = co_await c.Call(ctx, "quorbname.GetName", orvex::Arg(&req),
//   orvex::Reply(&rep)); if (err) ...; else use rep.Name;
// or simply: auto r = co_await namepb::GetName(c, app_name);  (libs/namepb/get_name.h)
// Call may be used from any number of coroutines at once; the request and reply records
// must stay alive until Call returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/orvex/connection.h"
#include "libs/orvex/context.h"
#include "libs/orvex/options.h"
#include "libs/orvex/util/singleflight.h"

namespace orvex {

inline constexpr const char* kErrServiceListEmpty = "service list is empty";
inline constexpr const char* kErrCreateFilterClient = "failed to create filter client";

using CallFunc =
    std::function<boost::asio::awaitable<orvex::Error>(Context, std::string, Arg, Reply)>;
using GoFunc = std::function<boost::asio::awaitable<std::shared_ptr<orvex::Call>>(
    Context, std::string, Arg, Reply, std::shared_ptr<DoneQueue>)>;

// Interceptor around a connection's Call and Go.
class ClientFilter {
 public:
  virtual ~ClientFilter() = default;
  virtual CallFunc FilterCall(CallFunc next) = 0;
  virtual GoFunc FilterGo(GoFunc next) = 0;
};
// The process-wide interceptor list, copied by each new Client. Fill it before clients exist.
std::vector<std::shared_ptr<ClientFilter>>& GlobalClientFilters();

struct filterClient {
  std::shared_ptr<rpcClient> bc;
  GoFunc goHandle;
  CallFunc callHandle;
};

class Client {
 public:
  // ex: where connections run (their strands are made from it).
  Client(boost::asio::any_io_executor ex, const std::vector<Option>& opts);
  // Closes the cached connections.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any coroutine, any thread.
  boost::asio::awaitable<orvex::Error> Call(Context ctx, std::string serviceMethod, Arg arg,
                                            Reply reply);

  const Options& GetOptions() const { return option_; }
  // Number of cached connections (tests and diagnostics).
  std::size_t Connections() const { return clients_.Size(); }

 private:
  boost::asio::awaitable<utils::Result<ServiceInfo>> selectClient(const Context& ctx,
                                                                  const std::string& sm);
  boost::asio::awaitable<utils::Result<std::shared_ptr<filterClient>>> getClient(
      const ServiceInfo& s);
  void removeClient(const std::string& key, const std::shared_ptr<filterClient>& fc);

  boost::asio::any_io_executor ex_;
  Options option_;
  singleflight::Group<std::shared_ptr<filterClient>> clients_;
  std::vector<std::shared_ptr<ClientFilter>> filters_;
};

std::unique_ptr<Client> NewClient(boost::asio::any_io_executor ex, const std::vector<Option>& opts);

}  // namespace orvex
