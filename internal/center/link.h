// The two long-lived links upward: the center link (registration 0x7000/0x7001, which gives
// this server its description and login-server ID) and the parent link, which carries every
// request to the core servers. Both deliver platform notices and routed commands. The links
// are never dialled again: when either closes, the process ends (exit 255 after a pause of
// 2 to 4 seconds taken on a timer, so no I/O thread is held).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/center/wire.h"
#include "internal/hall/hall.h"
#include "libs/pactline/socket.h"
#include "libs/utils/error.h"

namespace orvex {
class Client;
}

namespace brisend::center {

// Key shared with the parent servers from which the fallback parent password is built.
inline constexpr uint32_t kDefaultParentPasswordKey = 0x6C3A91F5;

// What the links read from the configuration.
struct Settings {
  std::string centerIP;
  uint16_t centerPort = 0;
  int64_t timeout = 0;   // seconds: read time-out and heartbeat interval; 0 switches both off
  std::string password;  // center registration password
  std::string localGateway;
  std::string localName;
  uint32_t version = 0;
  std::string appName;  // orvex app_name, asked of the naming service
  uint32_t parentPasswordKey = kDefaultParentPasswordKey;
  std::chrono::milliseconds replyTimeout{20000};  // wait for a registration reply
};
Settings SettingsFromConfig();

// Asks the naming service for this server's name (used when local_name is empty).
using NameLookup =
    std::function<boost::asio::awaitable<utils::Result<std::string>>(const std::string& appName)>;
// The lookup through the RPC client: "quorbname.GetName" with a 5-second deadline.
NameLookup NameServiceLookup(orvex::Client& rpc);
// Ends the process with a code. Tests inject one that records the code.
using ExitFunc = std::function<void(int code)>;

// Link state. One process-wide instance (Default()); tests build their own. Every getter
// takes the read lock; any thread.
class Links : public std::enable_shared_from_this<Links> {
 public:
  Links();
  // Sets what the links need before dialling. `ex` runs the sockets and their handlers.
  void Configure(Settings s, boost::asio::any_io_executor ex,
                 hall::Directory* dir = &hall::Default());
  void SetNameLookup(NameLookup f);
  void SetExit(ExitFunc f);
  // The pause before the exit (default: 2, 3 or 4 whole seconds at random). Tests shorten it.
  void SetPause(std::function<std::chrono::milliseconds()> f);

  // Dials and registers the center link, then the parent link; the first error ends it.
  boost::asio::awaitable<utils::Error> DialCenterAndParent();

  pactline::SocketPtr GetCenterSocket() const;
  pactline::SocketPtr GetParentSocket() const;
  // Never null; empty before the center answered. Never changes once filled.
  std::shared_ptr<const LoginServer> GetLoginServer() const;
  // The user server last announced; null at start and after it left.
  std::shared_ptr<const CommonServer> GetUserServer() const;
  void SetUserServer(std::optional<CommonServer> s);
  // GUID of the center's registration reply.
  Guid GetGuid() const;
  hall::Directory& Halls() const { return *dir_; }

  // Hooks of both links.
  void OnClose(pactline::Socket& s, bool isCenter);
  void OnReadTimeOut(pactline::Socket& s, bool isCenter);

 private:
  boost::asio::awaitable<utils::Error> dial(const std::string& addr, bool isCenter);
  boost::asio::awaitable<utils::Error> registerToCenter(pactline::SocketPtr s);
  boost::asio::awaitable<utils::Error> registerToParent(pactline::SocketPtr s);
  boost::asio::awaitable<utils::Result<pactline::Message>> request(pactline::SocketPtr s,
                                                                   std::vector<uint8_t> body);
  boost::asio::awaitable<utils::Result<std::string>> getServiceName();

  mutable std::shared_mutex mu_;
  Settings settings_;
  boost::asio::any_io_executor ex_;
  hall::Directory* dir_;
  NameLookup lookup_;
  ExitFunc exit_;
  std::function<std::chrono::milliseconds()> pause_;
  Guid guid_{};
  pactline::SocketPtr centerSocket_;
  pactline::SocketPtr parentSocket_;
  std::shared_ptr<const LoginServer> loginServer_;
  std::shared_ptr<const CommonServer> userServer_;
};

// The process's link state.
const std::shared_ptr<Links>& Default();

// Enters the handler rows of the upstream side (0x7001 and the notices and commands) and
// marks 0x5002 as routed. Call once during start-up, before any socket runs.
void Register();

// Configures the process's links from the configuration and dials them; blocks the calling
// thread (the start-up thread, never an I/O thread) until both are registered or one fails.
// `rpc` asks the naming service for the service name when local_name is empty.
utils::Error Init(boost::asio::any_io_executor ex, orvex::Client* rpc);

pactline::SocketPtr GetCenterSocket();
pactline::SocketPtr GetParentSocket();
std::shared_ptr<const LoginServer> GetLoginServer();
std::shared_ptr<const CommonServer> GetUserServer();

// The socket's link state: the instance that dialled it, else the process's.
std::shared_ptr<Links> LinksOf(const pactline::Socket& s);

}  // namespace brisend::center
