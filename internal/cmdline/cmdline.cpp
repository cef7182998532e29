// The operator console: socket set-up, one task per connection, and the commands.
#include "internal/cmdline/cmdline.h"
#include "libs/utils/stdout_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/stacktrace.hpp>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "internal/center/luacmd.h"
#include "internal/hall/text.h"
#include "internal/pkg/log/log.h"

namespace brisend::cmdline {
namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

constexpr size_t kReadSize = 1024;

std::vector<std::string_view> splitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(' ');
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A missing word is a fault of the command, not of the console.
std::string_view word(const std::vector<std::string_view>& w, size_t i) {
  if (i >= w.size()) {
    throw std::out_of_range("index out of range [" + std::to_string(i) + "] with length " +
                            std::to_string(w.size()));
  }
  return w[i];
}

void printStdout(std::string_view line) {
  std::string s(line);
  s += '\n';
  utils::StdoutLine(s);
}

}  // namespace

Console::Console(hall::Directory& dir, std::function<void(std::string_view)> print)
    : dir_(dir), print_(print ? std::move(print) : printStdout) {}

std::pair<std::string, utils::Error> Console::run(std::string_view text) {
  auto words = splitBlanks(text);
  std::string_view first = words[0];
  auto notSupported = [&] {
    return std::pair{std::string(), utils::Error("'" + std::string(text) + "' is not supported ")};
  };
  if (first == "lua") {
    auto lc = center::DecodeLuaCmd(text);
    const auto& p = lc.params;
    if (lc.cmd == 0 || p.empty()) return notSupported();
    switch (lc.cmd) {
      case center::SvrCmdTypeAddIP:
      case center::SvrCmdTypeRemoveIP: {
        if (p.size() < 3) return notSupported();
        auto err = lc.cmd == center::SvrCmdTypeAddIP
                       ? dir_.AddIP(p[0], hall::AtoUi(p[1]), hall::Atoi(p[2]))
                       : dir_.RemoveIP(p[0], hall::AtoUi(p[1]), hall::Atoi(p[2]));
        return {"ok", err};
      }
      case center::SvrCmdTypeSetReconnectIP:
        if (p.size() < 2) return notSupported();
        dir_.SetReconnectIP(p[0], p[1]);
        return {"ok", {}};
      case center::SvrCmdTypeLockHall:
        for (const auto& id : p) dir_.Lock(hall::AtoUi(id));
        return {"ok", {}};
      case center::SvrCmdTypeUnlockHall:
        for (const auto& id : p) dir_.Unlock(hall::AtoUi(id));
        return {"ok", {}};
      default:
        return notSupported();
    }
  }
  if (first == "set") {
    if (word(words, 1) == "log_level") log::SetLevel(word(words, 2));
    return {"ok", {}};
  }
  if (first == "info") {
    print_("exec info");
    return {"ok", {}};
  }
  if (first == "reload") {
    print_("exec reload");
    return {"ok", {}};
  }
  return {"", utils::Error("unknow cmd: " + std::string(text))};
}

std::pair<std::string, utils::Error> Console::exec(std::string_view text) {
  try {
    return run(text);
  } catch (const std::exception& e) {
    std::ostringstream st;
    st << boost::stacktrace::stacktrace();
    log::SErrorf("panic:%v\r\n%s", std::string(e.what()), st.str());
  } catch (...) {
    std::ostringstream st;
    st << boost::stacktrace::stacktrace();
    log::SErrorf("panic:%v\r\n%s", std::string("unknown fault"), st.str());
  }
  return {"", {}};
}

std::string Console::Answer(std::string_view text) {
  auto [reply, err] = exec(text);
  if (err) return err.Text();
  if (reply == "ok") return "exec cmd success";
  return reply;
}

namespace {

asio::awaitable<void> processCMD(Console* c, stream_protocol::socket sock) {
  for (;;) {
    std::vector<char> buf(kReadSize);  // afresh for every read
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) {
      log::SErrorf("read error: %s", ec.message());
      break;
    }
    std::string_view text(buf.data(), n);
    log::SInfof("receive cmd: %s", text);
    std::string out = c->Answer(text);
    if (!out.empty()) {
      (void)co_await asio::async_write(sock, asio::buffer(out),
                                       asio::as_tuple(asio::use_awaitable));
    }
  }
  boost::system::error_code ignored;
  sock.close(ignored);
}

}  // namespace

asio::awaitable<void> Console::Serve(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code fec;
  if (std::filesystem::symlink_status(path, fec).type() != std::filesystem::file_type::not_found) {
    if (!std::filesystem::remove(path, fec) && fec) {
      log::SErrorf("remove brisend.sock error: %s", fec.message());
      co_return;
    }
  }
  stream_protocol::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(stream_protocol(), ec);
  // The socket file takes the mode of the socket at bind time: owner only, so no other
  // local user can reach the console, whatever the process's umask.
  if (!ec && ::fchmod(acc.native_handle(), S_IRUSR | S_IWUSR) != 0) {
    ec.assign(errno, boost::system::system_category());
  }
  if (!ec) acc.bind(stream_protocol::endpoint(path), ec);
  if (!ec && ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    ec.assign(errno, boost::system::system_category());
  }
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::SErrorf("listen unix socket error: %s", ec.message());
    co_return;
  }
  for (;;) {
    auto [aec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) {
      log::SErrorf("accept unix socket error: %s", aec.message());
      if (aec == asio::error::operation_aborted) co_return;
      // A short back-off keeps a persistent failure (no free descriptors) from spinning.
      asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(ex, processCMD(this, std::move(sock)), asio::detached);
  }
}

void Start(asio::any_io_executor ex) {
  static Console console;
  asio::co_spawn(ex, console.Serve(kSocketName), asio::detached);
}

}  // namespace brisend::cmdline
