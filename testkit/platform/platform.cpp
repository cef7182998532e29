// The fake center/parent server: one listener, a read loop per connection on the message
// protocol's reader, scripted answers, and a record of every message.
#include "testkit/platform/platform.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace testkit {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
void putText(Bytes& b, const std::u16string& s) {
  for (char16_t c : s) put16(b, c);
  put16(b, 0);
}
uint32_t get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
std::u16string units(const Bytes& b, size_t at, size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n && at + 2 * i + 1 < b.size(); ++i) {
    auto u = static_cast<char16_t>(b[at + 2 * i] | (b[at + 2 * i + 1] << 8));
    if (u == 0) break;
    s += u;
  }
  return s;
}

}  // namespace

Registration ParseRegistration(const Bytes& body) {
  Registration r;
  r.raw = body;
  if (body.size() != 159) {
    r.problem = "registration of " + std::to_string(body.size()) + " bytes";
    return r;
  }
  std::copy_n(body.begin(), 16, r.guid.begin());
  r.name = units(body, 16, 40);
  r.password = units(body, 96, 20);
  r.type = get32(body, 136);
  r.ip = get32(body, 140);
  r.version = get32(body, 144);
  std::copy_n(body.begin() + 148, 6, r.mac.begin());
  r.needServerInfo = body[154];
  r.serverFlag = get32(body, 155);
  if (r.type != 4) r.problem = "type " + std::to_string(r.type);
  if (r.ip != 0) r.problem = "ip " + std::to_string(r.ip);
  if (r.needServerInfo != 1) r.problem = "need-server-info " + std::to_string(r.needServerInfo);
  if (r.serverFlag != 10240) r.problem = "server flag " + std::to_string(r.serverFlag);
  return r;
}

Bytes CenterReply::Encode() const {
  Bytes b(guid.begin(), guid.end());
  b.push_back(code);
  putText(b, centerPass);
  putText(b, dbIP);
  putText(b, parentIP);
  putText(b, command);
  putText(b, dbPass);
  putText(b, parentPass);
  put32(b, isChild);
  put32(b, id);
  put32(b, logFilter);
  put32(b, keepPingTimeOut);
  put16(b, maxClient);
  put16(b, port);
  put16(b, dbPort);
  put16(b, parentPort);
  putText(b, logIP);
  put16(b, logPort);
  return b;
}

Bytes ParentReply(uint8_t code) {
  Bytes b(16, 0x5A);
  b.push_back(code);
  return b;
}

Bytes CommonServerBody(uint32_t id, uint32_t type, uint32_t ip, uint16_t port) {
  Bytes b;
  put32(b, id);
  put32(b, type);
  put32(b, ip);
  put16(b, port);
  return b;
}

Bytes LeaveBody(uint32_t id, uint32_t type) {
  Bytes b;
  put32(b, id);
  put32(b, type);
  return b;
}

Bytes CommandBody(uint16_t id, const std::u16string& text, std::optional<uint16_t> needReply) {
  Bytes b;
  put16(b, id);
  putText(b, text);
  if (needReply) put16(b, *needReply);
  return b;
}

std::u16string CommandReplyText(const Bytes& body) {
  return units(body, 2, 256);
}

uint16_t CommandReplyID(const Bytes& body) {
  return body.size() < 2 ? 0 : static_cast<uint16_t>(body[0] | (body[1] << 8));
}

pactline::Message ReplyTo(const pactline::Message& request, uint16_t id, Bytes body) {
  pactline::Message m(id);
  if (auto r = request.GetRoute()) {
    r->Swap();
    m.SetRoute(*r);
  }
  m.SetBody(std::move(body));
  return m;
}

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::deque<Bytes> out;
  bool writing = false;
  bool open = true;
};

struct FakeUpstream::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  // Keeps run() going until the destructor stops it, so posted handlers always run.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acc{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  RegisterAnswer answer = RegisterAnswer::Reply(ParentReply(0));
  bool answerHeartbeats = false;
  std::map<uint16_t, Hook> hooks;
  std::vector<pactline::Message> received;
  std::vector<Registration> registrations;
  std::vector<std::shared_ptr<Conn>> conns;  // io thread only
  std::shared_ptr<Conn> last;                // guarded by mu
  size_t accepted = 0;
  size_t open = 0;

  void send(const std::shared_ptr<Conn>& c, const pactline::Message& m) {
    auto bytes = m.Encode();
    if (!bytes) return;
    c->out.push_back(std::move(*bytes));
    if (c->writing) return;
    c->writing = true;
    asio::co_spawn(io, writer(c), asio::detached);
  }

  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    while (!c->out.empty() && c->open) {
      Bytes b = std::move(c->out.front());
      c->out.pop_front();
      auto [ec, n] =
          co_await asio::async_write(c->sock, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    c->writing = false;
  }

  void closeConn(const std::shared_ptr<Conn>& c) {
    boost::system::error_code ec;
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
  }

  void handle(const std::shared_ptr<Conn>& c, pactline::Message m) {
    uint16_t id = m.GetMessageID();
    RegisterAnswer ans;
    bool heartbeat = false;
    Hook hook;
    {
      std::lock_guard lk(mu);
      received.push_back(m);
      if (id == 0x7000) {
        registrations.push_back(ParseRegistration(m.GetBody()));
        ans = answer;
      }
      heartbeat = id == pactline::MsgIDKeepAlive && answerHeartbeats;
      if (auto it = hooks.find(id); it != hooks.end()) hook = it->second;
    }
    cv.notify_all();
    if (id == 0x7000) {
      if (ans.kind == RegisterAnswer::Kind::Reply) {
        pactline::Message r(0x7001);
        r.SetBody(ans.body);
        send(c, r);
      } else if (ans.kind == RegisterAnswer::Kind::Close) {
        closeConn(c);
      }
    }
    if (heartbeat) {
      pactline::Message h(pactline::MsgIDKeepAlive);
      h.SetBody(pactline::NewMsgHeart(1).ToBytes());
      send(c, h);
    }
    if (hook) {
      for (auto& out : hook(m)) send(c, out);
    }
  }

  asio::awaitable<void> readLoop(std::shared_ptr<Conn> c) {
    pactline::DecodeState st;
    Bytes in;
    std::array<uint8_t, 4096> buf;
    for (;;) {
      auto [ec, n] =
          co_await c->sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      bool failed = false;
      for (;;) {
        auto r = pactline::Decode(st, in);
        if (r.err) {
          failed = true;
          break;
        }
        if (r.consumed == 0) break;
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.consumed));
        if (r.msg) handle(c, std::move(*r.msg));
      }
      if (failed) break;
    }
    c->open = false;
    closeConn(c);
    {
      std::lock_guard lk(mu);
      --open;
      if (last == c) last.reset();
    }
    cv.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
      if (ec) continue;
      auto c = std::make_shared<Conn>(std::move(sock));
      conns.push_back(c);
      {
        std::lock_guard lk(mu);
        ++accepted;
        ++open;
        last = c;
      }
      cv.notify_all();
      asio::co_spawn(io, readLoop(c), asio::detached);
    }
  }

  template <class Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred p) const {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, p);
  }
};

