// Nacos naming client over the HTTP open API.
#include "libs/orvex/registry/nacos/naming_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "libs/asio_impl/event.h"
#include "libs/orvex/logger.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace boost::asio::experimental::awaitable_operators;

namespace orvex::nacos {
namespace {

// Talks to a Nacos server over HTTP: public calls build an escaped query or form, request() sends
// it on a connection of its own, and the answer becomes a list of instances or a bool.
// SelectInstances and the background polls share list() and ParseInstanceList. Subscribe starts
// one coroutine per subscription, which holds the client only weakly, polls on a timer and calls
// back when the list has changed. The mutex covers the subscriptions and the server rotation and
// is not held across a wait.
constexpr std::size_t kMaxBody = 4u << 20;

// {"a", "b"} becomes "a,b"; an empty list gives an empty string.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// False means the field is present with the wrong type. An absent or null field counts as success
// and leaves out untouched, so callers can chain these calls with &&.
template <class T>
bool Field(const nlohmann::json& o, const char* k, T& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;  // absent: left at its default
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // Whole numbers from zero up pass in either of the library's integer forms; -1 and 80.0 are
    // refused.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
      return false;
    out = it->get<uint64_t>();
  } else {
    if (!it->is_number()) return false;
    out = it->get<double>();
  }
  return true;
}

}  // namespace

// Percent-encodes each byte outside letters, digits and - _ . ~, so "a@b" becomes "a%40b" and a
// space becomes %20, not a plus sign.
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: a negative char is not valid input for isalnum and would give a
  // negative index into hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// All or nothing: one bad host fails the whole list, so callers never work with part of an answer.
// An empty hosts array is a success with no instances.
utils::Result<std::vector<Instance>> ParseInstanceList(std::string_view body) {
  // The false argument turns parse exceptions off; bad input comes back as a discarded value
  // instead.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return utils::Error("failed to decode instance list: not a JSON object");
  auto hosts = j.find("hosts");
  if (hosts == j.end() || !hosts->is_array())
    return utils::Error("failed to decode instance list: no hosts");
  std::vector<Instance> out;
  for (const auto& h : *hosts) {
    if (!h.is_object()) return utils::Error("failed to decode instance list: bad host");
    Instance in;
    bool ok = Field(h, "instanceId", in.InstanceId) && Field(h, "ip", in.Ip) &&
              Field(h, "port", in.Port) && Field(h, "weight", in.Weight) &&
              Field(h, "healthy", in.Healthy) && Field(h, "enabled", in.Enable) &&
              Field(h, "valid", in.Valid) && Field(h, "ephemeral", in.Ephemeral) &&
              Field(h, "clusterName", in.ClusterName) && Field(h, "serviceName", in.ServiceName);
    if (ok) {
      auto md = h.find("metadata");
      if (md != h.end() && !md->is_null()) {
        if (!md->is_object()) ok = false;
        // ok is tested before each step, so metadata that is not an object ends the loop before
        // its first round.
        for (auto it = md->begin(); ok && it != md->end(); ++it) {
          if (!it->is_string()) {
            ok = false;
          } else {
            in.Metadata[it.key()] = it->get<std::string>();
          }
        }
      }
    }
    // Field accepts any unsigned value, so the port range is checked here: 65535 passes, 65536
    // fails the list.
    if (!ok || in.Port > 65535)
      return utils::Error("failed to decode instance list: bad host field");
    out.push_back(std::move(in));
  }
  return out;
}

// State of one subscription, shared by subs_ and its coroutine so that either may let go first.
// Only poll touches last and haveLast, and the coroutine awaits one poll before it starts another,
// so they need no lock. haveLast separates "nothing reported yet" from "an empty list was
// reported".
struct NamingClient::Sub {
  explicit Sub(const asio::any_io_executor& ex) : stop(ex) {}
  SubscribeParam p;
  asiox::Event stop;
  bool haveLast = false;
  std::vector<Instance> last;
};

// Checks the configuration and creates the client as a shared_ptr, which Subscribe depends on:
// without a shared owner weak_from_this is empty and the polling coroutine ends at once.
utils::Result<std::shared_ptr<NamingClient>> NamingClient::New(asio::any_io_executor ex,
                                                               ClientConfig cc,
                                                               std::vector<ServerConfig> sc) {
  if (sc.empty()) return utils::Error("server configs not found in properties");
  for (const auto& s : sc)
    if (s.IpAddr.empty() || s.Port == 0 || s.Port > 65535)
      return utils::Error("invalid nacos server config");
  // Zero means unset. Taken literally, a zero interval would poll without a pause and a zero
  // timeout would expire at once.
  if (cc.ListenInterval == 0) cc.ListenInterval = 30000;
  if (cc.TimeoutMs == 0) cc.TimeoutMs = 10000;
  return std::make_shared<NamingClient>(std::move(ex), std::move(cc), std::move(sc));
}

