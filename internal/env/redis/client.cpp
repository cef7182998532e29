// Pooled, pipelined hiredis connections driven by Asio strands.
#include "internal/env/redis/client.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <tuple>

#include "internal/env/redis/asio_adapter.h"
#include "libs/asio_impl/loops.h"

namespace brisend::env::redis {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(utils::Error, Reply)>;

const utils::Error& ErrNil() {
  static const utils::Error e("redis: nil");
  return e;
}

namespace {

Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::Nil;
  }
  return out;
}

// Splits "host:port" (IPv6 in brackets allowed); a missing port is 6379.
bool SplitAddr(const std::string& addr, std::string& host, std::string& port) {
  if (addr.empty()) return false;
  if (addr[0] == '[') {
    auto e = addr.find(']');
    if (e == std::string::npos) return false;
    host = addr.substr(1, e - 1);
    port = e + 2 <= addr.size() && addr[e + 1] == ':' ? addr.substr(e + 2) : "6379";
  } else {
    auto c = addr.rfind(':');
    host = c == std::string::npos ? addr : addr.substr(0, c);
    port = c == std::string::npos ? "6379" : addr.substr(c + 1);
  }
  if (host.empty()) host = "127.0.0.1";
  if (port.empty()) return false;
  for (char ch : port)
    if (ch < '0' || ch > '9') return false;
  return port.size() <= 5 && std::stoi(port) > 0 && std::stoi(port) < 65536;
}

}  // namespace

struct Request {
  Request(std::vector<std::string> a, Handler handler, asio::any_io_executor waiter = {})
      : args(std::move(a)), h(std::move(handler)), waiterEx(std::move(waiter)) {}
  std::vector<std::string> args;
  Handler h;  // empty for internal commands (AUTH, SELECT)
  asio::any_io_executor waiterEx;
  std::chrono::steady_clock::time_point deadline;  // set when sent
  bool done = false;
};
using RequestPtr = std::shared_ptr<Request>;

