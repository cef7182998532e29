// Dialling and registering the center and parent links, their hooks, and the handler rows
// of the upstream side.
#include "internal/center/link.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "configs/configs.h"
#include "internal/center/command.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "libs/namepb/get_name.h"

namespace brisend::center {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// Opens two upward connections in a fixed order: the center first, then the parent, whose address
// and password come from the center's answer. DialCenterAndParent() runs dial() once for each, and
// dial() connects, sets up the socket, starts it and sends a registration through request(). The
// reply arrives on the socket's own read path, where registerReply() passes it through the reply
// queue to the waiting request(). Notices and commands reach the other handlers, which find their
// Links through the socket's context. State shared between threads sits in Links behind mu_, which
// is released before anything is awaited.
constexpr auto kDialTimeout = std::chrono::seconds(3);
constexpr int kLinkLostExitCode = 255;
// 64 << 20 is 67,108,864 bytes (64 MiB). It caps what may wait unsent on one link, which matters
// because dial() sets no write deadline.
constexpr std::size_t kLinkMaxQueuedBytes = std::size_t{64} << 20;

// Hardware address of the first interface the system lists (lowest index); all zero when it
// has none, as a loopback interface listed first.
std::array<uint8_t, 6> localMac() {
  std::array<uint8_t, 6> mac{};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return mac;
  // Zero means nothing has been chosen yet. The list is not promised to be in index order, so the
  // whole of it is walked: with index 2 seen first and index 1 later, the second replaces the
  // first.
  unsigned best = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An entry may have no address at all, and only the AF_PACKET entries carry a hardware
    // address, so the others are passed over before the cast.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    auto idx = static_cast<unsigned>(ll->sll_ifindex);
    if (best != 0 && idx >= best) continue;
    best = idx;
    // Clears what an earlier candidate left, since an address shorter than six bytes would
    // otherwise keep that one's tail. A longer address is cut to six.
    mac.fill(0);
    for (size_t i = 0; i < mac.size() && i < ll->sll_halen; ++i) mac[i] = ll->sll_addr[i];
  }
  freeifaddrs(list);
  return mac;
}

// Joins a socket to its Links. It holds a weak pointer because Links owns the socket and the
// socket uses these hooks, so a strong one would close a cycle. Once the Links is gone, the close
// and time-out events do nothing.
class Hooks : public pactline::Filter, public pactline::Notify {
 public:
  Hooks(std::weak_ptr<Links> links, bool isCenter)
      : links_(std::move(links)), isCenter_(isCenter) {}
  bool OnMessage(pactline::Socket&, const pactline::Message& m) override {
    return m.GetMessageID() == pactline::MsgIDKeepAlive;  // the peer's heartbeat: never answered
  }
  bool OnRecv(pactline::Socket&, std::span<const uint8_t>) override { return false; }
  void OnClose(pactline::Socket& s) override {
    if (auto l = links_.lock()) l->OnClose(s, isCenter_);
  }
  void OnReadTimeOut(pactline::Socket& s) override {
    if (auto l = links_.lock()) l->OnReadTimeOut(s, isCenter_);
  }

 private:
  std::weak_ptr<Links> links_;
  bool isCenter_;
};

// Result of one connection attempt: sock is filled only when ec is clear. It is optional because a
// tcp::socket cannot be built without an executor.
struct Dialled {
  boost::system::error_code ec;
  std::optional<tcp::socket> sock;
};

// Resolves and connects within one shared limit of kDialTimeout, covering the name lookup and
// every endpoint tried. The last colon splits the address, so "[::1]:9000" gives host "::1",
// without its brackets, and port "9000". With no colon the whole text is the host and the port
// stays empty.
asio::awaitable<Dialled> connectWithin(asio::any_io_executor ex, const std::string& addr) {
  Dialled out;
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : addr.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  tcp::socket sock(ex);
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, kDialTimeout);
  // Failures come back as values through as_tuple, not as exceptions. The || operator waits for
  // the first side that ends without throwing, so a thrown refusal would leave the caller waiting
  // for the timer. Capturing by reference works because || resumes only after both sides have
  // ended.
  auto attempt = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [rec, eps] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(sock, eps, asio::as_tuple(asio::use_awaitable));
    co_return cec;
  };
  auto r = co_await (attempt() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first, so the attempt's own error is replaced by timed_out,
  // which dialErrorText() turns into "i/o timeout".
  if (r.index() == 1) {
    out.ec = asio::error::timed_out;
    co_return out;
  }
  out.ec = std::get<0>(r);
  if (!out.ec) out.sock.emplace(std::move(sock));
  co_return out;
}

