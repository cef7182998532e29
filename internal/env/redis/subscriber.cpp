#include "internal/env/redis/subscriber.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <unistd.h>

#include <memory>

namespace brisend::env::redis {
namespace {

struct CtxFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Ctx = std::unique_ptr<redisContext, CtxFree>;

bool SplitHostPort(const std::string& addr, std::string& host, int& port) {
  auto c = addr.rfind(':');
  host = c == std::string::npos ? addr : addr.substr(0, c);
  if (!host.empty() && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  port = 6379;
  if (c == std::string::npos) return true;
  std::string p = addr.substr(c + 1);
  if (p.empty() || p.size() > 5) return false;
  port = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return false;
    port = port * 10 + (ch - '0');
  }
  return port > 0 && port < 65536;
}

timeval ToTimeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000),
                 static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

utils::Error CtxError(redisContext* c, const char* what) {
  return utils::Error(std::string("redis: ") + what + ": " +
                      (c && c->errstr[0] ? c->errstr : "connection closed"));
}

// One synchronous command during set-up; error replies become errors.
utils::Error Command(redisContext* c, std::initializer_list<std::string> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (!r) return CtxError(c, "command");
  utils::Error err;
  if (r->type == REDIS_REPLY_ERROR) err = utils::Error(std::string(r->str, r->len));
  freeReplyObject(r);
  return err;
}

}  // namespace

Subscriber::Subscriber(Options opt, std::string channel, Callbacks cb,
                       std::chrono::milliseconds retryDelay)
    : opt_(std::move(opt)), channel_(std::move(channel)), cb_(std::move(cb)), retry_(retryDelay) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Subscriber::~Subscriber() {
  Stop();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void Subscriber::Start() {
  if (th_.joinable()) return;
  // Drop wake-ups left by an earlier Stop.
  char buf[64];
  while (wake_[0] >= 0 && ::read(wake_[0], buf, sizeof buf) > 0) {
  }
  stop_ = false;
  th_ = std::thread([this] { Run(); });
}

void Subscriber::Stop() {
  stop_ = true;
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  if (th_.joinable()) th_.join();
}

bool Subscriber::WaitStop(std::chrono::milliseconds d) {
  if (stop_) return true;
  pollfd p{wake_[0], POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(d.count()));
  return stop_.load();
}

void Subscriber::Run() {
  auto report = [this](const utils::Error& e) {
    if (cb_.onError) cb_.onError(e);
  };
  while (!stop_) {
    std::string host;
    int port = 0;
    if (!SplitHostPort(opt_.addr, host, port)) {
      report(utils::Error("redis: invalid address \"" + opt_.addr + "\""));
      if (WaitStop(retry_)) return;
      continue;
    }
    Ctx c(redisConnectWithTimeout(host.c_str(), port, ToTimeval(opt_.dialTimeout)));
    utils::Error err;
    if (!c || c->err) {
      err = CtxError(c.get(), "dial");
    } else {
      // Set-up replies come back within the command time-out; afterwards reads wait on poll.
      redisSetTimeout(c.get(), ToTimeval(opt_.commandTimeout));
      if (!opt_.password.empty()) err = Command(c.get(), {"AUTH", opt_.password});
    }
    if (!err) {
      const char* argv[] = {"SUBSCRIBE", channel_.c_str()};
      size_t lens[] = {9, channel_.size()};
      if (redisAppendCommandArgv(c.get(), 2, argv, lens) != REDIS_OK)
        err = CtxError(c.get(), "subscribe");
    }
    if (!err) {
      int done = 0;
      while (!done) {
        if (redisBufferWrite(c.get(), &done) != REDIS_OK) {
          err = CtxError(c.get(), "subscribe");
          break;
        }
      }
    }
    // Receive loop: drain parsed replies, then wait for the socket or the stop pipe.
    while (!err && !stop_) {
      void* raw = nullptr;
      if (redisGetReplyFromReader(c.get(), &raw) != REDIS_OK) {
        err = CtxError(c.get(), "receive");
        break;
      }
      if (!raw) {
        pollfd p[2] = {{c->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (stop_) return;
        if (n < 0) continue;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
          if (redisBufferRead(c.get()) != REDIS_OK) err = CtxError(c.get(), "receive");
        }
        continue;
      }
      std::unique_ptr<redisReply, void (*)(void*)> r(static_cast<redisReply*>(raw),
                                                     freeReplyObject);
      if (r->type == REDIS_REPLY_ERROR) {
        report(utils::Error(std::string(r->str, r->len)));  // an error value: logged, go on
        continue;
      }
      if (r->type != REDIS_REPLY_ARRAY || r->elements < 3 ||
          r->element[0]->type != REDIS_REPLY_STRING) {
        continue;  // other notices
      }
      std::string kind(r->element[0]->str, r->element[0]->len);
      if (kind == "message" && r->element[1]->type == REDIS_REPLY_STRING &&
          r->element[2]->type == REDIS_REPLY_STRING) {
        if (cb_.onMessage) {
          cb_.onMessage(std::string(r->element[1]->str, r->element[1]->len),
                        std::string(r->element[2]->str, r->element[2]->len));
        }
      } else if (kind == "subscribe") {
        if (cb_.onSubscribed) cb_.onSubscribed();
      }
    }
    if (stop_) return;
    if (err) report(err);
    if (WaitStop(retry_)) return;
  }
}

}  // namespace brisend::env::redis
