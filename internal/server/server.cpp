// Client front end: TCP accept loop, WebSocket endpoint, heartbeat and close hooks.
#include "internal/server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "configs/configs.h"
#include "internal/pkg/log/log.h"
#include "libs/asio_impl/loops.h"
#include "libs/pactline/strands.h"

namespace brisend::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// A failed co_await hands back its error code as the first value instead of throwing, so the
// accept loop can inspect an error and carry on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// One Filter serves every client socket. Its methods below touch no members, so sockets on
// different loops can call it at once without a lock.
std::shared_ptr<Filter> SharedFilter() {
  static auto f = std::make_shared<Filter>();
  return f;
}
std::shared_ptr<Notify> SharedNotify() {
  static auto n = std::make_shared<Notify>();
  return n;
}

// Cuts at the last colon, so "[::1]:80" gives "[::1]" with its brackets still on. An IPv6 address
// must therefore come with its port.
std::string_view HostPart(std::string_view addr) {
  auto p = addr.rfind(':');
  return p == std::string_view::npos ? addr : addr.substr(0, p);
}

// The view points into req and dies with it; a missing header and an empty one both give an empty
// view.
std::string_view HeaderValue(const httpserver::Request& req, std::string_view name) {
  auto it = req.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// The errors on which AcceptLoop pauses before it retries. ENFILE, the system-wide file table
// being full, is compared by its raw number beside the named asio errors.
bool ResourceShortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

}  // namespace

bool Filter::OnRecv(pactline::Socket&, std::span<const std::uint8_t>) {
  return false;
}