FakeUpstream::FakeUpstream() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acc.open(ep.protocol());
  impl_->acc.set_option(tcp::acceptor::reuse_address(true));
  impl_->acc.bind(ep);
  impl_->acc.listen();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([i = impl_.get()] { i->io.run(); });
}

FakeUpstream::~FakeUpstream() {
  Impl* i = impl_.get();
  asio::post(i->io, [i] {
    boost::system::error_code ec;
    i->acc.close(ec);
    for (auto& c : i->conns) i->closeConn(c);
  });
  // Let the closes run, then stop whatever is left.
  asio::post(i->io, [i] { i->io.stop(); });
  i->thread.join();
}

uint16_t FakeUpstream::Port() const {
  return impl_->acc.local_endpoint().port();
}
std::string FakeUpstream::Address() const {
  return "127.0.0.1:" + std::to_string(Port());
}

void FakeUpstream::SetRegisterAnswer(RegisterAnswer a) {
  std::lock_guard lk(impl_->mu);
  impl_->answer = std::move(a);
}

void FakeUpstream::SetAnswerHeartbeats(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->answerHeartbeats = on;
}

void FakeUpstream::SetHook(uint16_t id, Hook h) {
  std::lock_guard lk(impl_->mu);
  impl_->hooks[id] = std::move(h);
}

std::optional<Registration> FakeUpstream::WaitRegistration(size_t nth,
                                                           std::chrono::milliseconds limit) const {
  if (!impl_->waitFor(limit, [&] { return impl_->registrations.size() > nth; }))
    return std::nullopt;
  std::lock_guard lk(impl_->mu);
  return impl_->registrations[nth];
}

std::optional<pactline::Message> FakeUpstream::WaitMessage(uint16_t id, size_t nth,
                                                           std::chrono::milliseconds limit) const {
  std::optional<pactline::Message> found;
  impl_->waitFor(limit, [&] {
    size_t k = 0;
    for (const auto& m : impl_->received) {
      if (m.GetMessageID() == id && k++ == nth) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<pactline::Message> FakeUpstream::Received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

size_t FakeUpstream::Count(uint16_t id) const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& m : impl_->received) n += m.GetMessageID() == id;
  return n;
}

bool FakeUpstream::Push(pactline::Message m) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->last) return false;
  }
  Impl* i = impl_.get();
  asio::post(i->io, [i, m = std::move(m)] {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lk(i->mu);
      c = i->last;
    }
    if (c) i->send(c, m);
  });
  return true;
}

bool FakeUpstream::PushNotice(uint16_t id, Bytes body) {
  pactline::Message m(id);
  m.SetBody(std::move(body));
  return Push(std::move(m));
}

bool FakeUpstream::PushCommand(uint16_t cmdID, const std::u16string& text,
                               std::optional<uint16_t> needReply, uint16_t from, uint16_t to) {
  pactline::Message m(0x5002);
  pactline::MsgBaseRoute r;
  r.GUID.bytes.fill(0x11);
  r.FromServer = from;
  r.ToServer = to;
  r.ServerType = 4;
  m.SetRoute(r);
  m.SetBody(CommandBody(cmdID, text, needReply));
  return Push(std::move(m));
}

bool FakeUpstream::PushRaw(Bytes bytes) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->last) return false;
  }
  Impl* i = impl_.get();
  asio::post(i->io, [i, b = std::move(bytes)]() mutable {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lk(i->mu);
      c = i->last;
    }
    if (!c) return;
    c->out.push_back(std::move(b));
    if (!c->writing) {
      c->writing = true;
      asio::co_spawn(i->io, i->writer(c), asio::detached);
    }
  });
  return true;
}

void FakeUpstream::CloseConnection() {
  Impl* i = impl_.get();
  asio::post(i->io, [i] {
    for (auto& c : i->conns) i->closeConn(c);
  });
}

bool FakeUpstream::WaitConnected(size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->accepted >= n; });
}

bool FakeUpstream::WaitDisconnected(std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->accepted > 0 && impl_->open == 0; });
}

size_t FakeUpstream::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

}  // namespace testkit
