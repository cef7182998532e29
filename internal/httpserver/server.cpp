// HTTP/1.1 server: accept loop, one coroutine per connection, graceful shutdown.
#include "internal/httpserver/server.h"

#include <boost/asio/as_tuple.hpp>
#include <cstdio>
#include <tuple>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "internal/pkg/log/log.h"
#include "libs/asio_impl/loops.h"
#include "libs/asio_impl/event.h"

namespace brisend::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code in a tuple instead of throwing, so the loops
// below can decide what each failure means.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Recognises the error by its text, so the comparison depends on kServerClosed being returned
// unchanged.
bool IsServerClosed(const utils::Error& e) {
  return e && e.Text() == kServerClosed;
}

namespace {

// Where one connection runs: the next of the process's loops when it has them (the
// connection stays there; one thread runs it, so it needs no strand), else a strand over
// base.
asio::any_io_executor NewConnStrand(const asio::any_io_executor& base) {
  return asiox::SerialExecutor(asiox::ConnectionExecutor(base));
}

// One served connection. Its socket and flags are touched only on its strand.
struct Session {
  Session(tcp::socket s, asio::any_io_executor st) : sock(std::move(s)), strand(std::move(st)) {}
  tcp::socket sock;
  asio::any_io_executor strand;
  // Written by RunSession and read by the step BeginShutdown posts to the strand, so it needs no
  // lock.
  bool idle = true;  // waiting for a request head
};

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Shortages that may pass once descriptors or memory are released; AcceptLoop waits and tries
// again on these.
bool IsResourceShortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

// A bare reply written before closing a connection whose request could not be read.
std::string_view ReadErrorReply(const boost::system::error_code& ec) {
  // The replies carry no Content-Length: the close that follows marks the end of the body. An
  // empty result means close without a reply, as for a peer that has gone or a socket closed by
  // shutdown.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  if (ec == http::error::body_limit)
    return "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n413 Request Entity Too Large";
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
           "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
  return {};
}

bool LooksBinary(std::string_view body) {
  // Looks at the first 512 bytes at most. The unsigned type matters: UTF-8 bytes from 0x80 up
  // would be negative as signed chars and count as control characters.
  for (unsigned char c : body.substr(0, 512))
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != 0x0c && c != 0x1b) return true;
  return false;
}

// Fills in what every response carries: the length, a content type when the handler set
// none, and the connection's keep-alive choice.
void Finish(Response& res, const Request& req, bool keep_alive) {
  // The content type is settled before a HEAD body is cleared, so HEAD and GET report the same
  // type.
  if (res.find(http::field::content_type) == res.end() && !res.body().empty())
    res.set(http::field::content_type,
            LooksBinary(res.body()) ? "application/octet-stream" : "text/plain; charset=utf-8");
  res.keep_alive(keep_alive);
  if (req.method() == http::verb::head) {
    // The size is taken before the clear: a HEAD for a body of "echo:" sends Content-Length 5 and
    // no body.
    auto n = res.body().size();
    res.body().clear();
    res.content_length(n);
  } else {
    res.prepare_payload();
  }
}

}  // namespace

// The caller must have settled the length and connection fields, as Finish does; this adds none.
// The old content of out is replaced but its capacity is reused, which lets RunSession keep one
// string for a whole connection.
bool SerializeResponse(const Response& res, std::string& out) {
  if (res.chunked()) return false;
  const unsigned v = res.version();
  std::string_view reason(res.reason().data(), res.reason().size());
  const auto& body = res.body();
  // The 32 covers the fixed parts of the status line and the closing blank line; the 4 per field
  // is ": " plus the line end. One reservation then holds the whole response.
  std::size_t size = 32 + reason.size() + body.size();
  for (const auto& f : res) size += f.name_string().size() + f.value().size() + 4;
  out.clear();
  out.reserve(size);
  out.append("HTTP/");
  // Beast stores the version as major times ten plus minor, so 11 is written as "1.1".
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + v % 10));
  out.push_back(' ');
  // Status codes are three digits (Beast keeps them in 0-999).
  const unsigned code = res.result_int() % 1000;
  out.push_back(static_cast<char>('0' + code / 100));
  out.push_back(static_cast<char>('0' + code / 10 % 10));
  out.push_back(static_cast<char>('0' + code % 10));
  out.push_back(' ');
  out.append(reason).append("\r\n");
  for (const auto& f : res) {
    out.append(f.name_string().data(), f.name_string().size()).append(": ");
    out.append(f.value().data(), f.value().size()).append("\r\n");
  }
  out.append("\r\n").append(body);
  return true;
}

