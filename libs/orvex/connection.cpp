// RPC connection: send, receive and heartbeat tasks, pending table, reply matching.
#include "libs/orvex/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "libs/orvex/logger.h"
#include "libs/orvex/tables.h"
#include "libs/orvex/util/bytepool.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace orvex {

// ---- Call and pending table ----

void Call::done() {
  if (!Done) return;
  if (!Done->try_send(boost::system::error_code{}, nullptr)) {
    LogErrorf("orvex.rpcClient: completion queue full, call {} {}", seq, ServiceMethod);
  }
}

uint64_t panddingShardNum() {
  static const uint64_t n =
      bytepool::Pow2roundup(std::max(1u, std::thread::hardware_concurrency())) - 1;
  return n;
}

shardPendding::shardPendding(uint64_t mask) : num_(mask), data_(mask + 1) {}

bool shardPendding::Add(uint64_t seq, std::shared_ptr<Call> c) {
  auto& p = data_[seq & num_];
  std::unique_lock lk(p.mu);
  if (closed_.load()) return false;  // CloseAll sets this under every shard's lock
  p.pending[seq] = std::move(c);
  return true;
}

std::shared_ptr<Call> shardPendding::Remove(uint64_t seq) {
  auto& p = data_[seq & num_];
  std::unique_lock lk(p.mu);
  auto it = p.pending.find(seq);
  if (it == p.pending.end()) return nullptr;
  auto c = std::move(it->second);
  p.pending.erase(it);
  return c;
}

void shardPendding::CloseAll(const orvex::Error& err) {
  {
    std::lock_guard lk(closedMu_);
    closedErr_ = err;
  }
  for (auto& p : data_) {
    std::map<uint64_t, std::shared_ptr<Call>> taken;
    {
      std::unique_lock lk(p.mu);
      closed_.store(true);
      taken.swap(p.pending);
    }
    for (auto& [seq, c] : taken) {
      c->Error = err;
      c->done();
    }
  }
}

std::size_t shardPendding::Size() {
  std::size_t n = 0;
  for (auto& p : data_) {
    std::shared_lock lk(p.mu);
    n += p.pending.size();
  }
  return n;
}

// ---- TransportClient ----

TransportClient::TransportClient(Executor ex, std::unique_ptr<Transporter> tr, Options o)
    : ex_(std::move(ex)),
      tr_(std::move(tr)),
      option_(std::move(o)),
      sending_(ex_, static_cast<std::size_t>(std::max(1, option_.maxConcurrentRequests))),
      done_(ex_) {}

asio::awaitable<utils::Result<std::shared_ptr<TransportClient>>>
TransportClient::NewTransportClientWithOptions(asio::any_io_executor ex, std::string network,
                                               std::string address, ReceiveFunc h, Options o) {
  auto make = orvex::GetTransporter(o.transporterName);
  if (!make) co_return utils::Error("transporter " + o.transporterName + " not registered");
  Executor strand = asio::make_strand(ex);
  std::unique_ptr<Transporter> tr = make(strand);
  if (!tr) co_return utils::Error("transporter " + o.transporterName + " not registered");
  if (auto err = co_await tr->Dial(network, address)) co_return err;
  auto tc = std::make_shared<TransportClient>(strand, std::move(tr), std::move(o));
  tc->remote_ = tc->tr_->RemoteAddr();
  tc->receiveHandler_ = std::move(h);
  co_return tc;
}

void TransportClient::Run() {
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self]() { return self->sendLoop(); },
      TaskFaultLogger{"orvex.TransportClient.sendLoop"});
  asio::co_spawn(
      ex_, [self]() { return self->recvLoop(); },
      TaskFaultLogger{"orvex.TransportClient.recvLoop"});
}

