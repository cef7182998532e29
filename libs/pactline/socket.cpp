// Socket: the read loop, dispatch, heartbeats and the serialised writer.
#include "libs/pactline/socket.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <optional>
#include <sstream>

#include "libs/asio_impl/completion.h"
#include "libs/asio_impl/loops.h"
#include "libs/pactline/plain_log.h"
#include "libs/pactline/strands.h"
#include "libs/utils/stdout_line.h"

namespace pactline {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace detail {
const MessageHandler* FindHandler(std::uint16_t id, SocketSide side);
}

namespace {

std::string stackText() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  return os.str();
}

std::string errText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

asio::awaitable<void> runHandler(SocketPtr s, const MessageHandler* h, Message m) {
  std::string fault, stack;
  try {
    co_await (*h)(std::move(s), std::move(m));
  } catch (const std::exception& e) {
    fault = e.what();
    stack = stackText();
  } catch (...) {
    fault = "unknown exception";
    stack = stackText();
  }
  if (!fault.empty()) PlainLog("panic: " + fault + "\r\n" + stack);
}

}  // namespace

// One queued message: its encoded bytes and how its sender hears the result. A sender links
// it onto Socket::sendTop_; from then on the writer owns it until Finish.
struct detail::SendNode {
  SendNode* next = nullptr;
  std::vector<std::uint8_t> bytes;

  explicit SendNode(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  SendNode(const SendNode&) = delete;
  SendNode& operator=(const SendNode&) = delete;
  virtual ~SendNode() = default;
  // Hands the result to the sender, on the sender's own executor. Called once.
  virtual void Finish(utils::Error err) = 0;
  std::uint32_t Cost() const {
    return static_cast<std::uint32_t>(bytes.size() + kQueuedMessageCost);
  }
};

namespace {
// A connection on a loop run by one thread runs its handler tasks on that loop too: its
// handlers, hooks and replies then never leave it. Elsewhere they run on `tasks`.
asio::any_io_executor TasksFor(Stream& conn, asio::any_io_executor tasks) {
  asio::io_context* io = IoContextOf(conn.GetExecutor());
  if (io && asiox::IsOneThread(*io)) return io->get_executor();
  return tasks;
}
}  // namespace

// What few connections use: a host, an error at the end, reply queues, a waiting Run(), a
// read deadline, a heartbeat. Kept out of the Socket so that an idle client connection
// carries none of it.
struct Socket::Extra {
  // Under mu_.
  std::string host;
  utils::Error lastError;
  std::vector<std::pair<std::uint16_t, std::shared_ptr<ReplyQueue>>> replies;
  // On the stream's executor only.
  std::function<void()> ended;  // Run()'s waiting caller, resumed when the loop has ended
  std::optional<asio::steady_timer> readTimer;  // with a read deadline
  asio::cancellation_signal readCancel;         // ends the pending wait at the deadline
  std::uint32_t readGen = 0;                    // counts the waits, so a late timer is ignored
  bool timedOut = false;
  // With a heartbeat interval (the links, not client connections): a block of its own, so a
  // client connection with a read deadline does not carry room for it.
  std::unique_ptr<asio::steady_timer> heartbeatTicker;
};

namespace detail {
namespace {

// A node whose result goes to `f` (which posts it where the sender waits).
template <class F>
struct SendNodeWith final : SendNode {
  F f;
  SendNodeWith(std::vector<std::uint8_t> b, F fn) : SendNode(std::move(b)), f(std::move(fn)) {}
  void Finish(utils::Error err) override { f(std::move(err)); }
};

template <class F>
std::unique_ptr<SendNode> MakeSendNode(std::vector<std::uint8_t> bytes, F f) {
  return std::make_unique<SendNodeWith<F>>(std::move(bytes), std::move(f));
}

// Marks sendTop_ while the writer runs and nothing new was pushed since it last looked.
SendNode* const kWriting = reinterpret_cast<SendNode*>(alignof(SendNode));

}  // namespace

// The writer's messages, oldest first; owns them. Destroyed with some left (their context
// went away unrun), it frees them without an answer, as a destroyed handler would.
struct SendList {
  SendNode* head = nullptr;