std::string dialErrorText(const std::string& addr, const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return "dial tcp " + addr + ": i/o timeout";
  return "dial tcp " + addr + ": " + ec.message();
}

// Both ends of the distribution are included, so the result is 2000, 3000 or 4000 ms. The
// generator is shared and not thread-safe, hence the mutex: two links may close at once on
// different threads.
std::chrono::milliseconds randomPause() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::chrono::seconds(std::uniform_int_distribution<int>(2, 4)(rng));
}

}  // namespace

// loginServer_ starts as an empty object, so callers can dereference GetLoginServer() before the
// center has answered. userServer_ stays null, which stands for no user server.
Links::Links()
    : dir_(&hall::Default()),
      exit_([](int code) {
        // _Exit() runs no static destructors or exit handlers, which could pull state from under
        // threads still running. It need not flush stdio either, so the log and stdout are flushed
        // first.
        log::Sync();
        std::fflush(stdout);
        std::_Exit(code);
      }),
      pause_(randomPause),
      loginServer_(std::make_shared<const LoginServer>()) {}

// A null dir selects the process-wide directory, so Halls() can always dereference dir_. Halls()
// reads it without the lock, so the directory must be settled before handlers run.
void Links::Configure(Settings s, asio::any_io_executor ex, hall::Directory* dir) {
  std::unique_lock lk(mu_);
  settings_ = std::move(s);
  ex_ = std::move(ex);
  dir_ = dir ? dir : &hall::Default();
}

void Links::SetNameLookup(NameLookup f) {
  std::unique_lock lk(mu_);
  lookup_ = std::move(f);
}

// The function must be callable, because OnClose() passes it on to be called without checking for
// an empty one.
void Links::SetExit(ExitFunc f) {
  std::unique_lock lk(mu_);
  exit_ = std::move(f);
}

// An empty function restores randomPause, so pause_ is always callable and OnClose() needs no
// check.
void Links::SetPause(std::function<std::chrono::milliseconds()> f) {
  std::unique_lock lk(mu_);
  pause_ = f ? std::move(f) : randomPause;
}

pactline::SocketPtr Links::GetCenterSocket() const {
  std::shared_lock lk(mu_);
  return centerSocket_;
}

pactline::SocketPtr Links::GetParentSocket() const {
  std::shared_lock lk(mu_);
  return parentSocket_;
}

// The record is const and replaced whole, never edited in place, so the caller keeps a consistent
// snapshot after the lock is released, even if another one is stored meanwhile.
std::shared_ptr<const LoginServer> Links::GetLoginServer() const {
  std::shared_lock lk(mu_);
  return loginServer_;
}

std::shared_ptr<const CommonServer> Links::GetUserServer() const {
  std::shared_lock lk(mu_);
  return userServer_;
}

// An empty optional stores null, which is how a departed user server is shown to GetUserServer().
void Links::SetUserServer(std::optional<CommonServer> s) {
  std::unique_lock lk(mu_);
  userServer_ = s ? std::make_shared<const CommonServer>(*s) : nullptr;
}

Guid Links::GetGuid() const {
  std::shared_lock lk(mu_);
  return guid_;
}

// A configured local name wins and the naming service is not asked. Otherwise a missing lookup, a
// failed one and an empty answer are each errors, so registration never goes out with an empty
// name. Settings and lookup are copied out first, because the lock must not be held across a
// co_await that may resume on another thread.
asio::awaitable<utils::Result<std::string>> Links::getServiceName() {
  Settings st;
  NameLookup lookup;
  {
    std::shared_lock lk(mu_);
    st = settings_;
    lookup = lookup_;
  }
  if (!st.localName.empty()) co_return st.localName;
  if (!lookup) co_return utils::Error("naming service client is not available");
  // Both lookup and st live in this coroutine's frame, so the function object and the name passed
  // by reference last while the call is suspended.
  auto name = co_await lookup(st.appName);
  if (!name) co_return name.error();
  if (name->empty()) co_return utils::Error("service name is empty");
  co_return *name;
}

