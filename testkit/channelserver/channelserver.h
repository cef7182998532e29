// The fake channel server: one scripted server listening on HTTP and on HTTPS at once (the
// HTTPS certificate comes from the process's test CA, made at start with OpenSSL), in
// process for unit tests and inside brisend-devplatform for the real binary.
//
//   testkit::ChannelServer cs;                     // both listeners on 127.0.0.1
//   testkit::ChannelServer::TrustTestCA();          // outbound calls of this process trust it
//   cs.Set("/oauth2", ChannelReply::JSON(R"({"openid":"o1"})"));
//   cs.SetSequence("/token", {ChannelReply::JSON(a), ChannelReply::JSON(b)});   // two calls
//   cs.Set("/slow", {.delay = 5s});   cs.Set("/gone", {.drop = true});
//   cs.SetHandler("/verify", [](const ChannelRequest& r) { ... simulator ... });
//   url = cs.HttpsURL("/oauth2?appid=%s");  ...  cs.Requests("/oauth2").back().Query("code")
//
// Paths without a script answer 404. Scripts and the log are shared by both listeners.
// Handlers run on the server's threads and must not block. All methods: any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/httpstub/httpstub.h"

namespace testkit {

struct ChannelReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hang = false;                   // never answer
  bool drop = false;                   // close the connection without answering
  bool truncate = false;               // announce the whole body, send half, close

  // A JSON body with its Content-Type.
  static ChannelReply JSON(std::string body, int status = 200);
};

using Values = std::map<std::string, std::vector<std::string>>;

struct ChannelRequest {
  bool tls = false;
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;                   // raw, without "?"
  Values queryValues;                  // parsed ("+" a space, %XX a byte)
  HeaderList headers;                  // as received, in order
  std::string body;                    // raw
  Values form;                         // the body read as a form (when it parses as one)
  std::optional<nlohmann::json> json;  // the body read as JSON (when it is JSON)

  // First values ("" when absent); header names match regardless of case.
  std::string Query(std::string_view name) const;
  std::string Form(std::string_view name) const;
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

using ChannelHandler = std::function<ChannelReply(const ChannelRequest&)>;

class ChannelServer {
 public:
  ChannelServer();
  ~ChannelServer();
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  // Makes every outbound call of this process (httpclient) trust the test CA; certificate
  // verification stays on.
  static void TrustTestCA();
  // The test CA's certificate file (PEM).
  static const std::string& CAFile();

  std::string HttpURL(std::string_view pathAndQuery) const;   // "http://127.0.0.1:P/..."
  std::string HttpsURL(std::string_view pathAndQuery) const;  // "https://127.0.0.1:Q/..."
  uint16_t HttpPort() const;
  uint16_t HttpsPort() const;

  // Scripts by path (query ignored); each replaces an earlier one for the path.
  void Set(const std::string& path, ChannelReply reply);
  // Successive replies; the last repeats.
  void SetSequence(const std::string& path, std::vector<ChannelReply> replies);
  void SetHandler(const std::string& path, ChannelHandler fn);
  void Clear(const std::string& path);

  std::vector<ChannelRequest> Requests() const;
  std::vector<ChannelRequest> Requests(std::string_view path) const;
  size_t Count(std::string_view path) const;
  // Waits (bounded) until at least n requests arrived in all.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void ClearLog();

 private:
  struct Script {
    std::vector<ChannelReply> seq;
    size_t next = 0;
    ChannelHandler fn;
  };
  StubReply Serve(const LoggedRequest& r, bool tls);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Script, std::less<>> scripts_;
  std::vector<ChannelRequest> log_;
  std::unique_ptr<HttpStub> http_;
  std::unique_ptr<HttpStub> https_;
};

// Reads a logged request: query and body parsed (exposed for the simulators' own tests).
ChannelRequest ParseChannelRequest(const LoggedRequest& r, bool tls);

}  // namespace testkit
