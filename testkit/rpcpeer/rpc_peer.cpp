// Fake RPC peer speaking the real frame format.
#include "testkit/rpcpeer/rpc_peer.h"

#include <boost/asio.hpp>

#include <chrono>
#include <thread>

#include "libs/namepb/data.h"
#include "libs/orvex/codec/proto/codec.h"
#include "libs/orvex/protocol/tcp/frame.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace testkit {

struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
};

struct RpcPeer::Impl : std::enable_shared_from_this<RpcPeer::Impl> {
  explicit Impl(RpcPeer* o)
      : owner(o), acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  RpcPeer* owner;
  asio::io_context io;
  tcp::acceptor acc;
  std::thread t;
  std::mutex mu;
  std::condition_variable cv;
  Mode mode = Mode::Answer;
  std::string prefix = "name-of-";
  std::string errText;
  uint32_t errStatus = 0;
  struct HeldReq {
    std::weak_ptr<Conn> c;
    orvex::proto::Header h;
    std::string body;
  };
  std::vector<HeldReq> held;
  std::vector<std::weak_ptr<Conn>> conns;
  std::vector<orvex::proto::Header> seen;

  void Notify() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }

  static std::string Frame(const orvex::proto::Header& h, const std::string& body) {
    orvex::Message m;
    m.header = std::make_unique<orvex::proto::Header>(h);
    m.Data = body;
    std::string out;
    (void)orvex::tcp::AppendFrame(orvex::proto::TheCodec(), m, out);
    return out;
  }

  // The answer to one request or heartbeat, as the current script says.
  std::string Answer(const orvex::proto::Header& req, const std::string& body, Mode m,
                     const std::string& et, uint32_t es, const std::string& pre) {
    orvex::proto::Header h;
    h.Seq = req.Seq;
    h.Service = req.Service;
    h.Method = req.Method;
    h.Type = req.Type == orvex::MessageTypeHeartbeat ? orvex::MessageTypeHeartbeat
                                                     : orvex::MessageTypeResponse;
    if (req.Type == orvex::MessageTypeHeartbeat) return Frame(h, "");
    if (!et.empty()) {
      h.Error = et;
      h.Status = es;
      return Frame(h, "garbage body that is never read");
    }
    if (m == Mode::BadBody) return Frame(h, std::string("\x12\x05\x61", 3));  // field 2 cut short
    namepb::Data in, out;
    if (in.Unmarshal(body)) {
      h.Error = "bad request body";
      h.Status = orvex::StatusUserError;
      return Frame(h, "");
    }
    out.Name = pre + in.App;
    return Frame(h, out.Marshal());
  }

  asio::awaitable<void> Write(std::shared_ptr<Conn> c, std::string bytes) {
    (void)co_await asio::async_write(c->sock, asio::buffer(bytes),
                                     asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> Serve(std::shared_ptr<Conn> c) {
    for (;;) {
      uint8_t fixed[8];
      auto [e1, n1] = co_await asio::async_read(c->sock, asio::buffer(fixed, 8),
                                                asio::as_tuple(asio::use_awaitable));
      if (e1) break;
      uint32_t total = 0;
      if (orvex::tcp::CheckPrefix(fixed) || orvex::tcp::CheckTotal(fixed + 4, total)) break;
      std::string rest(total - 8, '\0');
      auto [e2, n2] = co_await asio::async_read(c->sock, asio::buffer(rest),
                                                asio::as_tuple(asio::use_awaitable));
      if (e2) break;
      orvex::Message m = std::move(*orvex::proto::TheCodec().NewMessage());
      if (orvex::tcp::DecodeRest(orvex::proto::TheCodec(), std::move(rest), m)) break;
      auto& h = static_cast<orvex::proto::Header&>(*m.header);
      Mode mode_now;
      std::string et, pre;
      uint32_t es;
      {
        std::lock_guard lk(mu);
        seen.push_back(h);
        mode_now = mode;
        et = errText;
        es = errStatus;
        pre = prefix;
      }
      const bool hb = h.Type == orvex::MessageTypeHeartbeat;
      (hb ? owner->heartbeats_ : owner->requests_)++;
      Notify();
      if (mode_now == Mode::Silent) continue;
      if (hb) {
        co_await Write(c, Answer(h, m.Data, mode_now, et, es, pre));
        continue;
      }
      if (h.GetMeta("orvex_ignore_reply") == "yes") continue;
      if (mode_now == Mode::Hold) {
        std::lock_guard lk(mu);
        held.push_back({c, h, m.Data});
        cv.notify_all();
        continue;
      }
      if (mode_now == Mode::CloseOnRequest) break;
      if (mode_now == Mode::BadMagic) {
        co_await Write(c, "HTTP/1.1 400 Bad Request\r\n\r\n");
        continue;
      }
      co_await Write(c, Answer(h, m.Data, mode_now, et, es, pre));
    }
    boost::system::error_code ec;
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      s.set_option(tcp::no_delay(true), ec);
      auto c = std::make_shared<Conn>(std::move(s));
      {
        std::lock_guard lk(mu);
        conns.push_back(c);
      }
      owner->connections_++;
      Notify();
      asio::co_spawn(io, Serve(c), asio::detached);
    }
  }
};

RpcPeer::RpcPeer() : impl_(std::make_shared<Impl>(this)) {
  port_ = impl_->acc.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->AcceptLoop(), asio::detached);
  impl_->t = std::thread([i = impl_.get()] { i->io.run(); });
}

RpcPeer::~RpcPeer() {
  impl_->io.stop();
  impl_->t.join();
}

void RpcPeer::SetMode(Mode m) {
  std::lock_guard lk(impl_->mu);
  impl_->mode = m;
}
void RpcPeer::SetNamePrefix(std::string p) {
  std::lock_guard lk(impl_->mu);
  impl_->prefix = std::move(p);
}
void RpcPeer::SetReplyError(std::string text, uint32_t status) {
  std::lock_guard lk(impl_->mu);
  impl_->errText = std::move(text);
  impl_->errStatus = status;
}

void RpcPeer::ReleaseHeld() {
  asio::post(impl_->io, [i = impl_.get()] {
    std::vector<Impl::HeldReq> held;
    std::string pre;
    {
      std::lock_guard lk(i->mu);
      held.swap(i->held);
      pre = i->prefix;
    }
    for (auto& r : held)
      if (auto c = r.c.lock())
        asio::co_spawn(i->io, i->Write(c, i->Answer(r.h, r.body, Mode::Answer, "", 0, pre)),
                       asio::detached);
  });
}

void RpcPeer::CloseAll() {
  asio::post(impl_->io, [i = impl_.get()] {
    std::vector<std::weak_ptr<Conn>> cs;
    {
      std::lock_guard lk(i->mu);
      cs = i->conns;
    }
    for (auto& w : cs)
      if (auto c = w.lock()) {
        boost::system::error_code ec;
        c->sock.shutdown(tcp::socket::shutdown_both, ec);
        c->sock.close(ec);
      }
  });
}

int RpcPeer::Held() {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->held.size());
}

std::vector<orvex::proto::Header> RpcPeer::Seen() {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

bool RpcPeer::WaitFor(const std::function<bool()>& pred) {
  // Polls: the condition may depend on things this peer is never told about (log lines).
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace testkit