// Shared by the Server, the accept loop and the sessions, whose coroutines hold a reference while
// they run, so it may outlive the Server object.
struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> accept_strand;
  Handler handler;
  ServerOptions opts;
  std::optional<tcp::acceptor> acceptor;  // on accept_strand
  // Goes from false to true once and never back. It is set under mu so that AcceptLoop's check and
  // insert cannot straddle it; being atomic, it can also be read without the lock.
  std::atomic<bool> shutting{false};
  std::atomic<uint16_t> port{0};

  // Guards sessions and drain_waiters, and the setting up and closing of the acceptor.
  mutable std::mutex mu;
  std::condition_variable drained_cv;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<asiox::Event>> drain_waiters;

  State(asio::any_io_executor e, Handler h, ServerOptions o)
      : ex(e), accept_strand(asio::make_strand(e)), handler(std::move(h)), opts(o) {}

  // Takes a connection out of the set, either at its end or when a handler takes it over. The last
  // one out during a shutdown wakes both kinds of waiter: blocked threads through drained_cv,
  // coroutines through their events.
  void Deregister(const std::shared_ptr<Session>& s) {
    std::vector<std::shared_ptr<asiox::Event>> wake;
    {
      std::lock_guard lk(mu);
      sessions.erase(s);
      if (shutting && sessions.empty()) {
        // The waiters are moved out under the lock and set after it is released, so that no event
        // is signalled while mu is held.
        wake.swap(drain_waiters);
        drained_cv.notify_all();
      }
    }
    for (auto& w : wake) w->Set();
  }

  // Stops listening and closes waiting connections. Idempotent; any thread.
  void BeginShutdown() {
    std::vector<std::shared_ptr<Session>> idle;
    {
      std::lock_guard lk(mu);
      shutting = true;
      // Copies every session, idle or not: the idle flag may be read only on the session's own
      // strand, so the choice is made in the posted step below.
      idle.assign(sessions.begin(), sessions.end());
    }
    asio::post(accept_strand, [self = shared_from_this()] { self->CloseAcceptor(); });
    for (auto& s : idle) {
      asio::post(s->strand, [s] {
        boost::system::error_code ec;
        // Closing the socket makes the pending header read fail, and RunSession then ends and
        // deregisters. A busy session is left alone; it sees shutting when its response is done.
        if (s->idle && s->sock.is_open()) s->sock.close(ec);
      });
    }
  }

  // On accept_strand.
  void CloseAcceptor() {
    std::lock_guard lk(mu);
    boost::system::error_code ec;
    if (acceptor) acceptor->close(ec);
  }

  asio::awaitable<void> RunSession(std::shared_ptr<Session> ss);
  asio::awaitable<utils::Error> AcceptLoop();
};

