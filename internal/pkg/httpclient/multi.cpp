// libcurl's multi interface on Asio: sockets on the context's reactor, time-outs on a steady
// timer, every libcurl call on one strand of the context.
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

struct Job {
  uint64_t id = 0;
  std::unique_ptr<Easy> easy;
  std::unique_ptr<Op> op;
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

class Service;

// One multi handle and its connection cache.
class Loop {
 public:
  Loop(Service& svc, const Executor& ex, Strand& strand, long max_connects);
  ~Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  CURLM* multi() const { return m_; }
  void Attach(CURL* h);
  // Runs libcurl on a readiness or time-out, then hands finished transfers on.
  void Action(curl_socket_t s, int ev);
  // With nothing in flight nothing needs waking: the timer goes, so the context can run out.
  void Idle(size_t active);
  // Process stop: closes every connection and watch (the handles are removed first).
  void Stop();
  size_t Sockets() const { return owned_.size() + foreign_.size(); }

 private:
  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int OnTimer(CURLM*, long ms, void* userp);
  static curl_socket_t OnOpen(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
  static int OnClose(void* clientp, curl_socket_t s);

  void WatchSocket(curl_socket_t s, int what);
  WatchPtr OpenForeign(curl_socket_t s);
  void CloseForeign(curl_socket_t s);
  void Arm(const WatchPtr& w);
  void Ready(const WatchPtr& w, int dir, const ErrorCode& ec);

  Service& svc_;
  Executor ex_;
  Strand& strand_;
  CURLM* m_;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, WatchPtr> owned_;
  std::unordered_map<curl_socket_t, WatchPtr> foreign_;
};

// The executor a Service about to be made by ServiceOf takes (guarded by its lock).
Executor& PendingExecutor() {
  static Executor ex;
  return ex;
}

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
        strand_(asio::make_strand(ex)),
        shared_(*this, ex, strand_, 100),
        fast_(*this, ex, strand_, 1024) {}

  Strand& strand() { return strand_; }
  uint64_t NextId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // On the strand.
  void Add(std::unique_ptr<Job> job);
  void Cancel(uint64_t id);
  void Done(Loop& loop, CURL* h, CURLcode rc);
  LoopCounts Counts() const { return {jobs_.size(), shared_.Sockets() + fast_.Sockets()}; }

  void shutdown() override;

 private:
  Loop& LoopOf(const Easy& e) { return e.pool() == Transport::Pool::kFast ? fast_ : shared_; }
  size_t Active(const Loop& l) const { return &l == &fast_ ? fast_active_ : shared_active_; }
  size_t& ActiveRef(const Loop& l) { return &l == &fast_ ? fast_active_ : shared_active_; }

  asio::posix::stream_descriptor anchor_;
  Strand strand_;
  Loop shared_;
  Loop fast_;
  size_t shared_active_ = 0;
  size_t fast_active_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Job>> jobs_;
  std::atomic<uint64_t> next_id_{1};
};

asio::execution_context::id Service::id;

Loop::Loop(Service& svc, const Executor& ex, Strand& strand, long max_connects)
    : svc_(svc), ex_(ex), strand_(strand), m_(curl_multi_init()), timer_(ex) {
  curl_multi_setopt(m_, CURLMOPT_SOCKETFUNCTION, &Loop::OnSocket);
  curl_multi_setopt(m_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(m_, CURLMOPT_TIMERFUNCTION, &Loop::OnTimer);
  curl_multi_setopt(m_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(m_, CURLMOPT_MAXCONNECTS, max_connects);
}

void Loop::Attach(CURL* h) {
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Loop::OnOpen);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Loop::OnClose);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
}

void Loop::Action(curl_socket_t s, int ev) {
  int running = 0;
  curl_multi_socket_action(m_, s, ev, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* h = msg->easy_handle;
    CURLcode rc = msg->data.result;
    svc_.Done(*this, h, rc);  // removes h: msg is gone after this
  }
}

void Loop::Idle(size_t active) {
  if (active == 0) timer_.cancel();
}

void Loop::Stop() {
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

void Service::Add(std::unique_ptr<Job> job) {
  Loop& l = LoopOf(*job->easy);
  CURL* h = job->easy->handle();
  l.Attach(h);
  curl_easy_setopt(h, CURLOPT_PRIVATE, job.get());
  ++ActiveRef(l);
  CURLMcode mc = curl_multi_add_handle(l.multi(), h);
  if (mc != CURLM_OK) {
    --ActiveRef(l);
    Res err = job->easy->Failed(curl_multi_strerror(mc));
    job->op.release()->Complete(std::move(err));
    l.Idle(Active(l));
    return;
  }
  uint64_t id = job->id;
  jobs_.emplace(id, std::move(job));
}

void Service::Done(Loop& loop, CURL* h, CURLcode rc) {
  char* priv = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv);
  curl_multi_remove_handle(loop.multi(), h);
  --ActiveRef(loop);
  auto it = jobs_.find(reinterpret_cast<Job*>(priv)->id);
  if (it != jobs_.end()) {
    std::unique_ptr<Job> job = std::move(it->second);
    jobs_.erase(it);
    Res r = job->easy->Finish(rc);
    job->op.release()->Complete(std::move(r));
  }
  loop.Idle(Active(loop));
}

void Service::Cancel(uint64_t id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;  // already finished
  std::unique_ptr<Job> job = std::move(it->second);
  jobs_.erase(it);
  Loop& l = LoopOf(*job->easy);
  // A transfer removed midway takes its connection with it (closed through OnClose).
  curl_multi_remove_handle(l.multi(), job->easy->handle());
  --ActiveRef(l);
  Res err = job->easy->Canceled();
  job->op.release()->Complete(std::move(err));
  job.reset();
  l.Idle(Active(l));
}

void Service::shutdown() {
  // Handlers are destroyed, never called, as every service of a context does at its stop.
  for (auto& [id, job] : jobs_)
    curl_multi_remove_handle(LoopOf(*job->easy).multi(), job->easy->handle());
  auto jobs = std::move(jobs_);
  jobs_.clear();
  jobs.clear();
  shared_active_ = fast_active_ = 0;
  shared_.Stop();
  fast_.Stop();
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
    auto job = std::make_unique<Job>();
    job->id = svc.NextId();
    job->easy = std::move(easy);
    uint64_t id = job->id;
    auto slot = asio::get_associated_cancellation_slot(op->handler);
    job->op = std::move(op);
    // The slot is set before the job can finish: its completion clears the slot.
    if (slot.is_connected()) {
      slot.assign([&svc, id](asio::cancellation_type) {
        asio::post(svc.strand(), [&svc, id] { svc.Cancel(id); });
      });
    }
    asio::post(svc.strand(), [&svc, job = std::move(job)]() mutable { svc.Add(std::move(job)); });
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
