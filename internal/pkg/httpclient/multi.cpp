// libcurl's multi interface on Asio: sockets on the context's reactor, time-outs on a steady
// timer, each multi handle used on a strand of its own.
#include "internal/pkg/httpclient/multi.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace brisend::httpclient::detail {
namespace {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using Strand = asio::strand<Executor>;
using Res = ::utils::Result<Response>;
using ErrorCode = boost::system::error_code;

// The caller's side of a transfer: its completion handler, resumed through the handler's
// own executor (work tracked until then).
struct Op {
  virtual ~Op() = default;
  // Hands r to the handler; consumes the op.
  virtual void Complete(Res r) = 0;
};

template <class Handler>
struct OpImpl final : Op {
  using Work = decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                     asio::execution::outstanding_work.tracked));
  Handler handler;
  Work work;
  explicit OpImpl(Handler&& h)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler),
                          asio::execution::outstanding_work.tracked)) {}
  void Complete(Res r) override {
    std::unique_ptr<OpImpl> self(this);
    Work ex = work;
    asio::post(ex, [self = std::move(self), r = std::move(r)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(self->handler);
      if (slot.is_connected()) slot.clear();
      Handler h = std::move(self->handler);
      self.reset();
      std::move(h)(std::move(r));
    });
  }
};

class Loop;

struct Job {
  uint64_t id = 0;
  std::unique_ptr<Easy> easy;
  std::unique_ptr<Op> op;
  Loop* loop = nullptr;  // set by Add, for the checked opener
};

// A socket libcurl asked us to watch. Owned: opened by us for libcurl (OPENSOCKETFUNCTION)
// and closed by us when libcurl is done with it, so the reactor never holds a number that
// libcurl closed behind its back. Foreign (libcurl's own, e.g. its resolver's wake-up pipe):
// watched through a duplicate of our own, closed when libcurl stops asking.
struct Watch {
  Watch(const Executor& ex, curl_socket_t s, bool o) : desc(ex), fd(s), owned(o) {}
  asio::posix::stream_descriptor desc;
  curl_socket_t fd;  // libcurl's number
  bool owned;
  int want = 0;  // CURL_POLL_IN / OUT bits
  bool reading = false;
  bool writing = false;
  bool closed = false;
};
using WatchPtr = std::shared_ptr<Watch>;

// One multi handle, its connection cache, its timer and the sockets it watches, all used on
// its own strand only. Loops of one context run in parallel when it has several threads.
class Loop {
 public:
  Loop(const Executor& ex, long max_connects);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Strand& strand() { return strand_; }
  // Transfers handed to this loop and not yet ended. Any thread.
  size_t Load() const { return load_.load(std::memory_order_relaxed); }
  void Reserve() { load_.fetch_add(1, std::memory_order_relaxed); }

  // On the strand.
  void Add(std::unique_ptr<Job> job);
  void Cancel(uint64_t id);
  // Process stop: drops every transfer (handlers destroyed, not called), closes every
  // connection and watch.
  void Stop();
  size_t Transfers() const { return jobs_.size(); }
  size_t Sockets() const { return owned_.size() + foreign_.size(); }