// One hiredis connection; everything below runs on `strand_`.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(const asio::any_io_executor& ex, const Options& opt)
      : opt_(opt),
        strand_(asiox::SerialExecutor(ex)),
        resolver_(strand_),
        dialTimer_(strand_),
        sweep_(strand_) {}

  ~Conn() {
    if (ac_) {
      auto* a = ac_;
      ac_ = nullptr;
      a->data = nullptr;  // the callbacks of its pending commands must not reach this object
      redisAsyncFree(a);
    }
  }

  void Submit(std::vector<std::string> args, Handler h, asio::any_io_executor waiter) {
    auto req = std::make_shared<Request>(std::move(args), std::move(h), std::move(waiter));
    asio::post(strand_, [self = shared_from_this(), req] { self->Start(req); });
  }

 private:
  enum class State { Down, Dialling, Ready };

  void Start(const RequestPtr& req) {
    if (state_ == State::Ready && ac_) {
      Send(req);
      return;
    }
    waiting_.push_back(req);
    if (state_ == State::Down) Dial();
  }

  static void Complete(const RequestPtr& req, utils::Error err, Reply rep) {
    if (req->done) return;
    req->done = true;
    if (!req->h) return;
    // Never inline: the waiter resumes on its own executor, outside hiredis callbacks.
    asio::post(req->waiterEx,
               [h = std::move(req->h), err = std::move(err), rep = std::move(rep)]() mutable {
                 std::move(h)(std::move(err), std::move(rep));
               });
  }

  void FailWaiting(const utils::Error& err) {
    auto w = std::move(waiting_);
    waiting_.clear();
    for (auto& r : w) Complete(r, err, {});
  }

  void Send(const RequestPtr& req) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(req->args.size());
    lens.reserve(req->args.size());
    for (const auto& a : req->args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* pd = new RequestPtr(req);
    if (redisAsyncCommandArgv(ac_, &Conn::OnReply, pd, static_cast<int>(argv.size()), argv.data(),
                              lens.data()) != REDIS_OK) {
      delete pd;
      Complete(req, utils::Error("redis: cannot send command"), {});
      return;
    }
    req->deadline = std::chrono::steady_clock::now() + opt_.commandTimeout;
    inflight_.push_back(req);
    ArmSweep();
  }

  // Replies come in the order the commands were sent, so only the oldest command still
  // waiting can be the first to reach its deadline: one timer per connection, set for that
  // command's deadline, serves every command in flight.
  void ArmSweep() {
    if (sweepArmed_ || inflight_.empty()) return;
    sweepArmed_ = true;
    sweep_.expires_at(inflight_.front()->deadline);
    sweep_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      self->sweepArmed_ = false;
      self->Sweep();
    });
  }

  void Sweep() {
    DropAnswered();
    if (inflight_.empty()) return;
    if (inflight_.front()->deadline <= std::chrono::steady_clock::now()) {
      Complete(inflight_.front(), utils::Error("redis: i/o timeout"), {});
      Discard();  // the stream is out of step now; the rest fail with the connection
      DropAnswered();
    }
    ArmSweep();
  }

  void DropAnswered() {
    while (!inflight_.empty() && inflight_.front()->done) inflight_.pop_front();
  }

  static void OnReply(redisAsyncContext* ac, void* r, void* pd) {
    RequestPtr req = *static_cast<RequestPtr*>(pd);
    delete static_cast<RequestPtr*>(pd);
    auto* self = static_cast<Conn*>(ac->data);
    auto* reply = static_cast<redisReply*>(r);
    if (!reply) {
      std::string why = ac->errstr && *ac->errstr ? ac->errstr : "connection closed";
      Complete(req, utils::Error("redis: " + why), {});
    } else if (reply->type == REDIS_REPLY_ERROR) {
      utils::Error err(std::string(reply->str, reply->len));
      if (!req->h && self) self->DiscardLater(ac);  // AUTH or SELECT refused
      Complete(req, std::move(err), {});
    } else {
      Complete(req, {}, Convert(reply));
    }
    if (self) self->DropAnswered();
  }

  void Dial() {
    state_ = State::Dialling;
    std::string host, port;
    if (!SplitAddr(opt_.addr, host, port)) {
      state_ = State::Down;
      FailWaiting(utils::Error("redis: invalid address \"" + opt_.addr + "\""));
      return;
    }
    ++dialGen_;
    auto gen = dialGen_;
    dialTimer_.expires_after(opt_.dialTimeout);
    dialTimer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (ec || self->dialGen_ != gen || self->state_ != State::Dialling) return;
      self->resolver_.cancel();
      self->DropContext();
      self->state_ = State::Down;
      self->FailWaiting(utils::Error("dial tcp " + self->opt_.addr + ": i/o timeout"));
    });
    resolver_.async_resolve(
        host, port,
        [self = shared_from_this(), gen](const boost::system::error_code& ec,
                                         asio::ip::tcp::resolver::results_type res) {
          if (self->dialGen_ != gen || self->state_ != State::Dialling) return;
          if (ec || res.empty()) {
            self->dialTimer_.cancel();
            self->state_ = State::Down;
            self->FailWaiting(utils::Error("dial tcp " + self->opt_.addr + ": " +
                                           (ec ? ec.message() : std::string("no address"))));
            return;
          }
          auto ep = res.begin()->endpoint();
          self->Connect(ep.address().to_string(), ep.port());
        });
  }

  void Connect(const std::string& ip, int port) {
    redisAsyncContext* ac = redisAsyncConnect(ip.c_str(), port);
    if (!ac || ac->err) {
      std::string why = ac ? ac->errstr : "out of memory";
      if (ac) redisAsyncFree(ac);
      dialTimer_.cancel();
      state_ = State::Down;
      FailWaiting(utils::Error("dial tcp " + opt_.addr + ": " + why));
      return;
    }
    ac->data = this;
    ac_ = ac;
    AsioAdapter::Attach(ac, strand_);
    redisAsyncSetConnectCallback(ac, &Conn::OnConnect);
    redisAsyncSetDisconnectCallback(ac, &Conn::OnDisconnect);
  }

  static void OnConnect(const redisAsyncContext* cac, int status) {
    auto* ac = const_cast<redisAsyncContext*>(cac);
    auto* self = static_cast<Conn*>(ac->data);
    if (!self || self->ac_ != ac) return;
    self->dialTimer_.cancel();
    if (status != REDIS_OK) {
      // hiredis frees the context after this callback.
      std::string why = ac->errstr ? ac->errstr : "connect failed";
      self->ac_ = nullptr;
      self->state_ = State::Down;
      self->FailWaiting(utils::Error("dial tcp " + self->opt_.addr + ": " + why));
      return;
    }
    self->state_ = State::Ready;
    // Pipelined ahead of everything waiting, so those run authenticated on the right db.
    if (!self->opt_.password.empty()) {
      self->Send(std::make_shared<Request>(std::vector<std::string>{"AUTH", self->opt_.password},
                                           Handler()));
    }
    if (self->opt_.db != 0) {
      self->Send(std::make_shared<Request>(
          std::vector<std::string>{"SELECT", std::to_string(self->opt_.db)}, Handler()));
    }
    auto w = std::move(self->waiting_);
    self->waiting_.clear();
    for (auto& r : w) {
      if (self->ac_) {
        self->Send(r);
      } else {
        Complete(r, utils::Error("redis: connection closed"), {});
      }
    }
  }

  static void OnDisconnect(const redisAsyncContext* cac, int) {
    auto* ac = const_cast<redisAsyncContext*>(cac);
    auto* self = static_cast<Conn*>(ac->data);
    if (self && self->ac_ == ac) {
      self->ac_ = nullptr;  // hiredis frees it
      self->state_ = State::Down;
    }
  }

  // Frees the current context; its pending commands complete with an error.
  void DropContext() {
    if (!ac_) return;
    auto* a = ac_;
    ac_ = nullptr;
    redisAsyncFree(a);
  }

  void Discard() {
    state_ = State::Down;
    DropContext();
  }

  // From inside a hiredis callback: free on the next turn of the strand.
  void DiscardLater(redisAsyncContext* ac) {
    asio::post(strand_, [self = shared_from_this(), ac] {
      if (self->ac_ == ac) self->Discard();
    });
  }

  Options opt_;
  asio::any_io_executor strand_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer dialTimer_;
  asio::steady_timer sweep_;  // the deadline of the oldest command in flight
  bool sweepArmed_ = false;
  std::deque<RequestPtr> inflight_;  // sent, in order; answered ones leave from the front
  uint64_t dialGen_ = 0;
  State state_ = State::Down;
  redisAsyncContext* ac_ = nullptr;
  std::deque<RequestPtr> waiting_;
};