NamingClient::NamingClient(asio::any_io_executor ex, ClientConfig cc, std::vector<ServerConfig> sc)
    : ex_(std::move(ex)), cc_(std::move(cc)), sc_(std::move(sc)) {}

NamingClient::~NamingClient() {
  Close();
}

// Only signals the coroutines and does not wait for them. Calling it again is harmless because the
// list is then empty, which is what happens when the destructor follows an explicit Close.
void NamingClient::Close() {
  std::lock_guard lk(mu_);
  for (auto& s : subs_) s->stop.Set();
  subs_.clear();
}

// Takes its strings by value, so the coroutine owns them across its waits. Network failures and
// any status other than 200 come back as errors; there is no second attempt on another server.
asio::awaitable<utils::Result<std::string>> NamingClient::request(std::string method,
                                                                  std::string target,
                                                                  std::string body) {
  ServerConfig s;
  {
    std::lock_guard lk(mu_);
    // Successive requests move through the servers: with three of them, counter value 4 picks
    // index 1. The entry is copied so that the lock can be released before the first wait.
    s = sc_[next_server_++ % sc_.size()];
  }
  auto ex = co_await asio::this_coro::executor;
  std::string path = s.ContextPath + target;
  asio::ip::tcp::resolver res(ex);
  beast::tcp_stream stream(ex);
  // Connect, write and read share this one deadline. The clock starts here, so time spent
  // resolving the name uses up part of it.
  stream.expires_after(std::chrono::milliseconds(cc_.TimeoutMs));
  // as_tuple delivers the error code as a value, so failures here and below become returned errors
  // and not exceptions.
  auto [rec, eps] = co_await res.async_resolve(s.IpAddr, std::to_string(s.Port),
                                               asio::as_tuple(asio::use_awaitable));
  if (rec) co_return utils::Error("nacos request: " + rec.message());
  auto [cec, ep] = co_await stream.async_connect(eps, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return utils::Error("nacos request: " + cec.message());
  // Any method other than POST and DELETE is sent as GET. The 11 stands for HTTP/1.1.
  http::request<http::string_body> req(method == "POST"     ? http::verb::post
                                       : method == "DELETE" ? http::verb::delete_
                                                            : http::verb::get,
                                       path, 11);
  req.set(http::field::host, s.IpAddr + ":" + std::to_string(s.Port));
  req.set(http::field::connection, "close");
  if (!body.empty()) {
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.body() = std::move(body);
  }
  // Sets the content length from the body, so it has to follow the assignment above.
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return utils::Error("nacos request: " + wec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // An answer above 4 MiB makes the read fail, which limits the memory one reply can take.
  parser.body_limit(kMaxBody);
  auto [rdec, rn] =
      co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rdec) co_return utils::Error("nacos request: " + rdec.message());
  beast::error_code ignored;
  // The whole answer has been read by now, so an error from the shutdown changes nothing.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  auto& resp = parser.get();
  if (resp.result_int() != 200)
    co_return utils::Error("nacos server answered status " + std::to_string(resp.result_int()));
  co_return resp.body();
}

// Takes references although it is a coroutine, so callers must keep the arguments alive until it
// finishes. Both callers await it directly with values they hold.
asio::awaitable<utils::Result<std::vector<Instance>>> NamingClient::list(
    const std::string& service, const std::vector<std::string>& clusters, const std::string& group,
    bool healthyOnly) {
  std::string q = "/v1/ns/instance/list?serviceName=" + QueryEscape(service) +
                  "&namespaceId=" + QueryEscape(cc_.NamespaceId) +
                  "&clusters=" + QueryEscape(Join(clusters)) +
                  "&healthyOnly=" + (healthyOnly ? "true" : "false");
  // An empty group is left out of the query, not sent as an empty value.
  if (!group.empty()) q += "&groupName=" + QueryEscape(group);
  auto body = co_await request("GET", q, "");
  if (!body) co_return body.error();
  co_return ParseInstanceList(body.value());
}

// Filters by health again on this side, so the result does not depend on the server honouring
// healthyOnly. No match is an error here, never an empty list; poll, in contrast, handles empty
// lists itself.
asio::awaitable<utils::Result<std::vector<Instance>>> NamingClient::SelectInstances(
    SelectInstancesParam p) {
  auto r = co_await list(p.ServiceName, p.Clusters, p.GroupName, p.HealthyOnly);
  if (!r) co_return r.error();
  std::vector<Instance> out;
  for (auto& in : r.value())
    if (!p.HealthyOnly || in.Healthy) out.push_back(std::move(in));
  if (out.empty()) co_return utils::Error(kErrInstanceListEmpty);
  co_return out;
}

// Sends the fields as a form body. An error means the request failed; false means the server
// answered 200 with something other than exactly "ok".
asio::awaitable<utils::Result<bool>> NamingClient::RegisterInstance(RegisterInstanceParam p) {
  std::string f =
      "serviceName=" + QueryEscape(p.ServiceName) + "&ip=" + QueryEscape(p.Ip) +
      "&port=" + std::to_string(p.Port) + "&namespaceId=" + QueryEscape(cc_.NamespaceId) +
      "&weight=" + std::to_string(p.Weight) + "&enabled=" + (p.Enable ? "true" : "false") +
      "&healthy=" + (p.Healthy ? "true" : "false") +
      "&ephemeral=" + (p.Ephemeral ? "true" : "false") +
      "&clusterName=" + QueryEscape(p.ClusterName);
  if (!p.GroupName.empty()) f += "&groupName=" + QueryEscape(p.GroupName);
  auto body = co_await request("POST", "/v1/ns/instance", f);
  if (!body) co_return body.error();
  co_return body.value() == "ok";
}

// Reports its outcome as RegisterInstance does, but the fields travel in the query and the body
// stays empty, so request sets no content type.
asio::awaitable<utils::Result<bool>> NamingClient::DeregisterInstance(DeregisterInstanceParam p) {
  std::string q =
      "/v1/ns/instance?serviceName=" + QueryEscape(p.ServiceName) + "&ip=" + QueryEscape(p.Ip) +
      "&port=" + std::to_string(p.Port) + "&namespaceId=" + QueryEscape(cc_.NamespaceId) +
      "&clusterName=" + QueryEscape(p.Cluster) + "&ephemeral=" + (p.Ephemeral ? "true" : "false");
  if (!p.GroupName.empty()) q += "&groupName=" + QueryEscape(p.GroupName);
  auto body = co_await request("DELETE", q, "");
  if (!body) co_return body.error();
  co_return body.value() == "ok";
}

// Returns at once; the first poll comes after one full interval, so a caller that needs the
// present list must fetch it separately.
utils::Error NamingClient::Subscribe(SubscribeParam p) {
  if (p.ServiceName.empty()) return utils::Error("subscribe: empty service name");
  auto s = std::make_shared<Sub>(ex_);
  s->p = std::move(p);
  {
    std::lock_guard lk(mu_);
    subs_.push_back(s);
  }
  // A strong pointer in the coroutine would keep the client alive for as long as it polls, and the
  // destructor that stops it would not run.
  std::weak_ptr<NamingClient> w = weak_from_this();
  // On a strand: the refresh wait races its timer against the stop signal.
  asio::co_spawn(
      asio::make_strand(ex_),
      [w, s]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex);
        for (;;) {
          uint64_t interval = 30000;
          // This strong pointer ends with the if statement, so the client can be destroyed during
          // the wait below.
          if (auto c = w.lock())
            interval = c->cc_.ListenInterval;
          else
            co_return;
          t.expires_after(std::chrono::milliseconds(interval));
          auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || s->stop.Wait());
          // Index 1 means the stop signal won the race. IsSet also catches a stop that arrived
          // just as the timer fired.
          if (r.index() == 1 || s->stop.IsSet()) co_return;
          // Held until the round is over, so the client cannot disappear in the middle of poll.
          auto c = w.lock();
          if (!c) co_return;
          // An exception, for example from the subscriber's callback, costs one round; the loop
          // goes on with the next interval.
          try {
            co_await c->poll(s);
          } catch (const std::exception& e) {
            LogErrorf("orvex.registry.nacos: poll of {} failed: {}", s->p.ServiceName, e.what());
          }
        }
      },
      TaskFaultLogger{"orvex.registry.nacos.poll"});
  return {};
}