// Sends one registration and waits for whichever comes first: the reply, the socket's stop signal
// or the time limit. The limit starts once Send() has finished, so time spent sending does not
// count against replyTimeout. Both registrations use it and decode the body themselves.
asio::awaitable<utils::Result<pactline::Message>> Links::request(pactline::SocketPtr s,
                                                                 std::vector<uint8_t> body) {
  // The slot exists before the request leaves, so the reply handler always finds it.
  auto q = s->NewReplyQueue(consts::MsgIDRegisterServerReply);
  pactline::Message m(consts::MsgIDRegisterServer);
  m.SetBody(std::move(body));
  if (auto err = co_await s->Send(std::move(m))) co_return err;
  std::chrono::milliseconds limit;
  {
    std::shared_lock lk(mu_);
    limit = settings_.replyTimeout;
  }
  asio::steady_timer timer(s->GetTaskExecutor(), limit);
  auto stop = s->GetChReplyStop();
  auto r = co_await (q->async_receive(asio::as_tuple(asio::use_awaitable)) || stop->Wait() ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The index follows the order of the operands above: 0 is the reply queue, 1 the stop signal, 2
  // the timer. Reordering them means reordering these cases. A queue that ends with an error is
  // reported as "stop" too.
  switch (r.index()) {
    case 0: {
      auto& [ec, msg] = std::get<0>(r);
      if (ec) co_return utils::Error("stop");
      co_return std::move(msg);
    }
    case 1:
      co_return utils::Error("stop");
    default:
      co_return utils::Error("timeout");
  }
}

// Registers under the service name and publishes what the center returns. It must succeed before
// registerToParent() runs, which takes its name, ID and password from loginServer_.
asio::awaitable<utils::Error> Links::registerToCenter(pactline::SocketPtr s) {
  auto name = co_await getServiceName();
  if (!name) co_return name.error();
  Settings st;
  {
    std::shared_lock lk(mu_);
    st = settings_;
  }
  log::SInfof("app name: %v, server name: %v", st.appName, *name);
  auto body = NewMsgRegisterServer(*name, st.password, s->GetGuid().bytes, st.version, localMac());
  auto reply = co_await request(s, std::move(body));
  if (!reply) co_return reply.error();

  MsgRegisterServerReply head;
  bool headRead = false;
  LoginServer ls;
  utils::Error err;
  uint32_t id = 0;
  {
    std::unique_lock lk(mu_);
    err = DecodeRegisterReply(reply->GetBody(), head, headRead, ls);
    // The GUID is kept as soon as the head could be read, even when decoding then reports an
    // error. loginServer_ changes only on full success, so a bad reply leaves the former record in
    // place.
    if (headRead) guid_ = head.GUID;
    if (!err) {
      // The name is the one just registered with, at full length. It has to be set before the
      // record is published, since it is const afterwards and registerToParent() sends it.
      ls.Name = ToUTF16(*name);
      // Taken before ls is moved from, so that it can be logged once the lock is released.
      id = ls.ID;
      loginServer_ = std::make_shared<const LoginServer>(std::move(ls));
    }
  }
  if (err) co_return err;
  log::SInfof("server id: %v", id);
  co_return utils::Error();
}

asio::awaitable<utils::Error> Links::registerToParent(pactline::SocketPtr s) {
  auto ls = GetLoginServer();
  uint32_t key;
  uint32_t version;
  {
    std::shared_lock lk(mu_);
    key = settings_.parentPasswordKey;
    version = settings_.version;
  }
  std::string pass = FromUTF16(ls->ParentServerPass);
  // The center may leave the parent password empty. It is then built from the login-server ID and
  // the shared key, so for ID 4242 the call is ParentPassword(4242, key).
  if (pass.empty()) pass = ParentPassword(ls->ID, key);
  auto body =
      NewMsgRegisterServer(FromUTF16(ls->Name), pass, s->GetGuid().bytes, version, localMac());
  auto reply = co_await request(s, std::move(body));
  if (!reply) co_return reply.error();
  // Only the head counts here: a body too short for it gives the reader's error, and a non-zero
  // code such as 3 becomes "register code: 3".
  auto head = ReadRegisterReplyHead(reply->GetBody());
  if (!head) co_return head.error();
  if (head->Code != 0) co_return utils::Error("register code: " + std::to_string(head->Code));
  co_return utils::Error();
}

// Brings up one link from connection to accepted registration. A failed connection returns before
// any socket or hook exists, so OnClose() plays no part in it. A failed registration closes the
// socket, which stays in its field until the next DialCenterAndParent() takes it out.
asio::awaitable<utils::Error> Links::dial(const std::string& addrIn, bool isCenter) {
  Settings st;
  asio::any_io_executor ex;
  {
    std::shared_lock lk(mu_);
    st = settings_;
    ex = ex_;
  }
  std::string addr = addrIn;
  const char* which = isCenter ? "center" : "parent";
  if (!isCenter) {
    // The gateway replaces the parent address only; the center is dialled at its configured
    // address.
    if (!st.localGateway.empty()) addr = st.localGateway;
    log::Info("gateway", {{"addr", addr}});
  }
  auto d = co_await connectWithin(ex, addr);
  if (d.ec) {
    std::string text = dialErrorText(addr, d.ec);
    log::SErrorf("dail %s(%s) error: %s", which, addr, text);
    co_return utils::Error(text);
  }
  // Larger buffers (1 << 20 is 1,048,576 bytes each way) are a preference: if the system refuses
  // them, the link goes on with what it has.
  boost::system::error_code ignored;
  d.sock->set_option(asio::socket_base::send_buffer_size(1 << 20), ignored);
  d.sock->set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);

  auto s = pactline::NewSocket(pactline::NewTcpStream(std::move(*d.sock)), ex);
  auto hooks = std::make_shared<Hooks>(weak_from_this(), isCenter);
  s->SetNotify(hooks);
  s->SetFilter(hooks);
  // A negative setting counts as 0. One value drives both the heartbeat interval and the read
  // time-out, so 15 gives 15 seconds for each.
  auto period = std::chrono::seconds(st.timeout > 0 ? st.timeout : 0);
  s->SetHeartbeatInterval(period);
  s->SetReadTimeout(period);
  s->SetGuid(pactline::GenerateUUID().first);
  s->SetSide(pactline::SideUpstream);
  // Every login goes over these links: a short stall of the peer must not close one (no
  // write deadline), and the queue may hold a burst of requests while memory stays bounded.
  s->SetWriteTimeout(std::chrono::nanoseconds(0));
  s->SetMaxQueuedBytes(kLinkMaxQueuedBytes);
  // Lets LinksOf() find this instance from the socket alone. The pointer is weak for the same
  // reason as in the hooks.
  s->SetContext(std::make_shared<std::weak_ptr<Links>>(weak_from_this()));
  // Hooks, limits, side and context are all set by now, because messages may arrive and be handled
  // as soon as the socket runs.
  s->Start();
  {
    // Published before registration, so GetCenterSocket() and GetParentSocket() can return a link
    // that is not registered yet.
    std::unique_lock lk(mu_);
    (isCenter ? centerSocket_ : parentSocket_) = s;
  }
  utils::Error err;
  if (isCenter) {
    err = co_await registerToCenter(s);
  } else {
    err = co_await registerToParent(s);
  }
  if (err) {
    log::SErrorf("register %s(%s) error: %s", which, addr, err.Text());
    s->Close();
    co_return err;
  }
  log::SInfof("[%v] dial and register %s(%s) success", s->GetGuid().Int(), which, addr);
  co_return utils::Error();
}