RedisClient::RedisClient(const asio::any_io_executor& ex, Options opt) : opt_(std::move(opt)) {
  int n = opt_.poolSize < 1 ? 1 : opt_.poolSize;
  conns_.reserve(n);
  for (int i = 0; i < n; ++i) conns_.push_back(std::make_shared<Conn>(ex, opt_));
}

RedisClient::~RedisClient() = default;

std::shared_ptr<Conn> RedisClient::Pick() {
  return conns_[next_.fetch_add(1, std::memory_order_relaxed) % conns_.size()];
}

asio::awaitable<utils::Result<Reply>> RedisClient::Do(std::vector<std::string> args) {
  auto conn = Pick();
  auto waiter = co_await asio::this_coro::executor;
  // The initiation is built outside the co_await: g++ 12 destroys temporaries made inside a
  // co_await expression twice.
  auto init = [conn, waiter](auto handler, std::vector<std::string> a) {
    // The reply comes back on the handler's own executor, with work tracked until then.
    asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler, waiter),
                                            asio::execution::outstanding_work.tracked);
    conn->Submit(std::move(a), Handler(std::move(handler)), std::move(ex));
  };
  std::tuple<utils::Error, Reply> res =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(utils::Error, Reply)>(
          init, asio::use_awaitable, std::move(args));
  auto& err = std::get<0>(res);
  auto& rep = std::get<1>(res);
  if (err) co_return std::move(err);
  co_return std::move(rep);
}

namespace {

utils::Error TypeError(const char* want) {
  return utils::Error(std::string("redis: unexpected reply type, want ") + want);
}

utils::Result<std::string> AsString(utils::Result<Reply> r) {
  if (!r) return r.error();
  if (r->type == Reply::Type::Nil) return ErrNil();
  if (r->type != Reply::Type::String && r->type != Reply::Type::Status) return TypeError("string");
  return std::move(r->str);
}

utils::Result<int64_t> AsInt(utils::Result<Reply> r) {
  if (!r) return r.error();
  if (r->type != Reply::Type::Integer) return TypeError("integer");
  return r->integer;
}

utils::Error AsOK(utils::Result<Reply> r) {
  if (!r) return r.error();
  return {};
}

template <class... A>
std::vector<std::string> Cmd(A&&... a) {
  std::vector<std::string> v;
  v.reserve(sizeof...(a));
  (v.emplace_back(std::forward<A>(a)), ...);
  return v;
}

template <class... A>
std::vector<std::string> CmdWith(std::vector<std::string> more, A&&... a) {
  auto v = Cmd(std::forward<A>(a)...);
  for (auto& m : more) v.push_back(std::move(m));
  return v;
}

}  // namespace

asio::awaitable<utils::Error> RedisClient::Ping() {
  co_return AsOK(co_await Do(Cmd("PING")));
}

asio::awaitable<utils::Result<std::string>> RedisClient::Get(std::string key) {
  co_return AsString(co_await Do(Cmd("GET", std::move(key))));
}

asio::awaitable<utils::Error> RedisClient::Set(std::string key, std::string value,
                                               std::chrono::seconds ttl) {
  auto args = Cmd("SET", std::move(key), std::move(value));
  if (ttl.count() > 0) {
    args.emplace_back("EX");
    args.push_back(std::to_string(ttl.count()));
  }
  co_return AsOK(co_await Do(std::move(args)));
}

asio::awaitable<utils::Result<int64_t>> RedisClient::Incr(std::string key) {
  co_return AsInt(co_await Do(Cmd("INCR", std::move(key))));
}