 private:
  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int OnTimer(CURLM*, long ms, void* userp);
  static curl_socket_t OnOpen(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
  // OnOpen behind the request's peer check (clientp: the Job).
  static curl_socket_t OnOpenChecked(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
  static int OnClose(void* clientp, curl_socket_t s);

  // Runs libcurl on a readiness or time-out, then hands finished transfers on.
  void Action(curl_socket_t s, int ev);
  void Done(CURL* h, CURLcode rc);
  // Ends the job's part here; with nothing left in flight the timer goes, so that the
  // context can run out of work.
  void Release();
  void WatchSocket(curl_socket_t s, int what);
  WatchPtr OpenForeign(curl_socket_t s);
  void CloseForeign(curl_socket_t s);
  void Arm(const WatchPtr& w);
  void Ready(const WatchPtr& w, int dir, const ErrorCode& ec);

  Executor ex_;
  Strand strand_;
  CURLM* m_;
  asio::steady_timer timer_;
  std::atomic<size_t> load_{0};
  std::unordered_map<uint64_t, std::unique_ptr<Job>> jobs_;
  std::unordered_map<curl_socket_t, WatchPtr> owned_;
  std::unordered_map<curl_socket_t, WatchPtr> foreign_;
};

// The executor a Service about to be made by ServiceOf takes (guarded by its lock).
Executor& PendingExecutor() {
  static Executor ex;
  return ex;
}

// The loops of one execution context.
class Service final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  // Made by use_service under ServiceOf's lock, with the executor it names.
  explicit Service(asio::execution_context& ctx) : Service(ctx, PendingExecutor()) {}
  // ex: an executor of the context, not a strand, not tracking work.
  Service(asio::execution_context& ctx, const Executor& ex)
      : asio::execution_context::service(ctx),
        // Made first, so that the reactor and the descriptor and strand services stand
        // before this one: they are shut down after it and destroyed after it.
        anchor_(ex),
        shared_(ex, 100) {
    for (auto& f : fast_) f = std::make_unique<Loop>(ex, kFastCache);
  }

  uint64_t NextId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // The loop for a transfer of this pool, its load counted at once. Any thread.
  Loop& Choose(Transport::Pool pool) {
    Loop* best = &shared_;
    if (pool == Transport::Pool::kFast) {
      best = fast_[0].get();
      for (const auto& f : fast_) {
        if (f->Load() < best->Load()) best = f.get();
      }
    }
    best->Reserve();
    return *best;
  }

  LoopCounts Counts() const {
    LoopCounts c{shared_.Transfers(), shared_.Sockets()};
    for (const auto& f : fast_) {
      c.transfers += f->Transfers();
      c.sockets += f->Sockets();
    }
    return c;
  }

  void shutdown() override {
    shared_.Stop();
    for (auto& f : fast_) f->Stop();
  }

 private:
  // libcurl looks for an idle connection by walking every connection it keeps to the host,
  // so one cache of thousands of busy connections costs a walk of thousands per request:
  // the fast client's cache is split into shards, and a request goes to the least busy one.
  static constexpr size_t kFastShards = 16;
  static constexpr long kFastCache = 1024;  // kept connections per shard

  asio::posix::stream_descriptor anchor_;
  Loop shared_;
  std::unique_ptr<Loop> fast_[kFastShards];
  std::atomic<uint64_t> next_id_{1};
};

asio::execution_context::id Service::id;

Loop::Loop(const Executor& ex, long max_connects)
    : ex_(ex), strand_(asio::make_strand(ex)), m_(curl_multi_init()), timer_(ex) {
  curl_multi_setopt(m_, CURLMOPT_SOCKETFUNCTION, &Loop::OnSocket);
  curl_multi_setopt(m_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(m_, CURLMOPT_TIMERFUNCTION, &Loop::OnTimer);
  curl_multi_setopt(m_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(m_, CURLMOPT_MAXCONNECTS, max_connects);
}

Loop::~Loop() {
  if (m_) curl_multi_cleanup(m_);
}

void Loop::Add(std::unique_ptr<Job> job) {
  CURL* h = job->easy->handle();
  job->loop = this;
  if (job->easy->ChecksPeer()) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Loop::OnOpenChecked);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, job.get());
  } else {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Loop::OnOpen);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  }
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Loop::OnClose);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_PRIVATE, job.get());
  CURLMcode mc = curl_multi_add_handle(m_, h);
  if (mc != CURLM_OK) {
    Res err = job->easy->Failed(curl_multi_strerror(mc));
    job->op.release()->Complete(std::move(err));
    Release();
    return;
  }
  uint64_t id = job->id;
  jobs_.emplace(id, std::move(job));
}

void Loop::Action(curl_socket_t s, int ev) {
  int running = 0;
  curl_multi_socket_action(m_, s, ev, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* h = msg->easy_handle;
    CURLcode rc = msg->data.result;
    Done(h, rc);  // removes h: msg is gone after this
  }
}

