// A local HTTP or HTTPS server for tests: scripted replies per path (status, headers, body,
// delay, a broken-off body), a log of every request as it arrived, and a test certificate
// authority made at run time so that clients keep verifying certificates.
//
//   testkit::HttpStub s({.tls = true});
//   s.Set("/dict", {.status = 200, .headers = {{"Content-MD5", "..."}}, .body = "a\nb\n"});
//   client.SetCAFile(testkit::TestCA::File());   // trust the test CA, verification on
//   fetch(s.URL("/dict")); ... s.Requests()
//
// The server listens on 127.0.0.1 on a port the system picks, runs on a thread of its own
// and stops when the object goes away. All methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct StubReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Time to wait before answering (a slow peer).
  std::chrono::milliseconds delay{0};
  // Never answer: hold the connection until the server stops.
  bool hang = false;
  // Announce the whole body's length, send only its first half, then close.
  bool truncate = false;
  // Close the connection without answering.
  bool drop = false;
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;
  HeaderList headers;  // as received, in order
  std::string body;
  bool chunked = false;  // body arrived with Transfer-Encoding: chunked
  // The first value of a header (names match without regard to case); "" when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// The process's test certificate authority (EC P-256), made on first use. File() is a PEM
// file holding the CA certificate, for a client's CA-file setting.
class TestCA {
 public:
  static const std::string& File();
  static const std::string& CertPEM();
  // A leaf certificate and key (PEM) for the given host names / IP addresses, signed by the
  // CA (or by a second, untrusted CA when `untrusted` is set).
  static std::pair<std::string, std::string> Issue(const std::vector<std::string>& names,
                                                   bool untrusted = false);
};

class HttpStub {
 public:
  struct Options {
    bool tls = false;
    // Names in the server certificate; the default fits "127.0.0.1" and "localhost".
    std::vector<std::string> cert_names = {"127.0.0.1", "localhost"};
    // Serve a certificate from a CA that clients do not trust.
    bool untrusted_cert = false;
  };
  HttpStub();
  explicit HttpStub(Options opt);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:port" or "https://...".
  std::string BaseURL() const;
  std::string URL(std::string_view path_and_query) const;
  // "127.0.0.1:port".
  std::string HostPort() const;

  // The reply for a path (query ignored); replaces an earlier script for it.
  void Set(const std::string& path, StubReply reply);
  // Successive replies for a path; the last one repeats.
  void SetSequence(const std::string& path, std::vector<StubReply> replies);
  // Computes the reply from the request (runs on the server thread; must not block).
  void SetHandler(const std::string& path, std::function<StubReply(const LoggedRequest&)> fn);
  // The reply for paths without a script (default: 404 with an empty body).
  void SetDefault(StubReply reply);
  // Computes the reply for paths without a script (replaces SetDefault's reply; same rules
  // as SetHandler).
  void SetDefaultHandler(std::function<StubReply(const LoggedRequest&)> fn);

  std::vector<LoggedRequest> Requests() const;
  size_t Count(std::string_view path) const;
  // Waits (up to `limit`) until at least n requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void ClearLog();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