asio::awaitable<utils::Error> TransportClient::Send(std::string frame) {
  auto [ec] = co_await sending_.async_send(boost::system::error_code{}, std::move(frame),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return EndError();
  co_return utils::Error();
}

utils::Error TransportClient::EndError() {
  std::lock_guard lk(errMu_);
  return closingErr_ ? closingErr_ : utils::Error(kErrConnIsClosed);
}

utils::Error TransportClient::Close() {
  if (!status_.TryClosing()) return utils::Error(kErrConnIsClosed);
  tr_->Close();
  return {};
}

asio::awaitable<void> TransportClient::sendLoop() {
  auto self = shared_from_this();
  orvex::Error err;
  for (;;) {
    auto [ec, buf] = co_await sending_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || recvEnded_.load()) {
      err = EndError();
      break;
    }
    utils::Result<std::size_t> r = utils::Error(kErrWriteTimeout);
    try {
      asio::steady_timer wt(ex_, option_.writeTimeout);
      auto w = co_await (tr_->Write(std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(buf.data()), buf.size())) ||
                         wt.async_wait(asio::as_tuple(asio::use_awaitable)));
      // A write cut short leaves the stream out of step: it counts as a failed write.
      if (w.index() == 0) r = std::get<0>(std::move(w));
    } catch (const std::exception& e) {
      r = utils::Error(std::string("write fault: ") + e.what());
    }
    bufferpool::Put(std::move(buf));
    if (!r) {
      LogErrorf("orvex.TransportClient.sendLoop: failed to sending data: {}, remote address: {}",
                r.error().Text(), remote_);
      err = r.error();
      // A connection that cannot write is done: refuse new calls and release the socket,
      // which also ends the receive task.
      if (status_.TryClosing()) tr_->Close();
      {
        std::lock_guard lk(errMu_);
        if (!closingErr_) closingErr_ = err;
      }
      sending_.close();
      break;
    }
  }
  // Drop frames still queued.
  sending_.close();
  if (onClosed_) onClosed_(*this, err);
  onClosed_ = nullptr;
}

asio::awaitable<void> TransportClient::recvLoop() {
  auto self = shared_from_this();
  orvex::Error err;
  try {
    if (receiveHandler_) err = co_await receiveHandler_(*this, *tr_);
  } catch (const std::exception& e) {
    err = utils::Error(std::string("receive fault: ") + e.what());
    LogErrorf("orvex.TransportClient.recvLoop: {}", e.what());
  }
  bool wasClosing = status_.IsClosing();
  status_.ToClosed();
  if (err == ErrEOF())
    err = utils::Error(wasClosing ? kErrConnIsClosed : ErrUnexpectedEOF().Text());
  tr_->Close();  // the socket is released whatever ended the read
  {
    std::lock_guard lk(errMu_);
    if (!closingErr_) closingErr_ = err;
  }
  recvEnded_.store(true);
  sending_.close();
  // Fail the pending calls now rather than when the send task notices (same strand).
  if (onClosed_) onClosed_(*this, err);
  done_.Set();
  receiveHandler_ = nullptr;
}

// ---- rpcClient ----

rpcClient::rpcClient(Options o, const Codec* codec, Protocol* protocol,
                     std::unique_ptr<MessagePool> ownPool, MessagePool* mp)
    : protocol_(protocol),
      codec_(codec),
      ownPool_(std::move(ownPool)),
      mp_(mp ? mp : ownPool_.get()),
      pending_(panddingShardNum()),
      option_(std::move(o)) {}

asio::awaitable<utils::Result<std::shared_ptr<rpcClient>>> rpcClient::New(asio::any_io_executor ex,
                                                                          std::string network,
                                                                          std::string address,
                                                                          Options o) {
  const Codec* codec = GetCodec(o.codecName);
  if (!codec) co_return utils::Error("codec " + o.codecName + " not registered");
  Protocol* protocol = GetProtocol(o.protocolName);
  if (!protocol) co_return utils::Error("protocol " + o.protocolName + " not registered");
  std::unique_ptr<MessagePool> own;
  MessagePool* mp = nullptr;
  if (o.enableMessagePool) mp = GetMessagePool(o.codecName);
  if (!mp) own = std::make_unique<FakedMessagePool>(codec);

  auto tcr =
      co_await TransportClient::NewTransportClientWithOptions(ex, network, address, nullptr, o);
  if (!tcr) co_return tcr.error();
  auto c = std::make_shared<rpcClient>(o, codec, protocol, std::move(own), mp);
  c->tc_ = tcr.value();
  std::weak_ptr<rpcClient> weak = c;
  // Weak here, strong in the running task: no cycle between the two objects.
  c->tc_->SetReceiveHandler(
      [weak](TransportClient& tc, Transporter& tr) -> asio::awaitable<orvex::Error> {
        auto s = weak.lock();
        if (!s) co_return utils::Error(kErrConnIsClosed);
        co_return co_await s->receive(tc, tr);
      });
  c->tc_->SetOnClosed([weak](TransportClient&, const orvex::Error& err) {
    if (auto s = weak.lock()) s->pending_.CloseAll(err);
  });
  protocol->SetCodec(codec);
  c->tc_->Run();
  asio::co_spawn(
      c->tc_->GetExecutor(), [c]() { return c->heartbeat(); },
      TaskFaultLogger{"orvex.rpcClient.heartbeat"});
  co_return c;
}