void Loop::Done(CURL* h, CURLcode rc) {
  char* priv = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv);
  curl_multi_remove_handle(m_, h);
  auto it = jobs_.find(reinterpret_cast<Job*>(priv)->id);
  if (it == jobs_.end()) return;
  std::unique_ptr<Job> job = std::move(it->second);
  jobs_.erase(it);
  Res r = job->easy->Finish(rc);
  job->op.release()->Complete(std::move(r));
  job.reset();
  Release();
}

void Loop::Cancel(uint64_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;  // already ended
  std::unique_ptr<Job> job = std::move(it->second);
  jobs_.erase(it);
  // A transfer removed midway takes its connection with it (closed through OnClose).
  curl_multi_remove_handle(m_, job->easy->handle());
  Res err = job->easy->Canceled();
  job->op.release()->Complete(std::move(err));
  job.reset();
  Release();
}

void Loop::Release() {
  if (load_.fetch_sub(1, std::memory_order_relaxed) == 1 && jobs_.empty()) timer_.cancel();
}

void Loop::Stop() {
  // Handlers are destroyed, never called, as every service of a context does at its stop.
  for (auto& [id, job] : jobs_) curl_multi_remove_handle(m_, job->easy->handle());
  auto jobs = std::move(jobs_);
  jobs_.clear();
  jobs.clear();
  curl_multi_cleanup(m_);  // closes the kept connections through OnClose
  m_ = nullptr;
  timer_.cancel();
  ErrorCode ec;
  for (auto& [fd, w] : owned_) {
    w->closed = true;
    w->desc.close(ec);
  }
  for (auto& [fd, w] : foreign_) {
    w->closed = true;
    w->desc.close(ec);
  }
  owned_.clear();
  foreign_.clear();
}

int Loop::OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  static_cast<Loop*>(userp)->WatchSocket(s, what);
  return 0;
}

void Loop::WatchSocket(curl_socket_t s, int what) {
  WatchPtr w;
  if (auto it = owned_.find(s); it != owned_.end()) {
    w = it->second;
  } else if (auto jt = foreign_.find(s); jt != foreign_.end()) {
    w = jt->second;
  }
  if (what == CURL_POLL_REMOVE) {
    if (!w) return;
    w->want = 0;
    if (w->owned) {
      // Kept for reuse, or about to be closed: no wait may hold the context meanwhile.
      ErrorCode ec;
      w->desc.cancel(ec);
    } else {
      CloseForeign(s);
    }
    return;
  }
  if (!w && !(w = OpenForeign(s))) return;  // cannot watch it: libcurl's timer still runs
  w->want = what;
  Arm(w);
}

WatchPtr Loop::OpenForeign(curl_socket_t s) {
  int d = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return nullptr;
  auto w = std::make_shared<Watch>(ex_, s, false);
  ErrorCode ec;
  w->desc.assign(d, ec);
  if (ec) {
    ::close(d);
    return nullptr;
  }
  foreign_[s] = w;
  return w;
}

void Loop::CloseForeign(curl_socket_t s) {
  auto it = foreign_.find(s);
  if (it == foreign_.end()) return;
  WatchPtr w = std::move(it->second);
  foreign_.erase(it);
  w->closed = true;
  ErrorCode ec;
  w->desc.close(ec);
}