// Returns true only for a keep-alive, which is answered here; every other message gives false and
// is left untouched.
bool Filter::OnMessage(pactline::Socket& s, const pactline::Message& m) {
  if (m.GetHeader().MessageID != pactline::MsgIDKeepAlive) return false;
  const auto& body = m.GetBody();
  // The answer carries the client's time stamp and a zero delay, which the encoding leaves
  // out: the body is the 4 time-stamp bytes as they came.
  std::array<std::uint8_t, 4> ts{};
  // A body shorter than 4 bytes is answered with four zeros, a longer one with its first 4 bytes.
  if (body.size() >= 4) std::copy_n(body.begin(), 4, ts.begin());
  pactline::Message reply(pactline::MsgIDKeepAlive);
  reply.SetBody(std::span<const std::uint8_t>(ts));
  // The send's result only feeds a debug line: without debug there is nothing to hear, and
  // no callback spares the socket a task per answer. Checked first, as the fields cost more
  // than the answer itself.
  if (!log::Logger::Default().Enabled(log::Level::Debug)) {
    s.SendAsync(std::move(reply));
    return true;
  }
  // A copy, because the callback may run after this call has returned; it captures the GUID alone
  // and so does not depend on the socket still being there.
  auto guid = s.GetGuid();
  s.SendAsync(std::move(reply), [guid](utils::Error err) {
    if (err)
      log::Debug("send heartbeat response failed",
                 {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", err}});
  });
  log::Debug("send heartbeat response", {{"rid", guid.Int()}, {"guid", guid.String()}});
  return true;
}

void Notify::OnClose(pactline::Socket& s) {
  const auto& guid = s.GetGuid();
  DelReplyChannel(guid);
  if (auto nc = s.GetContext<NodeContext>()) {
    // The socket's reference goes first: the pool keeps a record only when nc is its sole holder,
    // so with the context still attached the record would not be reused.
    s.SetContext(nullptr);
    PutNodeContext(nc);
  }
  std::string remote = s.GetRemoteIPStr();
  // Only the log line is skipped for health probes; the reply slots and the record have been
  // released by now.
  if (IsK8SCheckHealthIPv4(remote)) return;
  log::Debug("on closed", {{"rid", guid.Int()}, {"guid", guid.String()}, {"remote", remote}});
}

void Notify::OnReadTimeOut(pactline::Socket& s) {
  s.Close();
  log::Debug("on timeout", {{"rid", s.GetGuid().Int()}, {"guid", s.GetGuid().String()}});
}

// Compares addresses as numbers, which needs Ip2long to put the first octet highest. Both bounds
// count as inside.
bool IsK8SCheckHealthIPv4(std::string_view ip) {
  std::uint32_t v = pactline::Ip2long(ip);
  return v >= pactline::Ip2long("100.64.0.1") && v <= pactline::Ip2long("100.127.255.254");
}

// Proxy headers win over the peer address, in the order listed. A list such as "a, b" yields "a",
// the part before the first comma; without a comma the whole value is taken. The result is a copy,
// so it outlives the request.
std::string ClientAddress(const httpserver::Request& req, std::string_view peer) {
  for (std::string_view name : {"X-Real_ip", "X-Forwarded-For"}) {
    auto v = HeaderValue(req, name);
    if (!v.empty()) return std::string(v.substr(0, v.find(',')));
  }
  if (peer.empty()) return "0.0.0.0";
  auto host = HostPart(peer);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Reads a signed decimal and keeps its low 8 bits: "300" gives 44. A missing header, a lone sign
// or any non-digit, as in "12x", gives 0.
std::uint8_t DataType(const httpserver::Request& req) {
  auto v = HeaderValue(req, "datatype");
  if (v.empty()) return 0;
  std::size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
  if (i == v.size()) return 0;
  std::uint64_t n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
    if (n > (std::uint64_t{1} << 62)) return 0;  // out of range: not an integer we read
  }
  // Two's complement negation in unsigned arithmetic, which is defined for every value: "-1"
  // becomes all ones and returns 255.
  if (v[0] == '-') n = ~n + 1;
  return static_cast<std::uint8_t>(n & 0xFF);
}

// Builds a JSON object of name to array of values, sorted by name. Repeated headers share one
// array, but only when spelled alike, since the key keeps the original case.
std::string HeadersForLog(const httpserver::Request& req) {
  std::map<std::string, std::vector<std::string>> h;
  for (const auto& f : req) {
    std::string name(f.name_string().data(), f.name_string().size());
    std::string value(f.value().data(), f.value().size());
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Matching uses the lower-case copy, so no spelling of these names gets a value past the mask.
    // The name is still logged, with "***" for each value.
    bool secret = lower == "cookie" || lower == "authorization" || lower == "proxy-authorization" ||
                  lower == "sec-websocket-key" || log::IsSecretName(lower);
    h[name].push_back(secret ? "***" : value);
  }
  std::string out = "{";
  auto quote = [&](const std::string& s) {
    out.push_back('"');
    // The bytes are read as unsigned: where char is signed, those from 0x80 up would be negative,
    // pass the test below 0x20 and be escaped as control characters.
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20) {
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", c);
        out.append(b);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('"');
  };
  bool first = true;
  for (auto& [k, vs] : h) {
    if (!first) out.push_back(',');
    first = false;
    quote(k);
    out.append(":[");
    for (std::size_t i = 0; i < vs.size(); ++i) {
      if (i) out.push_back(',');
      quote(vs[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

// Both the TCP and the WebSocket path call this before the socket starts, so the hooks and the
// timeout are in place when reading begins.
void SetupClientSocket(pactline::Socket& s, std::chrono::seconds read_timeout) {
  s.SetSide(pactline::SideClient);
  s.SetFilter(SharedFilter());
  s.SetNotify(SharedNotify());
  s.SetHeartbeatInterval(std::chrono::nanoseconds(0));
  s.SetReadTimeout(read_timeout);
}

// The addresses have no host part, which FrontEnd::Start takes as any address for TCP.
Options DefaultOptions() {
  Options o;
  o.tcp_address = ":" + std::to_string(configs::GetTCPListenPort());
  o.ws_address = ":" + std::to_string(configs::GetWsListenPort());
  o.read_timeout = std::chrono::seconds(configs::GetTimeout());
  o.mux = &httpserver::DefaultMux();
  return o;
}

namespace {

// Makes the client-side Socket of one upgraded connection. The Socket closes the
// connection (close frame 1000) when its read loop ends.
pactline::SocketPtr MakeWSSocket(const asio::any_io_executor& tasks,
                                 std::chrono::seconds read_timeout,
                                 const std::shared_ptr<websocket::Conn>& conn) {
  conn->SetPayloadType(websocket::kBinary);
  const httpserver::Request* req = conn->Request();
  std::uint8_t dataType = req ? DataType(*req) : 0;
  std::string addr = req ? ClientAddress(*req, conn->RemoteAddress()) : "0.0.0.0";
  auto [guid, gerr] = pactline::GenerateUUID();  // a generation error is ignored
  if (req)
    log::Info("handle_ws",
              {{"rid", guid.Int()}, {"guid", guid.String()}, {"headers", HeadersForLog(*req)}});
  // The handshake's headers are not needed any more; an idle connection should not keep them.
  conn->ReleaseRequest();
  auto s = pactline::NewSocket(conn, tasks);
  s->SetDataType(dataType);
  s->SetRemoteIP(pactline::Ip2long(addr));
  s->SetIsWebsocket(true);
  SetupClientSocket(*s, read_timeout);
  s->SetGuid(guid);
  // Returned unstarted: the route handler calls Start on it, while handlerWS awaits Run.
  return s;
}

}  // namespace

// Shared, because the accept loop and the HTTP task each hold a reference and may still run after
// the FrontEnd is destroyed.
struct FrontEnd::Impl : std::enable_shared_from_this<FrontEnd::Impl> {
  asio::any_io_executor ex;
  Options opts;
  // The accept loop runs here and Stop posts the close here, so the two never touch the acceptor
  // at the same time.
  asio::strand<asio::any_io_executor> accept_strand;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<httpserver::Server> http;
  std::atomic<std::uint32_t> closeFlag{0};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu. Set once the listen attempt is over, whether or not it succeeded.
  bool ws_ready = false;

  Impl(asio::any_io_executor e, Options o)
      : ex(std::move(e)), opts(std::move(o)), accept_strand(asio::make_strand(ex)) {}

  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    asio::steady_timer timer(accept_strand);
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      // Each connection goes onto the next of the process's loops and lives there (without
      // loops: a shared strand of ex, which NewTcpStream picks).
      auto onto = asiox::ConnectionExecutor(ex);
      auto [ec, sock] = co_await acceptor->async_accept(onto, kTuple);
      if (ec) {
        // Stop sets the flag before it closes the acceptor, so the aborted accept is known as a
        // shutdown here instead of being logged and retried.
        if (closeFlag.load() == 1) {
          log::SInfof("close tcp server done");
          co_return;
        }
        log::SErrorf("accept error: %s", ec.message());
        if (ResourceShortage(ec)) {
          // Out of descriptors: retrying at once would spin; wait for some to free up.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
          if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
          timer.expires_after(backoff);
          co_await timer.async_wait(kTuple);
        }
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      boost::system::error_code ig;
      // The error is dropped: the overload without ig would throw and end the accept loop for the
      // sake of one connection.
      sock.set_option(tcp::no_delay(true), ig);
      auto s = pactline::NewSocket(pactline::NewTcpStream(std::move(sock)), ex);
      SetupClientSocket(*s, opts.read_timeout);
      auto [guid, gerr] = pactline::GenerateUUID();  // a generation error is ignored
      // Set before Start, since OnClose uses the GUID to find the reply slots to drop.
      s->SetGuid(guid);
      s->Start();
    }
  }
};

FrontEnd::FrontEnd(asio::any_io_executor ex, Options opts)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(opts))) {
  if (!impl_->opts.mux) impl_->opts.mux = &httpserver::DefaultMux();
}

// Gives up only this object's share of Impl and stops nothing; call Stop to end the accept loop
// and the HTTP server.
FrontEnd::~FrontEnd() = default;

uint16_t FrontEnd::WSPort() const {
  return impl_->http ? impl_->http->Port() : 0;
}

// True means the listen attempt has finished, not that it succeeded; false means the limit passed
// first. A result that came before the call is seen at once.
bool FrontEnd::WaitWSListening(std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->ws_ready; });
}

// The TCP listener is open when this returns, and its errors are returned. The WebSocket listener
// opens later in a task, so its failure goes to on_ws_fatal or ends the process.
utils::Error FrontEnd::Start() {
  auto& im = *impl_;
  // TCP side.
  std::string addr = im.opts.tcp_address;
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  // ":9000" gives an empty host and port 9000; with no colon the whole text is read as the port.
  unsigned long port =
      std::strtoul(addr.c_str() + (colon == std::string::npos ? 0 : colon + 1), nullptr, 10);
  boost::system::error_code ec;
  auto ip = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                         : asio::ip::make_address(host, ec);
  if (ec) return utils::Error("listen tcp " + addr + ": " + ec.message());
  tcp::acceptor acc(im.accept_strand);
  ec = httpserver::OpenListener(acc, ip, static_cast<uint16_t>(port));
  if (ec) return utils::Error("listen tcp " + addr + ": " + ec.message());
  // Read back from the socket, because for port 0 the system picks the number.
  tcp_port_ = acc.local_endpoint(ec).port();
  // Must be in place before the spawn below, as AcceptLoop dereferences it.
  im.acceptor.emplace(std::move(acc));
  asio::co_spawn(im.accept_strand, im.AcceptLoop(), asio::detached);
  log::SInfof("listening TCP on: %v", tcp_port_);

  // WebSocket side: "/" on the route table, then the HTTP server in a task of its own.
  std::weak_ptr<Impl> weak = impl_;
  // The socket's read loop runs on callbacks: an idle WebSocket client keeps no task.
  im.opts.mux->Set("/", websocket::ServeDetached([weak](std::shared_ptr<websocket::Conn> c) {
                     // The route table is not owned by the front end and may outlive it; a strong
                     // reference in the handler would keep Impl alive as long as the route.
                     auto impl = weak.lock();
                     if (!impl) {
                       c->Close();  // the front end is gone
                       return;
                     }
                     MakeWSSocket(impl->ex, impl->opts.read_timeout, c)->Start();
                   }));
  im.http = std::make_unique<httpserver::Server>(im.ex, im.opts.mux->AsHandler());
  auto* http = im.http.get();
  asio::co_spawn(
      im.ex,
      [self = impl_, http]() -> asio::awaitable<void> {
        utils::Error err = http->Listen(self->opts.ws_address);
        if (!err) log::SInfof("listening WS on: %v", http->Port());
        {
          std::lock_guard lk(self->mu);
          // Also set after a failed Listen, so that WaitWSListening does not sit out its whole
          // limit.
          self->ws_ready = true;
          self->cv.notify_all();
        }
        if (!err) err = co_await http->Serve();
        if (httpserver::IsServerClosed(err)) {
          log::SInfof("close ws server done");
          co_return;
        }
        // err is from Listen or Serve here. A hook takes over the decision; without one the
        // process exits with status 2.
        if (self->opts.on_ws_fatal) {
          self->opts.on_ws_fatal(err);
          co_return;
        }
        log::Error(err.Text());
        log::Sync();
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", err.Text().c_str());
        // Ends the process without destructors or exit handlers and need not flush streams, hence
        // the log sync and the flush of stdout before it.
        std::_Exit(2);
      },
      asio::detached);
  return {};
}

void FrontEnd::Stop() {
  auto& im = *impl_;
  std::uint32_t expected = 0;
  // Only the first call does the work; a later one returns at once, even while the first is still
  // waiting.
  if (!im.closeFlag.compare_exchange_strong(expected, 1)) return;
  // The listener is closed when Stop returns: a client that connects afterwards is refused.
  auto closeListener = [self = impl_] {
    boost::system::error_code ec;
    if (self->acceptor) self->acceptor->close(ec);
  };
  auto* io = pactline::IoContextOf(im.ex);
  // On the strand, waiting for a posted close would deadlock; on a stopped context the posted
  // close would never run. Both cases close directly.
  if (im.accept_strand.running_in_this_thread() || (io && io->stopped())) {
    closeListener();
  } else {
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(im.accept_strand, [closeListener, &closed] {
      closeListener();
      closed.set_value();
    });
    // Keeps this frame, and the promise captured by reference, alive until the close has run. Some
    // other thread must be running the executor, or this waits forever.
    done.wait();
  }
  if (im.http) im.http->Shutdown();
}

asio::awaitable<void> FrontEnd::handlerWS(std::shared_ptr<websocket::Conn> conn) {
  co_await MakeWSSocket(impl_->ex, impl_->opts.read_timeout, conn)->Run();
}

namespace {
std::mutex g_mu;
std::unique_ptr<FrontEnd> g_front;
}  // namespace

utils::Error Start(asio::any_io_executor ex) {
  std::lock_guard lk(g_mu);
  // One front end per process: g_front is set before its Start is tried and is not cleared
  // afterwards, so a second call is refused even after a failure or a Stop.
  if (g_front) return utils::Error("server already started");
  g_front = std::make_unique<FrontEnd>(std::move(ex), DefaultOptions());
  return g_front->Start();
}

void Stop() {
  FrontEnd* f = nullptr;
  {
    std::lock_guard lk(g_mu);
    f = g_front.get();
  }
  // Called outside g_mu because it may block until the strand has closed the listener. The pointer
  // stays valid, as nothing resets g_front.
  if (f) f->Stop();
}

}  // namespace brisend::server