// The old sockets are moved out under the lock and closed after it is released, because the
// OnClose() hook takes mu_ itself. The parent address is read only after the center's dial has
// succeeded, since that reply supplies it.
asio::awaitable<utils::Error> Links::DialCenterAndParent() {
  pactline::SocketPtr oldCenter, oldParent;
  Settings st;
  {
    std::unique_lock lk(mu_);
    oldCenter = std::move(centerSocket_);
    oldParent = std::move(parentSocket_);
    st = settings_;
  }
  if (oldCenter) oldCenter->Close();
  if (oldParent) oldParent->Close();
  std::string centerAddr = st.centerIP + ":" + std::to_string(st.centerPort);
  if (auto err = co_await dial(centerAddr, true)) co_return err;
  auto ls = GetLoginServer();
  std::string parentAddr =
      FromUTF16(ls->ParentServerIP) + ":" + std::to_string(ls->ParentServerPort);
  co_return co_await dial(parentAddr, false);
}

// A silent peer is sent a keep-alive and the link is not closed here. The callback may run after
// the socket has gone, so it captures the ID by value.
void Links::OnReadTimeOut(pactline::Socket& s, bool isCenter) {
  pactline::Message m(pactline::MsgIDKeepAlive);
  m.SetBody(pactline::NewMsgHeart(1).ToBytes());
  uint32_t rid = s.GetGuid().Int();
  s.SendAsync(std::move(m), [rid, isCenter](utils::Error err) {
    if (!err) return;
    if (isCenter) {
      log::SErrorf("[%v] send heartbeat to center error: %v", rid, err);
    } else {
      log::SErrorf("[%v] send heartbeat to parent error: %v", rid, err);
    }
  });
}

