// One prepared libcurl transfer: the request checked and set on an easy handle, and the
// response collected by its callbacks. The blocking path runs it with curl_easy_perform, the
// event-loop driver (multi.h) on a multi handle. Not thread-safe: one owner at a time.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "internal/pkg/httpclient/engine.h"
#include "libs/utils/error.h"

namespace brisend::httpclient::detail {

class Easy {
 public:
  // Checks req (context, URL and scheme, header syntax, deadline) and prepares the handle.
  // An error means nothing was sent.
  static ::utils::Result<std::unique_ptr<Easy>> Make(Request req, const Transport& tr);
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* handle() const { return h_; }
  Transport::Pool pool() const { return pool_; }
  // The call's result once libcurl ended the transfer with rc. Once only.
  ::utils::Result<Response> Finish(CURLcode rc);
  // The error of a call given up before libcurl ended it (cancelled by its caller).
  ::utils::Error Canceled() const;
  // The error of a call that could not be started or was dropped at process stop.
  ::utils::Error Failed(std::string_view cause) const;

  // libcurl callbacks (userdata: the Easy).
  static size_t OnBody(char* p, size_t sz, size_t n, void* ud);
  static size_t OnRead(char* p, size_t sz, size_t n, void* ud);
  static size_t OnHeader(char* p, size_t sz, size_t n, void* ud);
  // The request's peer check (Request::allow_peer) on the address about to be dialled;
  // a refusal is remembered for Finish. Without a check every peer is allowed.
  bool PeerAllowed(const sockaddr* addr);
  bool ChecksPeer() const { return static_cast<bool>(req_.allow_peer); }
  // OPENSOCKETFUNCTION of the blocking path (userdata: the Easy).
  static curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr);

 private:
  Easy() = default;
  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
  Request req_;
  Response res_;
  size_t max_body_ = 0;
  size_t sent_ = 0;
  bool too_big_ = false;
  bool peer_refused_ = false;
  bool by_deadline_ = false;
  bool shared_ = true;  // attached to the process's share (DNS, TLS sessions)
  Transport::Pool pool_ = Transport::Pool::kShared;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

}  // namespace brisend::httpclient::detail
