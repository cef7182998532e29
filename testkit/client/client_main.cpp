// brisend-client: opens one connection to a brisend server, performs the handshake (19), a
// guest login (9) and a heartbeat, and prints what came back; or, with --uri, a channel login.
//
//   brisend-client tcp 127.0.0.1:8001
//   brisend-client ws  127.0.0.1:8002
//   brisend-client tcp|ws|http HOST:PORT --uri URI [--param name=value]...
// Exit status 0 when the handshake was accepted, the guest login succeeded and the heartbeat
// was answered, 1 otherwise (the heartbeat is still tried after a failed login), 64 on bad
// arguments. A channel login (message 22 after the handshake, or "/loginbyother" over HTTP)
// prints the reply text and exits 0 when its status is 0, 1 otherwise.
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testkit/client/client.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: brisend-client tcp|ws HOST:PORT\n"
               "       brisend-client tcp|ws|http HOST:PORT --uri URI [--param name=value]...\n");
  return 64;
}

// The handshake 19 on a fresh connection, printed; true when it was accepted.
bool Handshake(testkit::PactClient& c, const std::string& mode) {
  testkit::HandshakeOptions ho;
  ho.deviceCode = "demo-" + mode + "-device";
  if (auto e = c.Send(testkit::HandshakeMsg(ho))) {
    std::printf("[%s] handshake send failed: %s\n", mode.c_str(), e.Text().c_str());
    return false;
  }
  auto hs = c.WaitFor(1);
  auto hr = hs ? testkit::ParseHandshakeReply(*hs) : std::nullopt;
  if (!hr) {
    std::printf("[%s] handshake: no answer (%s)\n", mode.c_str(),
                hs ? "short reply" : hs.error().Text().c_str());
    return false;
  }
  std::printf("[%s] handshake 19 -> reply 1: result %u, connection guid %s\n", mode.c_str(),
              hr->result, testkit::Hex(hr->guid.data(), 16).c_str());
  return hr->result == 0;
}

int ReplyStatus(const std::string& text) {
  return text.rfind("return {status=0,", 0) == 0 || text.rfind("return {status=0}", 0) == 0 ? 0 : 1;
}

// The channel login: message 22 on a handshaken connection, or "/loginbyother" over HTTP.
int ChannelLogin(const std::string& mode, const std::string& host, uint16_t port,
                 const std::string& uri, const std::string& query) {
  testkit::HandshakeOptions ho;
  ho.deviceCode = "demo-" + mode + "-device";
  if (mode == "http") {
    auto body = testkit::HTTPPost(host, port, "/loginbyother", testkit::ChannelLoginJSON(uri, query, ho));
    if (!body) {
      std::printf("[http] /loginbyother failed: %s\n", body.error().Text().c_str());
      return 1;
    }
    std::printf("[http] /loginbyother -> %s\n", body->c_str());
    return ReplyStatus(*body);
  }
  auto dial = mode == "tcp" ? testkit::PactClient::DialTCP(host, port) : testkit::PactClient::DialWS(host, port);
  if (!dial) {
    std::printf("[%s] connect failed: %s\n", mode.c_str(), dial.error().Text().c_str());
    return 1;
  }
  auto& c = *dial;
  if (!Handshake(*c, mode)) return 1;
  const uint64_t key = 0x0102030405060708;
  if (auto e = c->Send(testkit::ChannelLoginMsg(key, uri, query))) {
    std::printf("[%s] channel login send failed: %s\n", mode.c_str(), e.Text().c_str());
    return 1;
  }
  auto m = c->WaitFor(23, std::chrono::seconds(25));
  auto r = m ? testkit::ParseChannelLoginReply(*m) : std::nullopt;
  if (!r) {
    std::printf("[%s] channel login 22: no answer (%s)\n", mode.c_str(),
                m ? "unreadable reply" : m.error().Text().c_str());
    return 1;
  }
  std::printf("[%s] channel login 22 -> reply 23: key %s, %u, %s\n", mode.c_str(),
              r->key == key ? "echoed" : "changed", r->mark, r->text.c_str());
  return ReplyStatus(r->text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string mode = argv[1], addr = argv[2];
  auto colon = addr.rfind(':');
  if ((mode != "tcp" && mode != "ws" && mode != "http") || colon == std::string::npos) return Usage();
  std::string host = addr.substr(0, colon);
  long port = std::strtol(addr.c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return Usage();

  std::optional<std::string> uri;
  std::vector<std::pair<std::string, std::string>> params;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--uri") {
      uri = v;
    } else if (a == "--param") {
      auto eq = v.find('=');
      if (eq == std::string::npos) return Usage();
      params.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      return Usage();
    }
  }
  if (uri) return ChannelLogin(mode, host, static_cast<uint16_t>(port), *uri, testkit::QueryText(params));
  if (mode == "http" || !params.empty()) return Usage();

  auto dial = mode == "tcp" ? testkit::PactClient::DialTCP(host, static_cast<uint16_t>(port))
                            : testkit::PactClient::DialWS(host, static_cast<uint16_t>(port));
  if (!dial) {
    std::printf("[%s] connect %s failed: %s\n", mode.c_str(), addr.c_str(),
                dial.error().Text().c_str());
    return 1;
  }
  auto& c = *dial;
  std::printf("[%s] connected to %s\n", mode.c_str(), addr.c_str());

  if (!Handshake(*c, mode)) return 1;

  std::array<uint8_t, 16> device{};
  std::random_device rd;
  for (auto& b : device) b = static_cast<uint8_t>(rd());
  bool loggedIn = false;
  if (auto e = c->Send(testkit::GuestLoginMsg(device))) {
    std::printf("[%s] guest login send failed: %s\n", mode.c_str(), e.Text().c_str());
    return 1;
  }
  auto lm = c->Receive(std::chrono::seconds(12));
  while (lm && lm->GetMessageID() != 3 && lm->GetMessageID() != 4)
    lm = c->Receive(std::chrono::seconds(12));
  if (!lm) {
    std::printf("[%s] guest login 9: no answer (%s)\n", mode.c_str(), lm.error().Text().c_str());
  } else if (auto gr = testkit::ParseGuestLoginReply(*lm); gr && gr->ok) {
    loggedIn = true;
    std::printf("[%s] guest login 9 -> reply 3: user %u, hall %s:%u, login guid %s\n", mode.c_str(),
                gr->userID, gr->hallIP.c_str(), gr->hallPort,
                testkit::Hex(gr->guid.data(), 16).c_str());
  } else if (gr) {
    std::printf("[%s] guest login 9 -> reply 4: refused with result %u\n", mode.c_str(),
                gr->result);
  } else {
    std::printf("[%s] guest login 9 -> message %u (unreadable)\n", mode.c_str(),
                lm->GetMessageID());
  }

  if (auto e = c->Send(testkit::HeartbeatMsg({0x78, 0x56, 0x34, 0x12}))) {
    std::printf("[%s] heartbeat send failed: %s\n", mode.c_str(), e.Text().c_str());
    return 1;
  }
  auto hb = c->WaitFor(pactline::MsgIDKeepAlive, std::chrono::seconds(5));
  if (!hb) {
    std::printf("[%s] heartbeat: no answer (%s)\n", mode.c_str(), hb.error().Text().c_str());
    return 1;
  }
  std::printf("[%s] heartbeat 65535 -> answered with %zu body bytes %s\n", mode.c_str(),
              hb->GetBody().size(),
              testkit::Hex(hb->GetBody().data(), hb->GetBody().size()).c_str());
  return loggedIn ? 0 : 1;
}
