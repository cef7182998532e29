// brisend-client: opens one connection to a brisend server, performs the handshake (19), a
// guest login (9) and a heartbeat, and prints what came back.
//
//   brisend-client tcp 127.0.0.1:8001
//   brisend-client ws  127.0.0.1:8002
// Exit status 0 when the handshake was accepted, the guest login succeeded and the heartbeat
// was answered, 1 otherwise (the heartbeat is still tried after a failed login), 64 on bad
// arguments.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "testkit/client/client.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: brisend-client tcp|ws HOST:PORT\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  std::string mode = argv[1], addr = argv[2];
  auto colon = addr.rfind(':');
  if ((mode != "tcp" && mode != "ws") || colon == std::string::npos) return Usage();
  std::string host = addr.substr(0, colon);
  long port = std::strtol(addr.c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return Usage();

  auto dial = mode == "tcp" ? testkit::PactClient::DialTCP(host, static_cast<uint16_t>(port))
                            : testkit::PactClient::DialWS(host, static_cast<uint16_t>(port));
  if (!dial) {
    std::printf("[%s] connect %s failed: %s\n", mode.c_str(), addr.c_str(),
                dial.error().Text().c_str());
    return 1;
  }
  auto& c = *dial;
  std::printf("[%s] connected to %s\n", mode.c_str(), addr.c_str());

  testkit::HandshakeOptions ho;
  ho.deviceCode = "demo-" + mode + "-device";
  if (auto e = c->Send(testkit::HandshakeMsg(ho))) {
    std::printf("[%s] handshake send failed: %s\n", mode.c_str(), e.Text().c_str());
    return 1;
  }
  auto hs = c->WaitFor(1);
  auto hr = hs ? testkit::ParseHandshakeReply(*hs) : std::nullopt;
  if (!hr) {
    std::printf("[%s] handshake: no answer (%s)\n", mode.c_str(),
                hs ? "short reply" : hs.error().Text().c_str());
    return 1;
  }
  std::printf("[%s] handshake 19 -> reply 1: result %u, connection guid %s\n", mode.c_str(),
              hr->result, testkit::Hex(hr->guid.data(), 16).c_str());
  if (hr->result != 0) return 1;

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