// Serves requests one after another until an error, a close or a take-over. Each request passes
// through head, optional body, handler, Finish and write. The session must already be in sessions,
// since the end of this coroutine is what removes it.
asio::awaitable<void> Server::State::RunSession(std::shared_ptr<Session> ss) {
  // Keeps the State alive for as long as the coroutine runs, even after the Server is destroyed.
  auto self = shared_from_this();
  boost::system::error_code ec;
  std::string remote = EndpointText(ss->sock.remote_endpoint(ec));
  uint16_t local_port = ss->sock.local_endpoint(ec).port();
  // The buffer holds at most one request head (plus a little): nothing bigger is ever kept.
  beast::flat_buffer buf(opts.header_limit + 1024);
  // The bytes of each response; a large one's block is not kept while the connection idles.
  std::string out;
  constexpr std::size_t kKeptOutput = 4096;
  bool taken = false;

  for (;;) {
    ss->idle = true;
    // Tested after idle is set. Both this and the closing step run on the strand, so a step that
    // found the session busy has already set shutting, and the loop ends here instead of waiting
    // for another request.
    if (shutting) break;
    // A parser handles one message, so each round needs a new one. buf lives outside the loop
    // because it may already hold the start of a pipelined request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
    parser.body_limit(opts.body_limit);
    auto [rec, rn] = co_await http::async_read_header(ss->sock, buf, parser, kTuple);
    if (rec) {
      if (auto reply = ReadErrorReply(rec); !reply.empty())
        co_await asio::async_write(ss->sock, asio::buffer(reply), kTuple);
      break;
    }
    ss->idle = false;
    // A request without a body is complete after its head. For the others, a client that sent
    // "Expect: 100-continue" may hold back the body until it gets the interim reply, so that goes
    // out before the read.
    if (!parser.is_done()) {
      auto expect = parser.get()[http::field::expect];
      if (beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(ss->sock, asio::buffer(kContinue), kTuple);
        if (wec) break;
      }
      auto [bec, bn] = co_await http::async_read(ss->sock, buf, parser, kTuple);
      if (bec) {
        if (auto reply = ReadErrorReply(bec); !reply.empty())
          co_await asio::async_write(ss->sock, asio::buffer(reply), kTuple);
        break;
      }
    }
    Request req = parser.release();
    // Read before the handler runs, because the handler gets the request by mutable reference.
    bool keep_alive = req.keep_alive();

    // Called when the handler takes the connection over. It hands out the socket with the bytes
    // already read past this request, then deregisters the session, so a shutdown no longer waits
    // for it. It captures locals by reference and must not be used after this round.
    ResponseWriter w(req, remote, local_port, [&]() -> std::optional<TakenConn> {
      // Runs inside the handler, on this connection's strand.
      TakenConn c{std::move(ss->sock), beast::buffers_to_string(buf.data())};
      buf.consume(buf.size());
      buf.shrink_to_fit();
      Deregister(ss);
      return c;
    });
    bool failed = false;
    std::string fault;
    try {
      co_await handler(w, req);
    } catch (const std::exception& e) {
      failed = true;
      fault = e.what();
    } catch (...) {
      failed = true;
      fault = "unknown exception";
    }
    // Tested before anything else because the socket has moved to the handler's side: this
    // coroutine must neither write to it nor close it.
    if (w.TakenOver()) {
      taken = true;
      break;
    }
    if (failed) {
      // Ends this connection only; the stack shows where the fault was caught.
      log::Error("http: panic serving " + remote + ": " + fault + "\n" +
                 boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
      break;
    }
    Response& res = w.Res();
    // Once a shutdown has begun the response announces the close, and the test after the write
    // then ends the loop.
    Finish(res, req, keep_alive && !shutting);
    // One buffer in one send; Beast's serializer only for what that cannot write (chunked).
    boost::system::error_code wec;
    if (SerializeResponse(res, out)) {
      std::tie(wec, std::ignore) = co_await asio::async_write(ss->sock, asio::buffer(out), kTuple);
      // Swapping with an empty string really frees the block; clear() would keep the capacity.
      if (out.capacity() > kKeptOutput) std::string().swap(out);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(ss->sock, res, kTuple);
    }
    if (wec || !res.keep_alive()) break;
  }

  // Sends the end of the stream, closes, and deregisters last, so a finished shutdown means these
  // sockets are closed. After a take-over the callback has already deregistered the session.
  if (!taken) {
    ss->sock.shutdown(tcp::socket::shutdown_send, ec);
    ss->sock.close(ec);
    Deregister(ss);
  }
}

// Runs on accept_strand, which keeps its use of the acceptor in turn with CloseAcceptor. It
// returns an error on every way out; kServerClosed marks the orderly one.
asio::awaitable<utils::Error> Server::State::AcceptLoop() {
  auto self = shared_from_this();
  if (!acceptor || !acceptor->is_open()) {
    co_return utils::Error(shutting ? std::string(kServerClosed) : "http: server not listening");
  }
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer timer(accept_strand);
  for (;;) {
    if (shutting) co_return utils::Error(std::string(kServerClosed));
    // The executor is picked before the accept so that the new socket is created on it and its
    // operations complete there.
    asio::any_io_executor strand = NewConnStrand(ex);
    auto [ec, sock] = co_await acceptor->async_accept(strand, kTuple);
    if (ec) {
      if (shutting) co_return utils::Error(std::string(kServerClosed));
      if (IsResourceShortage(ec)) {
        // Successive failures wait 5, 10, 20, 40, 80, 160, 320 and 640 ms; the next doubling,
        // 1280, is cut to 1000.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
        if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
        log::Error("http: Accept error: " + ec.message() + "; retrying in " +
                   std::to_string(backoff.count()) + "ms");
        timer.expires_after(backoff);
        co_await timer.async_wait(kTuple);
        continue;
      }
      // These errors concern one incoming connection or a passing condition, so the loop accepts
      // again without a delay.
      if (ec == asio::error::connection_aborted || ec.value() == EPROTO ||
          ec == asio::error::connection_reset || ec.value() == EPERM ||
          ec == asio::error::interrupted || ec == asio::error::try_again)
        continue;
      co_return utils::Error(ec.message());
    }
    // A successful accept ends the streak, so the next shortage starts at 5 ms again.
    backoff = std::chrono::milliseconds(0);
    auto ss = std::make_shared<Session>(std::move(sock), asio::any_io_executor(strand));
    {
      // The check and the insert share one lock with BeginShutdown. A connection is therefore
      // either in the snapshot that shutdown takes or closed here; it cannot slip in between and
      // be missed.
      std::lock_guard lk(mu);
      if (shutting) {
        boost::system::error_code ig;
        ss->sock.close(ig);
        co_return utils::Error(std::string(kServerClosed));
      }
      sessions.insert(ss);
    }
    asio::co_spawn(strand, RunSession(ss), asio::detached);
  }
}

Server::Server(asio::any_io_executor ex, Handler handler, ServerOptions opts)
    : st_(std::make_shared<State>(std::move(ex), std::move(handler), opts)) {}

Server::~Server() {
  // Posted, because the acceptor belongs to the strand, and holding the State, because the step
  // may run after the Server is gone. Sessions are not waited for.
  asio::post(st_->accept_strand, [st = st_] { st->CloseAcceptor(); });
}

utils::Error Server::Listen(std::string_view address) {
  // The last colon splits host and port, so "[::1]:80" gives "[::1]" and "80"; the brackets come
  // off below. Host names are not resolved, apart from "localhost".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return utils::Error("listen tcp " + std::string(address) + ": missing port in address");
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(port_text, &used);
    // Trailing text such as "80x" and ports above 65535 throw here to share the handler with
    // stoul's own errors, which cover an empty port.
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return utils::Error("listen tcp " + std::string(address) + ": invalid port");
  }
  boost::system::error_code ec;
  asio::ip::address addr = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                        : asio::ip::make_address(host, ec);
  if (ec) return utils::Error("listen tcp " + std::string(address) + ": " + ec.message());
  tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  std::lock_guard lk(st_->mu);
  if (st_->shutting) return utils::Error(std::string(kServerClosed));
  if (st_->acceptor && st_->acceptor->is_open()) return utils::Error("http: already listening");
  // Built as a local and moved into the State only once it listens, so a failed attempt leaves the
  // server as it was and Listen can be called again.
  tcp::acceptor acc(st_->accept_strand);
  ec = OpenListener(acc, addr, static_cast<uint16_t>(port));
  if (ec) {
    return utils::Error("listen tcp " + (host.empty() ? std::string(address) : EndpointText(ep)) +
                        ": " + ec.message());
  }
  // Read back from the socket, since port 0 lets the system choose the number.
  st_->port = acc.local_endpoint(ec).port();
  st_->acceptor.emplace(std::move(acc));
  return {};
}