void Loop::Arm(const WatchPtr& w) {
  if (w->closed) return;
  if ((w->want & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->desc.async_wait(asio::posix::descriptor_base::wait_read,
                       asio::bind_executor(strand_, [this, w](const ErrorCode& ec) {
                         w->reading = false;
                         Ready(w, CURL_CSELECT_IN, ec);
                       }));
  }
  if ((w->want & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->desc.async_wait(asio::posix::descriptor_base::wait_write,
                       asio::bind_executor(strand_, [this, w](const ErrorCode& ec) {
                         w->writing = false;
                         Ready(w, CURL_CSELECT_OUT, ec);
                       }));
  }
}

void Loop::Ready(const WatchPtr& w, int dir, const ErrorCode& ec) {
  if (w->closed) return;
  if (ec == asio::error::operation_aborted) {
    Arm(w);  // libcurl may have asked again before the cancelled wait came back
    return;
  }
  int mask = dir == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if (!(w->want & mask)) return;
  Action(w->fd, ec ? CURL_CSELECT_ERR : dir);
  if (!ec) Arm(w);
}

int Loop::OnTimer(CURLM*, long ms, void* userp) {
  auto* l = static_cast<Loop*>(userp);
  if (ms < 0) {
    l->timer_.cancel();
    return 0;
  }
  l->timer_.expires_after(std::chrono::milliseconds(ms));
  l->timer_.async_wait(asio::bind_executor(l->strand_, [l](const ErrorCode& ec) {
    if (!ec) l->Action(CURL_SOCKET_TIMEOUT, 0);
  }));
  return 0;
}

curl_socket_t Loop::OnOpen(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* l = static_cast<Loop*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  l->CloseForeign(fd);  // a stale duplicate under a number libcurl closed and reuses
  auto w = std::make_shared<Watch>(l->ex_, fd, true);
  ErrorCode ec;
  w->desc.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  l->owned_[fd] = std::move(w);
  return fd;
}

curl_socket_t Loop::OnOpenChecked(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* job = static_cast<Job*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN || !job->easy->PeerAllowed(&addr->addr)) return CURL_SOCKET_BAD;
  return OnOpen(job->loop, purpose, addr);
}

int Loop::OnClose(void* clientp, curl_socket_t s) {
  auto* l = static_cast<Loop*>(clientp);
  auto it = l->owned_.find(s);
  if (it == l->owned_.end()) return ::close(s);
  WatchPtr w = std::move(it->second);
  l->owned_.erase(it);
  w->closed = true;
  w->want = 0;
  ErrorCode ec;
  w->desc.close(ec);  // pending waits end as aborted and find the watch closed
  return 0;
}

// The executor under the caller's strands, without work tracking.
Executor BaseExecutor(const Executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return BaseExecutor(s->get_inner_executor());
  }
  if (auto* s = ex.target<Strand>()) return BaseExecutor(s->get_inner_executor());
  return asio::prefer(ex, asio::execution::outstanding_work.untracked);
}

// The driver of the executor's context, made on first use.
Service& ServiceOf(const Executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  static std::mutex mu;
  std::lock_guard lk(mu);
  if (asio::has_service<Service>(ctx)) return asio::use_service<Service>(ctx);
  PendingExecutor() = BaseExecutor(ex);
  Service& s = asio::use_service<Service>(ctx);
  PendingExecutor() = Executor();
  return s;
}

// Starts the transfer from the caller's thread: the job goes to the strand, and the
// caller's cancellation slot (if any) cancels it there.
struct Launch {
  template <class Handler>
  void operator()(Handler handler, Easy* raw) const {
    std::unique_ptr<Easy> easy(raw);
    Executor ex = asio::get_associated_executor(handler);
    Service& svc = ServiceOf(ex);
    auto op = std::make_unique<OpImpl<Handler>>(std::move(handler));
    Loop& loop = svc.Choose(easy->pool());
    auto job = std::make_unique<Job>();
    job->id = svc.NextId();
    job->easy = std::move(easy);
    uint64_t id = job->id;
    auto slot = asio::get_associated_cancellation_slot(op->handler);
    job->op = std::move(op);
    // The slot is set before the job can end: its completion clears the slot.
    if (slot.is_connected()) {
      slot.assign([&loop, id](asio::cancellation_type) {
        asio::post(loop.strand(), [&loop, id] { loop.Cancel(id); });
      });
    }
    asio::post(loop.strand(),
               [&loop, job = std::move(job)]() mutable { loop.Add(std::move(job)); });
  }
};

constexpr Launch kLaunch{};

}  // namespace

asio::awaitable<Res> RunOnLoop(std::unique_ptr<Easy> easy) {
  Easy* raw = easy.release();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Res)>(
      kLaunch, asio::use_awaitable, raw);
}

LoopCounts Counts(asio::io_context& io) {
  if (!asio::has_service<Service>(io)) return {};
  return asio::use_service<Service>(io).Counts();
}

}  // namespace brisend::httpclient::detail