asio::awaitable<std::shared_ptr<orvex::Call>> rpcClient::Go(Context ctx, std::string serviceMethod,
                                                            Arg args, Reply reply,
                                                            std::shared_ptr<DoneQueue> done) {
  auto call = std::make_shared<orvex::Call>();
  call->ServiceMethod = std::move(serviceMethod);
  call->Args = args;
  call->reply = reply;
  call->seq = seq_.fetch_add(1) + 1;
  if (!done) done = std::make_shared<DoneQueue>(co_await asio::this_coro::executor, 10);
  call->Done = std::move(done);
  co_await send(std::move(ctx), call);
  co_return call;
}

asio::awaitable<void> rpcClient::send(Context ctx, std::shared_ptr<orvex::Call> call) {
  auto fail = [&](orvex::Error e, bool entered) {
    if (entered && !pending_.Remove(call->seq)) return;  // someone else completes it
    call->Error = std::move(e);
    call->done();
  };
  if (tc_->IsClosed()) {
    fail(utils::Error(kErrConnIsClosed), false);
    co_return;
  }
  const bool await = ctx.Value(ContextKeyIgnoreReply) == nullptr;
  if (await && !pending_.Add(call->seq, call)) {
    fail(tc_->IsClosed() ? utils::Error(kErrConnIsClosed) : utils::Error(kErrConnIsClosed), false);
    co_return;
  }
  auto msg = mp_->Get();
  struct Back {
    MessagePool* mp;
    std::unique_ptr<Message>& m;
    ~Back() { mp->Put(std::move(m)); }
  } back{mp_, msg};
  msg->header->SetSeq(call->seq);

  std::string buf = bufferpool::Get();
  if (call->ServiceMethod.empty()) {
    msg->header->SetType(MessageTypeHeartbeat);
    if (auto err = protocol_->EncodeMessage(*msg, buf)) {
      fail(err, await);
      co_return;
    }
  } else {
    msg->header->SetType(MessageTypeRequest);
    auto dot = call->ServiceMethod.rfind('.');
    if (dot == std::string::npos) {
      fail(utils::Error(kErrIllFormed + call->ServiceMethod), await);
      co_return;
    }
    msg->header->SetService(call->ServiceMethod.substr(0, dot));
    msg->header->SetMethod(call->ServiceMethod.substr(dot + 1));
    if (auto* v = ctx.Value(ContextKeyMetaData)) {
      if (auto* m = std::any_cast<MetaMap>(v)) msg->header->SetMetaData(*m);
    }
    if (auto* b = std::get_if<const BroadcastArg*>(&call->Args); b && *b) {
      msg->Data = (*b)->data;
    } else if (!std::holds_alternative<std::monostate>(call->Args)) {
      auto body = codec_->Encode(call->Args);
      if (!body) {
        fail(body.error(), await);
        co_return;
      }
      msg->Data = std::move(body.value());
    }
    if (!await) {
      msg->header->SetMeta(ContextKeyIgnoreReply, "yes");
      auto err = protocol_->EncodeMessage(*msg, buf);
      call->Error = err;
      call->done();
      if (!err) (void)co_await tc_->Send(std::move(buf));
      co_return;
    }
    if (auto err = protocol_->EncodeMessage(*msg, buf)) {
      fail(err, await);
      co_return;
    }
  }
  if (auto err = co_await tc_->Send(std::move(buf))) fail(err, await);
}