boost::system::error_code OpenListener(tcp::acceptor& acc, const asio::ip::address& address,
                                       std::uint16_t port) {
  // Each step runs only if the previous ones succeeded, so the first error is the one returned,
  // with the acceptor closed again. The v6_only option has to be set before bind to take effect.
  auto attempt = [&](const tcp::endpoint& ep, bool dual) {
    boost::system::error_code ec, ignored;
    if (acc.is_open()) acc.close(ignored);
    acc.open(ep.protocol(), ec);
    if (!ec && dual) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) acc.close(ignored);
    return ec;
  };
  if (!address.is_v6() || !address.is_unspecified())
    return attempt(tcp::endpoint(address, port), false);
  // A port in use or denied is reported as it is: falling back to IPv4 then could hide the
  // conflict behind a listener that serves one family.
  auto ec = attempt(tcp::endpoint(tcp::v6(), port), true);
  // No IPv6 here (no family, or no address of it): every IPv4 address instead.
  if (ec && ec != asio::error::address_in_use && ec != asio::error::access_denied)
    ec = attempt(tcp::endpoint(tcp::v4(), port), false);
  return ec;
}

uint16_t Server::Port() const {
  return st_->port;
}

asio::awaitable<utils::Error> Server::Serve() {
  // The loop runs on accept_strand whatever executor the caller has; the caller resumes on its
  // own.
  co_return co_await asio::co_spawn(st_->accept_strand, st_->AcceptLoop(), asio::use_awaitable);
}