// Losing either link ends the process. Each close schedules its own exit, and the first timer to
// run out decides.
void Links::OnClose(pactline::Socket& s, bool /*isCenter*/) {
  log::SErrorf("[%v] close socket: %v, error: %v", s.GetGuid().Int(), s.GetConn().RemoteAddress(),
               s.GetLastError());
  ExitFunc exitFn;
  std::chrono::milliseconds pause;
  {
    std::shared_lock lk(mu_);
    exitFn = exit_;
    // Called under the read lock, so a pause function must not call the setters of this object.
    pause = pause_();
  }
  // The pause is a timer, so the read task and the I/O thread move on at once.
  asio::co_spawn(
      s.GetTaskExecutor(),
      [pause, exitFn]() -> asio::awaitable<void> {
        // The pause and the exit function were copied, and co_spawn keeps the lambda alive until
        // it ends, so the exit happens even if the Links is destroyed during the pause.
        asio::steady_timer t(co_await asio::this_coro::executor, pause);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        exitFn(kLinkLostExitCode);
      },
      asio::detached);
}

const std::shared_ptr<Links>& Default() {
  static const std::shared_ptr<Links> l = std::make_shared<Links>();
  return l;
}

// A socket with no context, or whose Links has been destroyed, falls back to the process-wide
// instance, so handlers always get a usable pointer.
std::shared_ptr<Links> LinksOf(const pactline::Socket& s) {
  if (auto w = s.GetContext<std::weak_ptr<Links>>()) {
    if (auto l = w->lock()) return l;
  }
  return Default();
}

// The parent password key and the reply time-out are not read from the configuration and keep
// their defaults. Without an Orvex section appName stays empty.
Settings SettingsFromConfig() {
  const auto& c = configs::GetCenter();
  const auto& opt = configs::GetEnvOpt();
  Settings s;
  s.centerIP = c.IP;
  s.centerPort = c.Port;
  s.timeout = c.Timeout;
  s.password = c.Password;
  s.localGateway = opt.LocalGateway;
  s.localName = opt.LocalName;
  s.version = opt.Version;
  if (opt.Orvex) s.appName = opt.Orvex->AppName;
  return s;
}

