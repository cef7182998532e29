// Routed server commands and platform notices.
#include "internal/center/command.h"

#include "internal/center/luacmd.h"
#include "internal/const/const.h"
#include "internal/hall/text.h"
#include "internal/pkg/log/log.h"

namespace brisend::center {
namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void notice(std::span<const uint8_t> body, hall::Directory& dir, const UserServerSink& us,
            bool handshake) {
  auto rec = ReadCommonServer(body);
  if (!rec) {
    if (handshake) {
      log::SErrorf("handshake notify error: %s", rec.error().Text());
    } else {
      log::SErrorf("join platform error: %s", rec.error().Text());
    }
    return;
  }
  const CommonServer& s = *rec;
  if (handshake) {
    log::SDebugf("handshake notify, type: %d, id: %d, ip: %v, port: %v", s.Type, s.ID, s.IP,
                 s.Port);
  } else {
    log::SDebugf("join platform, type: %d, id: %d, ip: %v, port: %v", s.Type, s.ID, s.IP, s.Port);
  }
  if (s.Type == consts::ServerTypeUser) {
    us(s);
  } else if (s.Type == consts::ServerTypeHall) {
    if (handshake && (s.ID == 0 || s.Port == 0 || s.IP == 0)) {
      log::SErrorf("handshake notify failed, msg: {%d %d %d %d}", s.ID, s.Type, s.IP, s.Port);
      return;
    }
    dir.JoinIn(s.ID, Long2IP(s.IP), s.Port);
  }
}

}  // namespace

void JoinPlatform(std::span<const uint8_t> body, hall::Directory& dir, const UserServerSink& us) {
  notice(body, dir, us, false);
}

void HandshakeNotify(std::span<const uint8_t> body, hall::Directory& dir,
                     const UserServerSink& us) {
  notice(body, dir, us, true);
}

void LeavePlatform(std::span<const uint8_t> body, hall::Directory& dir, const UserServerSink& us) {
  auto rec = ReadLeavePlatform(body);
  if (!rec) {
    log::SErrorf("leave platform error: %s", rec.error().Text());
    return;
  }
  log::SDebugf("leave platform, type: %d, id: %d", rec->Type, rec->ID);
  if (rec->Type == consts::ServerTypeUser) {
    us(std::nullopt);
  } else if (rec->Type == consts::ServerTypeHall) {
    dir.Leave(rec->ID);
  }
}

std::optional<CommandReply> RunRouteCommand(std::span<const uint8_t> body, hall::Directory& dir) {
  auto cmd = ReadRouteServerCommand(body);
  if (!cmd) {
    log::SErrorf("read command error: %s", cmd.error().Text());
    return std::nullopt;
  }
  const std::string& text = cmd->text;
  if (text.empty()) {
    log::Error("command is empty");
    return std::nullopt;
  }
  std::string reply;
  if (text.compare(0, 3, "lua") != 0) {
    log::SErrorf("command(%s) not support", text);
    reply = "command(" + text + ") not supported";
  } else {
    if (!cmd->hasNeedReply) return std::nullopt;  // truncated: dropped unexecuted
    log::SInfof("command: %s, needReply: %d", text, cmd->needReply);
    LuaCmd lc = DecodeLuaCmd(text);
    const auto& p = lc.params;
    auto notSupported = [&](bool square) {
      log::SErrorf("command(%s) not supported", text);
      reply =
          square ? "command[" + text + "] not supported" : "command(" + text + ") not supported";
    };
    if (lc.cmd == 0 || p.empty()) {
      log::SErrorf("command(%s) decode failed", text);
      reply = "command(" + text + ") decode failed";
    } else if (lc.cmd == SvrCmdTypeAddIP || lc.cmd == SvrCmdTypeRemoveIP) {
      if (p.size() < 3) {
        notSupported(lc.cmd == SvrCmdTypeAddIP);
      } else {
        auto err = lc.cmd == SvrCmdTypeAddIP
                       ? dir.AddIP(p[0], hall::AtoUi(p[1]), hall::Atoi(p[2]))
                       : dir.RemoveIP(p[0], hall::AtoUi(p[1]), hall::Atoi(p[2]));
        if (err) {
          log::SErrorf("command(%s) execute failed, error: %s", text, err.Text());
          reply = "command(" + text + ") execute failed";
        }
      }
    } else if (lc.cmd == SvrCmdTypeSetReconnectIP) {
      if (p.size() >= 2) {
        dir.SetReconnectIP(p[0], p[1]);
      } else {
        notSupported(false);
      }
    } else if (lc.cmd == SvrCmdTypeLockHall) {
      for (const auto& id : p) dir.Lock(hall::AtoUi(id));
    } else if (lc.cmd == SvrCmdTypeUnlockHall) {
      for (const auto& id : p) dir.Unlock(hall::AtoUi(id));
    } else {
      notSupported(false);
    }
  }
  if (cmd->needReply == 0) return std::nullopt;
  return CommandReply{cmd->ID, lower(std::move(reply))};
}

}  // namespace brisend::center