namespace {
// Waits for the end of the context's deadline or its cancel event.
asio::awaitable<void> WaitEnd(const Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::steady_timer> t;
  if (ctx.timeout || ctx.deadline) {
    auto at = std::chrono::steady_clock::time_point::max();
    if (ctx.timeout) at = std::chrono::steady_clock::now() + *ctx.timeout;
    if (ctx.deadline && *ctx.deadline < at) at = *ctx.deadline;
    t.emplace(ex, at);
  }
  if (t && ctx.cancel) {
    co_await (t->async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.cancel->Wait());
  } else if (t) {
    co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
  } else {
    co_await ctx.cancel->Wait();
  }
}

// True when the call's answer came before the end of the context. Runs on the connection's
// strand: the two branches may complete on two threads of the context at once otherwise.
asio::awaitable<bool> AnsweredBeforeEnd(std::shared_ptr<DoneQueue> done, Context ctx) {
  auto r = co_await (done->async_receive(asio::as_tuple(asio::use_awaitable)) || WaitEnd(ctx));
  co_return r.index() == 0;
}
}  // namespace

asio::awaitable<orvex::Error> rpcClient::Call(Context ctx, std::string serviceMethod, Arg args,
                                              Reply reply) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<DoneQueue>(ex, 1);
  const bool hasEnd = ctx.HasEnd();
  Context waitCtx = ctx;
  auto call = co_await Go(std::move(ctx), std::move(serviceMethod), args, reply, done);
  if (!hasEnd) {
    (void)co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return call->Error;
  }
  auto race = asio::co_spawn(tc_->GetExecutor(), AnsweredBeforeEnd(done, std::move(waitCtx)),
                             asio::use_awaitable);
  if (co_await std::move(race)) co_return call->Error;
  if (pending_.Remove(call->seq)) co_return utils::Error(kErrClientRequestTimeout);
  // The answer is being delivered right now (or the call already failed); take it.
  (void)co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return call->Error;
}

asio::awaitable<orvex::Error> rpcClient::receive(TransportClient& tc, Transporter& tr) {
  auto msg = codec_->NewMessage();
  for (;;) {
    msg->Reset();
    if (auto err = co_await protocol_->DecodeMessage(tr, *msg)) co_return err;
    const Header& h = *msg->header;
    auto call = pending_.Remove(h.GetSeq());
    if (!call) {
      LogErrorf("orvex.rpcClient.receive: pending miss: {} {}.{}, {}; error: {}", h.GetSeq(),
                h.GetService(), h.GetMethod(), tc.RemoteAddr(), h.GetError());
      continue;
    }
    if (!h.GetError().empty()) {
      call->Error = h.GetStatus() == StatusSystemError ? NewSystemLevelError(h.GetError())
                                                       : NewUserLevelError(h.GetError());
      call->done();
      continue;
    }
    utils::Error derr;
    if (h.GetType() != MessageTypeHeartbeat &&
        !std::holds_alternative<std::monostate>(call->reply)) {
      derr = codec_->Decode(msg->Data, call->reply);
      if (derr) call->Error = utils::Error("reading body " + derr.Text());
    }
    call->done();
    if (derr) co_return derr;
  }
}

asio::awaitable<void> rpcClient::heartbeat() {
  auto self = shared_from_this();
  const int64_t interval = option_.heartbeatInterval;
  if (interval <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  try {
    for (;;) {
      t.expires_after(std::chrono::seconds(interval));
      auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || tc_->Done().Wait());
      if (r.index() == 1 || tc_->IsClosed()) break;
      auto err = co_await Call(Context(), "", std::monostate{}, std::monostate{});
      if (err) {
        LogErrorf("orvex.rpcClient.heartbeat: failed to sent heartbeat: {}", err.Text());
        break;
      }
    }
  } catch (const std::exception& e) {
    LogErrorf("orvex.rpcClient.heartbeat: caught fault: {}", e.what());
  }
  tc_->Close();
}

}  // namespace orvex