// Asks for unhealthy instances too, so subscribers see health changes and must filter for
// themselves.
asio::awaitable<void> NamingClient::poll(std::shared_ptr<Sub> s) {
  auto r = co_await list(s->p.ServiceName, s->p.Clusters, s->p.GroupName, false);
  // The stop flag is read again because the subscription may have ended during the request.
  if (!r || s->stop.IsSet()) co_return;  // unreadable answer: keep the last good list
  auto& list = r.value();
  if (list.empty() && !cc_.UpdateCacheWhenEmpty) co_return;
  // The comparison includes order, so the same instances in another order count as a change.
  if (s->haveLast && list == s->last) co_return;
  s->haveLast = true;
  // Stored before the callback runs, so a callback that throws does not get the same list again
  // next round.
  s->last = list;
  if (s->p.SubscribeCallback) s->p.SubscribeCallback(list, utils::Error());
}

// Matches on service, group and clusters in the same order. The callback is not compared, so every
// subscription with these three values is removed.
utils::Error NamingClient::Unsubscribe(const SubscribeParam& p) {
  std::lock_guard lk(mu_);
  bool found = false;
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->p.ServiceName == p.ServiceName && (*it)->p.Clusters == p.Clusters &&
        (*it)->p.GroupName == p.GroupName) {
      (*it)->stop.Set();
      it = subs_.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  if (!found) return utils::Error("unsubscribe: service " + p.ServiceName + " is not subscribed");
  return {};
}

}  // namespace orvex::nacos