asio::awaitable<utils::Result<int64_t>> RedisClient::IncrExpire(std::string key,
                                                                std::chrono::seconds ttl) {
  static const std::string script =
      "local n = redis.call('INCR', KEYS[1]) "
      "if redis.call('TTL', KEYS[1]) < 0 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end "
      "return n";
  co_return AsInt(co_await Do(
      Cmd("EVAL", script, "1", std::move(key), std::to_string(ttl.count() > 0 ? ttl.count() : 1))));
}

asio::awaitable<utils::Result<int64_t>> RedisClient::Del(std::vector<std::string> keys) {
  co_return AsInt(co_await Do(CmdWith(std::move(keys), "DEL")));
}

asio::awaitable<utils::Result<bool>> RedisClient::Expire(std::string key,
                                                         std::chrono::seconds ttl) {
  auto r = AsInt(co_await Do(Cmd("EXPIRE", std::move(key), std::to_string(ttl.count()))));
  if (!r) co_return r.error();
  co_return *r == 1;
}

asio::awaitable<utils::Result<int64_t>> RedisClient::TTL(std::string key) {
  co_return AsInt(co_await Do(Cmd("TTL", std::move(key))));
}

asio::awaitable<utils::Result<bool>> RedisClient::Exists(std::string key) {
  auto r = AsInt(co_await Do(Cmd("EXISTS", std::move(key))));
  if (!r) co_return r.error();
  co_return *r > 0;
}

asio::awaitable<utils::Result<std::string>> RedisClient::HGet(std::string key, std::string field) {
  co_return AsString(co_await Do(Cmd("HGET", std::move(key), std::move(field))));
}

asio::awaitable<utils::Error> RedisClient::HSet(std::string key, std::string field,
                                                std::string value) {
  co_return AsOK(co_await Do(Cmd("HSET", std::move(key), std::move(field), std::move(value))));
}

asio::awaitable<utils::Result<int64_t>> RedisClient::HIncrBy(std::string key, std::string field,
                                                             int64_t by) {
  co_return AsInt(
      co_await Do(Cmd("HINCRBY", std::move(key), std::move(field), std::to_string(by))));
}

asio::awaitable<utils::Result<std::vector<std::pair<std::string, std::string>>>>
RedisClient::HGetAll(std::string key) {
  auto r = co_await Do(Cmd("HGETALL", std::move(key)));
  if (!r) co_return r.error();
  if (r->type != Reply::Type::Array || r->elements.size() % 2 != 0) co_return TypeError("array");
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(r->elements.size() / 2);
  for (std::size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    out.emplace_back(std::move(r->elements[i].str), std::move(r->elements[i + 1].str));
  }
  co_return out;
}

asio::awaitable<utils::Result<int64_t>> RedisClient::HDel(std::string key, std::string field) {
  co_return AsInt(co_await Do(Cmd("HDEL", std::move(key), std::move(field))));
}

asio::awaitable<utils::Result<int64_t>> RedisClient::LPush(std::string key,
                                                           std::vector<std::string> values) {
  co_return AsInt(co_await Do(CmdWith(std::move(values), "LPUSH", std::move(key))));
}

asio::awaitable<utils::Result<int64_t>> RedisClient::RPush(std::string key,
                                                           std::vector<std::string> values) {
  co_return AsInt(co_await Do(CmdWith(std::move(values), "RPUSH", std::move(key))));
}

asio::awaitable<utils::Result<std::string>> RedisClient::LPop(std::string key) {
  co_return AsString(co_await Do(Cmd("LPOP", std::move(key))));
}

asio::awaitable<utils::Result<std::string>> RedisClient::RPop(std::string key) {
  co_return AsString(co_await Do(Cmd("RPOP", std::move(key))));
}

asio::awaitable<utils::Result<int64_t>> RedisClient::LLen(std::string key) {
  co_return AsInt(co_await Do(Cmd("LLEN", std::move(key))));
}

asio::awaitable<utils::Result<std::vector<std::string>>> RedisClient::LRange(std::string key,
                                                                             int64_t start,
                                                                             int64_t stop) {
  auto r = co_await Do(Cmd("LRANGE", std::move(key), std::to_string(start), std::to_string(stop)));
  if (!r) co_return r.error();
  if (r->type != Reply::Type::Array) co_return TypeError("array");
  std::vector<std::string> out;
  for (auto& e : r->elements) out.push_back(std::move(e.str));
  co_return out;
}

asio::awaitable<utils::Error> RedisClient::LTrim(std::string key, int64_t start, int64_t stop) {
  co_return AsOK(
      co_await Do(Cmd("LTRIM", std::move(key), std::to_string(start), std::to_string(stop))));
}

asio::awaitable<utils::Result<int64_t>> RedisClient::Publish(std::string channel,
                                                             std::string message) {
  co_return AsInt(co_await Do(Cmd("PUBLISH", std::move(channel), std::move(message))));
}

}  // namespace brisend::env::redis