namespace {

void storeUserServer(const pactline::Socket& s, std::optional<CommonServer> us) {
  LinksOf(s)->SetUserServer(std::move(us));
}

// Hands the raw reply to the request() waiting on this socket and leaves the decoding to it. With
// no queue on the socket, the reply is logged and dropped.
asio::awaitable<void> registerReply(pactline::SocketPtr s, pactline::Message m) {
  auto q = s->GetReplyQueue(consts::MsgIDRegisterServerReply);
  if (!q) {
    log::Error("register server error: channel was destroyed");
    co_return;
  }
  // try_send() never waits, so an unexpected reply cannot hold up the handler: when the queue has
  // no room, the message is dropped.
  if (!q->try_send(boost::system::error_code(), std::move(m))) {
    log::Error("register server error: channel was blocked");
  }
  co_return;
}

asio::awaitable<void> joinPlatform(pactline::SocketPtr s, pactline::Message m) {
  auto l = LinksOf(*s);
  JoinPlatform(m.GetBody(), l->Halls(), [&](auto us) { storeUserServer(*s, std::move(us)); });
  co_return;
}

asio::awaitable<void> handshakeNotify(pactline::SocketPtr s, pactline::Message m) {
  auto l = LinksOf(*s);
  HandshakeNotify(m.GetBody(), l->Halls(), [&](auto us) { storeUserServer(*s, std::move(us)); });
  co_return;
}

asio::awaitable<void> leavePlatform(pactline::SocketPtr s, pactline::Message m) {
  auto l = LinksOf(*s);
  LeavePlatform(m.GetBody(), l->Halls(), [&](auto us) { storeUserServer(*s, std::move(us)); });
  co_return;
}

// Runs the command and answers on the socket it came in on. A command that yields no result gets
// no reply at all.
asio::awaitable<void> command(pactline::SocketPtr s, pactline::Message m) {
  auto l = LinksOf(*s);
  auto rep = RunRouteCommand(m.GetBody(), l->Halls());
  if (!rep) co_return;
  pactline::Message out(consts::MsgIDRouteServerCommandReply);
  if (auto route = m.GetRoute()) {
    // The reply travels back the way the command came, so source and destination are exchanged. A
    // command without a route is answered without one.
    route->Swap();
    out.SetRoute(*route);
  }
  out.SetBody(NewRouteServerCommandReply(rep->id, rep->text));
  if (auto err = co_await s->Send(std::move(out))) {
    log::SErrorf("command reply: %v, error: %s", rep->text, err.Text());
  }
}

}  // namespace

// Repeated calls do nothing after the first, so each test's SetUp() can call it freely.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    pactline::RegisterRouteMsg(consts::MsgIDRouteServerCommand);
    pactline::RegHandler(consts::MsgIDRegisterServerReply, pactline::SideUpstream, registerReply);
    pactline::RegHandler(consts::MsgIDCommonServerHandshakeNotify, pactline::SideUpstream,
                         handshakeNotify);
    pactline::RegHandler(consts::MsgIDCommonServerJoinPlatform, pactline::SideUpstream,
                         joinPlatform);
    pactline::RegHandler(consts::MsgIDCommonServerLeavePlatform, pactline::SideUpstream,
                         leavePlatform);
    pactline::RegHandler(consts::MsgIDRouteServerCommand, pactline::SideUpstream, command);
  });
}

// The client is captured by reference, so it must outlive every Links that holds the returned
// function.
NameLookup NameServiceLookup(orvex::Client& rpc) {
  return [&rpc](const std::string& app) -> asio::awaitable<utils::Result<std::string>> {
    co_return co_await namepb::GetName(rpc, app);
  };
}

utils::Error Init(asio::any_io_executor ex, orvex::Client* rpc) {
  const auto& l = Default();
  l->Configure(SettingsFromConfig(), ex);
  // With no client the lookup stays unset, and start-up then depends on a configured local name:
  // without one, registration fails with "naming service client is not available".
  if (rpc) l->SetNameLookup(NameServiceLookup(*rpc));
  // On a strand: the dial and registration waits race two or three operations, whose
  // completions must not run at once on two threads of the context. A fault thrown inside
  // comes back as the start-up error, never out of get() onto the start-up thread.
  auto guarded = [](std::shared_ptr<Links> links) -> asio::awaitable<utils::Error> {
    try {
      co_return co_await links->DialCenterAndParent();
    } catch (const std::exception& e) {
      co_return utils::Error(std::string("dial center and parent: ") + e.what());
    }
  };
  // The coroutine takes the Links as a parameter, so its frame holds its own reference. get()
  // blocks until the coroutine ends, so other threads must be running the context; called on its
  // only thread, it would wait for ever.
  auto fut = asio::co_spawn(asio::make_strand(ex), guarded(l), asio::use_future);
  return fut.get();
}

pactline::SocketPtr GetCenterSocket() {
  return Default()->GetCenterSocket();
}
pactline::SocketPtr GetParentSocket() {
  return Default()->GetParentSocket();
}
std::shared_ptr<const LoginServer> GetLoginServer() {
  return Default()->GetLoginServer();
}
std::shared_ptr<const CommonServer> GetUserServer() {
  return Default()->GetUserServer();
}

}  // namespace brisend::center
