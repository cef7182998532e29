// Fake Nacos naming server on Beast.
#include "testkit/nacos/fake_nacos.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace testkit {

struct FakeNacos::Impl : std::enable_shared_from_this<FakeNacos::Impl> {
  Impl() : acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  asio::io_context io;
  tcp::acceptor acc;
  std::thread t;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<FakeInstance>> lists;  // ns + "\n" + service
  Fault fault = Fault::None;
  int listRequests = 0;
  std::map<std::string, std::string> lastQuery;

  static std::string Unescape(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') {
        out.push_back(' ');
      } else if (v[i] == '%' && i + 2 < v.size() &&
                 std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  }
  // a=b&c=d with percent-decoding.
  static std::map<std::string, std::string> Params(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view kv = q.substr(0, amp);
      auto eq = kv.find('=');
      out[Unescape(kv.substr(0, eq))] =
          eq == std::string_view::npos ? "" : Unescape(kv.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
    return out;
  }

  std::pair<http::status, std::string> Handle(const http::request<http::string_body>& req) {
    std::string_view target = req.target();
    auto qm = target.find('?');
    std::string path(target.substr(0, qm));
    auto q = Params(qm == std::string_view::npos ? std::string_view() : target.substr(qm + 1));
    std::lock_guard lk(mu);
    if (path == "/nacos/v1/ns/instance/list" && req.method() == http::verb::get) {
      ++listRequests;
      lastQuery = q;
      cv.notify_all();
      if (fault == Fault::Http500) return {http::status::internal_server_error, "server error"};
      if (fault == Fault::BadJson) return {http::status::ok, "{\"hosts\":[{\"ip\":"};
      if (fault == Fault::WrongTypes)
        return {http::status::ok, R"({"hosts":[{"ip":"127.0.0.1","port":"x"}]})"};
      bool healthyOnly = q["healthyOnly"] == "true";
      nlohmann::json hosts = nlohmann::json::array();
      for (const auto& in : lists[q["namespaceId"] + "\n" + q["serviceName"]]) {
        if (healthyOnly && !in.healthy) continue;
        hosts.push_back({{"instanceId", in.ip + "#" + std::to_string(in.port)},
                         {"ip", in.ip},
                         {"port", in.port},
                         {"weight", 1.0},
                         {"healthy", in.healthy},
                         {"enabled", in.enabled},
                         {"valid", in.valid < 0 ? in.healthy : in.valid != 0},
                         {"ephemeral", true},
                         {"clusterName", "DEFAULT"},
                         {"serviceName", q["serviceName"]},
                         {"metadata", nlohmann::json::object()}});
      }
      nlohmann::json out = {
          {"name", q["serviceName"]}, {"clusters", q["clusters"]}, {"hosts", hosts}};
      return {http::status::ok, out.dump()};
    }
    if (path == "/nacos/v1/ns/instance" && req.method() == http::verb::post) {
      if (fault == Fault::RefuseRegister) return {http::status::ok, "no"};
      auto f = Params(req.body());
      FakeInstance in;
      in.ip = f["ip"];
      in.port = static_cast<uint16_t>(std::atoi(f["port"].c_str()));
      in.healthy = f["healthy"] != "false";
      in.enabled = f["enabled"] != "false";
      lists[f["namespaceId"] + "\n" + f["serviceName"]].push_back(in);
      cv.notify_all();
      return {http::status::ok, "ok"};
    }
    if (path == "/nacos/v1/ns/instance" && req.method() == http::verb::delete_) {
      if (fault == Fault::RefuseRegister) return {http::status::ok, "no"};
      auto& l = lists[q["namespaceId"] + "\n" + q["serviceName"]];
      std::erase_if(l, [&](const FakeInstance& in) {
        return in.ip == q["ip"] && std::to_string(in.port) == q["port"];
      });
      cv.notify_all();
      return {http::status::ok, "ok"};
    }
    return {http::status::not_found, "not found"};
  }

  asio::awaitable<void> Serve(tcp::socket s) {
    beast::tcp_stream stream(std::move(s));
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] =
          co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [st, body] = Handle(req);
      http::response<http::string_body> resp(st, req.version());
      resp.set(http::field::content_type,
               st == http::status::ok && body != "ok" ? "application/json" : "text/plain");
      resp.keep_alive(req.keep_alive());
      resp.body() = body;
      resp.prepare_payload();
      auto [wec, wn] =
          co_await http::async_write(stream, resp, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) break;
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, Serve(std::move(s)), asio::detached);
    }
  }
};

FakeNacos::FakeNacos() : impl_(std::make_shared<Impl>()) {
  port_ = impl_->acc.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->AcceptLoop(), asio::detached);
  impl_->t = std::thread([i = impl_.get()] { i->io.run(); });
}

FakeNacos::~FakeNacos() {
  impl_->io.stop();
  impl_->t.join();
}

void FakeNacos::SetInstances(const std::string& ns, const std::string& service,
                             std::vector<FakeInstance> list) {
  std::lock_guard lk(impl_->mu);
  impl_->lists[ns + "\n" + service] = std::move(list);
}

void FakeNacos::SetFault(Fault f) {
  std::lock_guard lk(impl_->mu);
  impl_->fault = f;
}

std::vector<FakeInstance> FakeNacos::Instances(const std::string& ns, const std::string& service) {
  std::lock_guard lk(impl_->mu);
  return impl_->lists[ns + "\n" + service];
}

int FakeNacos::ListRequests() {
  std::lock_guard lk(impl_->mu);
  return impl_->listRequests;
}

std::map<std::string, std::string> FakeNacos::LastListQuery() {
  std::lock_guard lk(impl_->mu);
  return impl_->lastQuery;
}

bool FakeNacos::WaitFor(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace testkit