  SendList() = default;
  // Takes a stack as pushed (newest first) and turns it oldest first.
  explicit SendList(SendNode* stack) {
    while (stack) {
      SendNode* n = stack->next;
      stack->next = head;
      head = stack;
      stack = n;
    }
  }
  SendList(SendList&& o) noexcept : head(std::exchange(o.head, nullptr)) {}
  SendList& operator=(SendList&&) = delete;
  ~SendList() {
    while (head) PopFront();
  }
  std::unique_ptr<SendNode> PopFront() {
    std::unique_ptr<SendNode> n(head);
    head = head->next;
    return n;
  }
};

}  // namespace detail

Socket::Socket(std::shared_ptr<Stream> conn, asio::any_io_executor tasks)
    : conn_(std::move(conn)),
      tasks_(TasksFor(*conn_, std::move(tasks))),
      stop_(std::make_shared<asiox::Event>(tasks_)) {}

// A writer still scheduled holds a reference, so nodes left here are those of a writer that
// was destroyed unrun.
Socket::~Socket() {
  detail::SendNode* top = sendTop_.exchange(nullptr, std::memory_order_acquire);
  if (top != detail::kWriting) detail::SendList left(top);
  delete extra_.load(std::memory_order_acquire);
}

SocketPtr NewSocket(std::shared_ptr<Stream> conn, asio::any_io_executor tasks) {
  return std::make_shared<Socket>(std::move(conn), std::move(tasks));
}

// Whoever comes first makes it; a loser frees its copy and takes the winner's.
Socket::Extra& Socket::extra() {
  if (Extra* e = extra_.load(std::memory_order_acquire)) return *e;
  auto made = std::make_unique<Extra>();
  Extra* expected = nullptr;
  if (extra_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return *made.release();
  }
  return *expected;
}

asio::awaitable<void> Socket::Run() {
  // The initiation is named before the co_await: g++ 12 destroys a capturing temporary made
  // inside a co_await expression twice.
  auto init = [self = shared_from_this()](auto handler) {
    auto resume = asiox::SharedCompletion(std::move(handler));
    asio::dispatch(self->conn_->GetExecutor(), [self, resume] {
      // Resumes Run's caller on its own executor.
      self->extra().ended = [resume] { resume(); };
      self->startLoop();
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
}

void Socket::Start() {
  asio::dispatch(conn_->GetExecutor(), [self = shared_from_this()] { self->startLoop(); });
}

// The read loop is a chain of callbacks on the stream's executor rather than a coroutine, so
// an idle connection holds only the pending wait: no frame, no read buffer.
void Socket::startLoop() {
  FreezeHandlers();
  if (heartbeatInterval_.count() > 0) {
    extra().heartbeatTicker = std::make_unique<asio::steady_timer>(conn_->GetExecutor());
    asio::co_spawn(conn_->GetExecutor(), heartbeatLoop(shared_from_this()), asio::detached);
  }
  if (readTimeOut_.count() > 0) extra().readTimer.emplace(conn_->GetExecutor());
  armRead();
}

// The pending wait holds the socket (as its waiter): an idle connection is kept alive by
// nothing else.
void Socket::armRead() {
  Extra* e = extraIfMade();
  asio::cancellation_slot cancel;
  if (e && e->readTimer) {
    e->readTimer->expires_after(readTimeOut_);
    e->readTimer->async_wait(
        [self = shared_from_this(), gen = e->readGen](const boost::system::error_code& ec) {
          Extra& x = *self->extraIfMade();
          if (ec || gen != x.readGen) return;
          x.timedOut = true;
          x.readCancel.emit(asio::cancellation_type::terminal);
        });
    cancel = e->readCancel.slot();
  }
  conn_->AsyncWaitRead(std::shared_ptr<ReadWaiter>(shared_from_this(), this), cancel);
}

// The sockets of one thread waiting to re-arm their receive, and the one deferred task that
// re-arms them all. A task per socket would put every message through the context's shared
// queue, whose lock the context's threads then contend for.
struct detail::RearmList {
  std::mutex mu;
  std::vector<SocketPtr> sockets;
  asio::any_io_executor tasks;  // where the pending flush runs; set while sockets is not empty

  // The deferred task. Destroyed unrun (its context is going away), it lets the sockets go.
  struct Flush {
    std::shared_ptr<RearmList> list;
    bool ran = false;
    void operator()() {
      ran = true;
      list->flush();
    }
    Flush(std::shared_ptr<RearmList> l) : list(std::move(l)) {}
    Flush(Flush&&) = default;
    Flush& operator=(Flush&&) = delete;
    ~Flush() {
      if (list && !ran) list->take();
    }
  };

  std::vector<SocketPtr> take() {
    std::vector<SocketPtr> v;
    std::lock_guard lk(mu);
    v.swap(sockets);
    tasks = {};
    return v;
  }
  void flush() {
    for (auto& s : take()) s->armReadOnStream();
  }
};

// Re-arms after the handlers already queued. The receive tries the socket at once, and by
// then a peer that was answered here has often sent its next message, which the receive then
// takes without waiting for readiness: one receive per message instead of a futile one plus
// the one after readiness. Deferred on the task context (this thread's queue, no other thread
// woken), then back onto the stream's executor.
void Socket::rearmLater() {
  thread_local auto list = std::make_shared<detail::RearmList>();
  bool schedule = false, own = false;
  {
    std::lock_guard lk(list->mu);
    if (list->sockets.empty()) {
      list->tasks = tasks_;
      schedule = true;
    }
    if (list->tasks == tasks_) {
      list->sockets.push_back(shared_from_this());
    } else {
      own = true;  // another context's batch is pending on this thread
    }
  }
  if (schedule) asio::defer(tasks_, detail::RearmList::Flush(list));
  if (own) asio::defer(tasks_, [self = shared_from_this()] { self->armReadOnStream(); });
}

void Socket::armReadOnStream() {
  asio::dispatch(conn_->GetExecutor(), [self = shared_from_this()] { self->armRead(); });
}

void Socket::onReadable() {
  bool timedOut = false;
  if (Extra* e = extraIfMade(); e && e->readTimer) {
    ++e->readGen;  // a timer armed for the wait that just ended no longer counts
    e->readTimer->cancel();
    timedOut = std::exchange(e->timedOut, false);
  }
  // Bytes are read into this thread's buffer only once they are ready; what Decode leaves
  // over is kept in in_.
  thread_local std::array<std::uint8_t, ReadBufSize> readBuf;
  utils::Error err;
  try {
    if (timedOut) {
      if (notify_) notify_->OnReadTimeOut(*this);
      if (!deliverInput({}, err)) return finish(err, {}, {});
      return armRead();
    }
    boost::system::error_code ec;
    std::size_t n = conn_->ReadSome(readBuf, ec);
    if (n == 0) {
      if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) return armRead();
      return finish(utils::Error(errText(ec)), {}, {});
    }
    if (!deliverInput(std::span<const std::uint8_t>(readBuf.data(), n), err)) {
      return finish(err, {}, {});
    }
    rearmLater();
  } catch (const std::exception& e) {
    finish(utils::Error(std::string("panic: ") + e.what()), e.what(), stackText());
  } catch (...) {
    finish(utils::Error("panic: unknown exception"), "unknown exception", stackText());
  }
}

void Socket::finish(utils::Error err, std::string fault, std::string stack) {
  {
    std::lock_guard lk(mu_);
    extra().lastError = err;
  }
  try {
    if (notify_) notify_->OnClose(*this);
  } catch (const std::exception& e) {
    if (fault.empty()) {
      fault = e.what();
      stack = stackText();
    }
  } catch (...) {
    if (fault.empty()) fault = "unknown exception";
  }
  Extra* e = extraIfMade();
  if (e) e->readTimer.reset();
  Close();
  std::vector<std::uint8_t>().swap(in_);
  std::vector<std::uint8_t>().swap(decode_.msgBuf);
  if (!fault.empty()) {
    std::string text = "panic:" + fault + "\r\n" + stack + "\r\n";
    utils::StdoutLine(text);
  }
  if (e && e->ended) {
    auto resume = std::move(e->ended);
    e->ended = nullptr;
    resume();
  }
}

bool Socket::deliverInput(std::span<const std::uint8_t> fresh, utils::Error& err) {
  std::span<const std::uint8_t> data = fresh;
  if (!in_.empty()) {
    in_.insert(in_.end(), fresh.begin(), fresh.end());
    data = in_;
  }
  if (filter_ && filter_->OnRecv(*this, data)) {
    std::vector<std::uint8_t>().swap(in_);
    return true;
  }
  std::size_t pos = 0;
  for (;;) {
    DecodeResult r = Decode(decode_, data.subspan(pos));
    if (r.err) {
      err = r.err;
      return false;
    }
    if (r.consumed == 0) break;
    pos += r.consumed;
    if (r.msg && !(filter_ && filter_->OnMessage(*this, *r.msg))) dispatch(std::move(*r.msg));
  }
  if (!in_.empty()) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
    // Given back, not just emptied (`in_ = {}` would keep the capacity).
    if (in_.empty()) std::vector<std::uint8_t>().swap(in_);
  } else if (pos < data.size()) {
    in_.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  }
  return true;
}

void Socket::dispatch(Message msg) {
  const MessageHandler* h = detail::FindHandler(msg.GetMessageID(), side_);
  if (!h) {
    PlainLog("routerHandler : message[id:" + std::to_string(msg.GetMessageID()) + "] not found");
    return;
  }
  asio::co_spawn(tasks_, runHandler(shared_from_this(), h, std::move(msg)), asio::detached);
}

void Socket::CallNotify(Message msg) {
  dispatch(std::move(msg));
}

// Waits on the ticker alone, which Close cancels: a wait the context owns, so a context
// destroyed with the task pending frees it, and no `||` is started anywhere.
asio::awaitable<void> Socket::heartbeatLoop(SocketPtr self) {
  (void)self;  // keeps the socket alive while the task runs
  auto next = std::chrono::steady_clock::now();
  asio::steady_timer& ticker = *extraIfMade()->heartbeatTicker;
  while (!stop_->IsSet()) {
    next += heartbeatInterval_;
    ticker.expires_at(next);
    auto [ec] = co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || stop_->IsSet()) break;
    Message m(MsgIDKeepAlive);
    m.SetBody(NewMsgHeart(1).ToBytes());
    utils::Error err = co_await Send(std::move(m));
    if (err) PlainLog("heartbeat error: " + err.Text());
  }
}

std::vector<std::uint8_t> Socket::encodeForSend(Message& msg, utils::Error& err) const {
  if (isWebsocket_) msg.GetHeader().Flag = 0;
  auto r = msg.Encode();
  if (!r) {
    err = r.error();
    return {};
  }
  return std::move(r).value();
}

void Socket::SendAsync(Message msg, std::function<void(utils::Error)> done) {
  utils::Error err;
  auto bytes = encodeForSend(msg, err);
  if (err) {
    if (done) asio::post(tasks_, [d = std::move(done), err] { d(err); });
    return;
  }
  if (!done) return enqueue(detail::MakeSendNode(std::move(bytes), [](const utils::Error&) {}));
  enqueue(detail::MakeSendNode(std::move(bytes),
                               [tasks = tasks_, d = std::move(done)](utils::Error e) mutable {
                                 asio::post(tasks, [d = std::move(d), e = std::move(e)] { d(e); });
                               }));
}

asio::awaitable<utils::Error> Socket::Send(Message msg) {
  utils::Error err;
  auto bytes = encodeForSend(msg, err);
  if (err) co_return err;
  co_return co_await PostByte(std::move(bytes));
}

asio::awaitable<utils::Error> Socket::PostByte(std::vector<std::uint8_t> bytes) {
  // The node holds the sender's handler itself, so the send costs one allocation; the sender
  // resumes on its own executor (its strand), never on the writer's.
  auto init = [this, &bytes](auto handler) {
    enqueue(detail::MakeSendNode(std::move(bytes),
                                 [held = asiox::HeldHandler<decltype(handler)>(std::move(handler))](
                                     utils::Error e) mutable { held.Post(std::move(e)); }));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(utils::Error)>(
      init, asio::use_awaitable);
}

// Any thread. The node's bytes are counted against the cap first; then a lock-free push,
// and the sender that finds no writer scheduled schedules it.
void Socket::enqueue(std::unique_ptr<detail::SendNode> node) {
  if (closed_.load()) return node->Finish(utils::Error("socket closed"));
  const std::uint32_t cost = node->Cost();
  std::uint32_t used = queuedBytes_.load(std::memory_order_relaxed);
  do {
    if (std::size_t{used} + cost > maxQueued_) {
      // The peer takes nothing in: give up on it rather than hold more for it.
      PlainLog("send queue full, closing connection");
      Close();
      return node->Finish(utils::Error("send queue full"));
    }
  } while (!queuedBytes_.compare_exchange_weak(used, used + cost, std::memory_order_relaxed));

  detail::SendNode* n = node.release();
  detail::SendNode* top = sendTop_.load(std::memory_order_relaxed);
  do {
    n->next = top == detail::kWriting ? nullptr : top;
  } while (!sendTop_.compare_exchange_weak(top, n, std::memory_order_release,
                                           std::memory_order_relaxed));
  if (!top)
    asio::dispatch(conn_->GetExecutor(), [self = shared_from_this()] { self->writeNext(); });
}

// The one writer, on the stream's executor: takes everything pushed so far at once and
// writes it oldest first, until the stack is found empty (then no writer is scheduled) or a
// message goes on in writeRest, which comes back here when done. Pushes of one sender are
// ordered, so they are written in the order sent.
void Socket::writeNext() {
  detail::SendNode* top = sendTop_.load(std::memory_order_acquire);
  for (;;) {
    if (top == detail::kWriting) {
      // A failed exchange reloads top: something new was pushed.
      if (sendTop_.compare_exchange_weak(top, nullptr, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
        return;
      continue;
    }
    detail::SendList batch(sendTop_.exchange(detail::kWriting, std::memory_order_acq_rel));
    if (!writeBatch(batch)) return;
    top = sendTop_.load(std::memory_order_acquire);
  }
}

// Writes the batch in order, as many messages per system call as the stream takes. What
// the stream takes at once needs no task and no timer; a message it cannot take whole goes
// on in writeRest under the write deadline, which resumes the batch afterwards (false then).
// The bytes of the messages written are taken off the count in one step, before their
// senders hear of it.
bool Socket::writeBatch(detail::SendList& batch) {
  // Per thread, so a batch of one message does not pay for clearing it; filled and used
  // within one call (the stream calls back nothing).
  thread_local std::array<std::span<const std::uint8_t>, 64> gather;
  std::size_t ok = 0, taken = 0;
  std::uint32_t freed = 0;
  utils::Error err;
  for (detail::SendNode* p = batch.head; p && !closed_.load();) {
    std::size_t k = 1;
    boost::system::error_code ec;
    std::size_t n = 0;
    if (!p->next) {
      n = conn_->TryWrite(p->bytes, ec);
    } else {
      k = 0;
      for (detail::SendNode* q = p; q && k < gather.size(); q = q->next) gather[k++] = q->bytes;
      n = conn_->TryWriteMany(std::span(gather.data(), k), ec);
    }
    std::size_t whole = 0;
    for (; whole < k && n >= p->bytes.size(); ++whole, p = p->next) {
      n -= p->bytes.size();
      freed += p->Cost();
    }
    ok += whole;
    if (ec) {
      err = utils::Error(errText(ec));
      Close();
      break;
    }
    if (whole < k) {
      taken = n;  // of the message cut short, now the batch's oldest
      break;
    }
  }
  if (freed) queuedBytes_.fetch_sub(freed, std::memory_order_relaxed);
  for (; ok > 0; --ok) batch.PopFront()->Finish({});
  if (!batch.head) return true;
  if (!err && !closed_.load()) {
    asio::co_spawn(conn_->GetExecutor(), writeRest(shared_from_this(), std::move(batch), taken),
                   asio::detached);
    return false;
  }
  // Nothing more can go out on this stream.
  failFront(batch, std::move(err));
  while (batch.head) failFront(batch, utils::Error("socket closed"));
  return true;
}

// The oldest message of the batch failed (without an error of its own: the socket closed):
// its bytes no longer count, its sender hears why on its own executor.
void Socket::failFront(detail::SendList& batch, utils::Error err) {
  auto n = batch.PopFront();
  queuedBytes_.fetch_sub(n->Cost(), std::memory_order_relaxed);
  n->Finish(err ? std::move(err) : utils::Error("socket closed"));
}

asio::awaitable<void> Socket::writeRest(SocketPtr self, detail::SendList batch, std::size_t taken) {
  utils::Error err;
  detail::SendNode& p = *batch.head;
  if (closed_.load()) {
    err = utils::Error("socket closed");
  } else {
    auto rest = std::span<const std::uint8_t>(p.bytes).subspan(taken);
    if (writeTimeOut_.count() <= 0) {
      if (auto ec = co_await conn_->WriteAll(rest)) err = utils::Error(errText(ec));
    } else {
      asio::steady_timer timer(conn_->GetExecutor(), writeTimeOut_);
      auto r = co_await (conn_->WriteAll(rest) || timer.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        err = utils::Error("write timeout");
      } else if (auto ec = std::get<0>(r)) {
        err = utils::Error(errText(ec));
      }
    }
    // A write cut short leaves the peer out of step: nothing more can go on this stream.
    if (err) Close();
  }
  auto n = batch.PopFront();
  queuedBytes_.fetch_sub(n->Cost(), std::memory_order_relaxed);
  n->Finish(std::move(err));
  if (self->writeBatch(batch)) self->writeNext();
}

void Socket::Close() {
  closed_.store(true);
  stop_->Set();
  conn_->Close();
  // The heartbeat task ends at its next check of the stop signal, or here if it waits. Its
  // ticker is made on the stream's executor when the loop starts, so it is looked for there.
  if (heartbeatInterval_.count() > 0) {
    if (auto self = weak_from_this().lock()) {
      asio::dispatch(conn_->GetExecutor(), [self] {
        if (Extra* e = self->extraIfMade(); e && e->heartbeatTicker) e->heartbeatTicker->cancel();
      });
    }
  }
}

std::uint32_t Socket::GetRemoteIP() const {
  if (isWebsocket_) return remoteIP_;
  std::string a = conn_->RemoteAddress();
  auto p = a.rfind(':');
  return Ip2long(p == std::string::npos ? std::string_view{} : std::string_view(a).substr(0, p));
}

std::string Socket::GetRemoteIPStr() const {
  if (isWebsocket_) return Long2ip(remoteIP_);
  std::string a = conn_->RemoteAddress();
  auto p = a.rfind(':');
  return p == std::string::npos ? std::string() : a.substr(0, p);
}

void Socket::SetHost(std::string h) {
  std::lock_guard lk(mu_);
  extra().host = std::move(h);
}
std::string Socket::GetHost() const {
  std::lock_guard lk(mu_);
  const Extra* e = extraIfMade();
  return e ? e->host : std::string();
}
void Socket::setContext(std::shared_ptr<const void> v, const std::type_info* type) {
  std::lock_guard lk(mu_);
  context_ = std::move(v);
  contextType_ = type;
}
std::pair<std::shared_ptr<const void>, const std::type_info*> Socket::getContext() const {
  std::lock_guard lk(mu_);
  return {context_, contextType_};
}
utils::Error Socket::GetLastError() const {
  std::lock_guard lk(mu_);
  const Extra* e = extraIfMade();
  return e ? e->lastError : utils::Error();
}

std::shared_ptr<ReplyQueue> Socket::NewReplyQueue(std::uint16_t id) {
  std::lock_guard lk(mu_);
  auto& replies = extra().replies;
  for (auto& [k, q] : replies)
    if (k == id) return q;
  auto q = std::make_shared<ReplyQueue>(tasks_, 1);
  replies.emplace_back(id, q);
  return q;
}
std::shared_ptr<ReplyQueue> Socket::GetReplyQueue(std::uint16_t id) const {
  std::lock_guard lk(mu_);
  if (const Extra* e = extraIfMade()) {
    for (auto& [k, q] : e->replies)
      if (k == id) return q;
  }
  return nullptr;
}
void Socket::DelReplyQueue(std::uint16_t id) {
  std::lock_guard lk(mu_);
  if (Extra* e = extraIfMade())
    std::erase_if(e->replies, [id](const auto& x) { return x.first == id; });
}

}  // namespace pactline
