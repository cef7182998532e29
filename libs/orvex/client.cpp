// The RPC client.
#include "libs/orvex/client.h"

#include <fmt/format.h>

namespace asio = boost::asio;

namespace orvex {

// Each Client copies this list when it is constructed, so a filter added later affects only
// clients made afterwards. There is no lock here, so finish adding before other threads use it.
std::vector<std::shared_ptr<ClientFilter>>& GlobalClientFilters() {
  static std::vector<std::shared_ptr<ClientFilter>> v;
  return v;
}

Client::Client(asio::any_io_executor ex, const std::vector<Option>& opts)
    : ex_(std::move(ex)),
      option_(NewOptions(opts)),
      clients_([](const std::shared_ptr<filterClient>& fc) { return fc && !fc->bc->IsClosed(); }),
      filters_(GlobalClientFilters()) {}

Client::~Client() {
  for (auto& fc : clients_.Values())
    if (fc && fc->bc) fc->bc->Close();
}

std::unique_ptr<Client> NewClient(asio::any_io_executor ex, const std::vector<Option>& opts) {
  return std::make_unique<Client>(std::move(ex), opts);
}

// Picks an instance, gets its connection, then calls through the filter chain. An error from
// either of the first two steps returns before anything is sent.
asio::awaitable<orvex::Error> Client::Call(Context ctx, std::string serviceMethod, Arg arg,
                                           Reply reply) {
  auto s = co_await selectClient(ctx, serviceMethod);
  if (!s) co_return s.error();
  auto fc = co_await getClient(s.value());
  if (!fc) co_return fc.error();
  auto f = fc.value();
  orvex::Error err = co_await f->callHandle(std::move(ctx), std::move(serviceMethod), arg, reply);
  // Only a system-level error drops the connection; after other errors it stays available for
  // later calls.
  if (err.IsSystemLevel()) removeClient(s.value().Key, f);
  co_return err;
}

asio::awaitable<utils::Result<ServiceInfo>> Client::selectClient(const Context& ctx,
                                                                 const std::string& sm) {
  // Splits at the last dot, so "a.b.Get" asks for service "a.b". The balancer still receives the
  // full name.
  auto dot = sm.rfind('.');
  if (dot == std::string::npos) co_return utils::Error(kErrIllFormed + sm);
  std::string service = sm.substr(0, dot);
  // An address in the context bypasses the balancer, and an unknown address is an error, not a
  // reason to choose another instance. A value that is not a std::string is ignored and normal
  // balancing follows.
  if (auto* v = ctx.Value(ContextKeyServiceAddr)) {
    if (auto* addr = std::any_cast<std::string>(v)) {
      auto s = option_.registry->GetService(service, *addr);
      if (!s) co_return utils::Error(fmt::format("service node not found: {}@{}", service, *addr));
      co_return *s;
    }
  }
  auto list = co_await option_.registry->GetServices(service);
  co_return option_.balancer->Next(ctx, list, sm);
}

asio::awaitable<utils::Result<std::shared_ptr<filterClient>>> Client::getClient(
    const ServiceInfo& s) {
  auto addr = s.Addr;
  auto maker = [this, addr]() -> asio::awaitable<utils::Result<std::shared_ptr<filterClient>>> {
    auto bc = co_await rpcClient::New(ex_, "tcp", addr, option_);
    if (!bc) co_return utils::Error(std::string(kErrCreateFilterClient) + ": " + bc.error().Text());
    auto fc = std::make_shared<filterClient>();
    fc->bc = bc.value();
    // The handlers hold the connection weakly, so a copied handler does not keep it alive. Once it
    // is gone they report that it is closed.
    std::weak_ptr<rpcClient> w = fc->bc;
    GoFunc go = [w](Context c, std::string sm, Arg a, Reply r,
                    std::shared_ptr<DoneQueue> d) -> asio::awaitable<std::shared_ptr<orvex::Call>> {
      auto b = w.lock();
      if (!b) {
        auto call = std::make_shared<orvex::Call>();
        call->Error = utils::Error(kErrConnIsClosed);
        co_return call;
      }
      co_return co_await b->Go(std::move(c), std::move(sm), a, r, std::move(d));
    };
    CallFunc call = [w](Context c, std::string sm, Arg a,
                        Reply r) -> asio::awaitable<orvex::Error> {
      // The locked pointer keeps the connection object alive until the awaited call ends.
      auto b = w.lock();
      if (!b) co_return utils::Error(kErrConnIsClosed);
      co_return co_await b->Call(std::move(c), std::move(sm), a, r);
    };
    // Wrapping starts with the last filter, so the first one ends up outermost: with A and B, a
    // call passes A, then B, then the connection.
    for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
      go = (*it)->FilterGo(std::move(go));
      call = (*it)->FilterCall(std::move(call));
    }
    fc->goHandle = std::move(go);
    fc->callHandle = std::move(call);
    co_return fc;
  };
  // Connections are stored under Key, not the address, and Call removes them by the same Key.
  co_return co_await clients_.Get(s.Key, maker);
}

// The caller's shared pointer keeps fc alive after the entry is deleted, so Close still has an
// object to work on.
void Client::removeClient(const std::string& key, const std::shared_ptr<filterClient>& fc) {
  clients_.Delete(key);
  fc->bc->Close();
}

}  // namespace orvex