asio::awaitable<utils::Error> Server::ListenAndServe(std::string address) {
  if (st_->shutting) co_return utils::Error(std::string(kServerClosed));
  // Named before the co_await: g++ 12 destroys a capturing temporary made inside a co_await
  // expression twice.
  auto listen = [this, address]() -> asio::awaitable<utils::Error> { co_return Listen(address); };
  auto err = co_await asio::co_spawn(st_->accept_strand, std::move(listen), asio::use_awaitable);
  if (err) co_return err;
  co_return co_await Serve();
}

void Server::Shutdown() {
  st_->BeginShutdown();
  // The listener is closed before Shutdown returns: a client connecting afterwards is refused.
  // The close was queued on the accept strand first, so a step queued behind it runs after it.
  const auto* io = st_->ex.target<asio::io_context::executor_type>();
  // The wait is skipped where it could not end: on the accept strand itself, which it would block,
  // or with a stopped io_context, which would not run the queued step. For other executors io is
  // null and the wait takes place.
  if (!st_->accept_strand.running_in_this_thread() && !(io && io->context().stopped())) {
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(st_->accept_strand, [&closed] { closed.set_value(); });
    done.wait();
  }
  std::unique_lock lk(st_->mu);
  // Deregister notifies under the same mutex when the set becomes empty. With no sessions left the
  // predicate holds at once, which is why later calls return too.
  st_->drained_cv.wait(lk, [&] { return st_->sessions.empty(); });
}

asio::awaitable<void> Server::ShutdownAsync() {
  st_->BeginShutdown();
  // As in Shutdown: a step behind the queued close; the coroutine comes back on its own
  // executor.
  auto behindClose = asio::co_spawn(
      st_->accept_strand, []() -> asio::awaitable<void> { co_return; }, asio::use_awaitable);
  co_await std::move(behindClose);
  auto ev = std::make_shared<asiox::Event>(co_await asio::this_coro::executor);
  {
    // The test and the registration share one lock, so the last Deregister either has emptied the
    // set already or will find this event in the list.
    std::lock_guard lk(st_->mu);
    if (st_->sessions.empty()) co_return;
    st_->drain_waiters.push_back(ev);
  }
  co_await ev->Wait();
}

std::size_t Server::ActiveConnections() const {
  std::lock_guard lk(st_->mu);
  return st_->sessions.size();
}

}  // namespace brisend::httpserver
