// Blocking message-protocol client over TCP and WebSocket (see client.h).
#include "testkit/client/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "internal/websocket/frame.h"
#include "libs/pactline/des.h"

namespace websocket = brisend::websocket;

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

utils::Result<int> Connect(const std::string& host, uint16_t port,
                           std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;  // a name or an address of either family ("::1")
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), ps.c_str(), &hints, &res); rc != 0 || !res) {
    return utils::Error(std::string("resolve ") + host + ": " + gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return utils::Error(std::string("socket: ") + std::strerror(errno));
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0 && errno != EINPROGRESS) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return utils::Error("connect: " + e);
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (n <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
      ::close(fd);
      return utils::Error(std::string("connect: ") + (n <= 0 ? "timeout" : std::strerror(soerr)));
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd pf{fd, POLLOUT, 0};
      if (::poll(&pf, 1, RemainingMs(deadline)) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::string Base64(const uint8_t* p, size_t n) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < n ? t[(v >> 6) & 63] : '=';
    out += i + 2 < n ? t[v & 63] : '=';
  }
  return out;
}

// One masked client frame.
std::vector<uint8_t> ClientFrame(uint8_t opcode, const uint8_t* p, size_t n) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::vector<uint8_t> f;
  f.push_back(static_cast<uint8_t>(0x80 | opcode));
  if (n < 126) {
    f.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(0x80 | 126);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
  } else {
    f.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(uint64_t(n) >> (8 * i)));
  }
  std::array<uint8_t, 4> key{};
  for (auto& k : key) k = static_cast<uint8_t>(rng());
  f.insert(f.end(), key.begin(), key.end());
  for (size_t i = 0; i < n; ++i) f.push_back(p[i] ^ key[i % 4]);
  return f;
}

void PutLE(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

PactClient::~PactClient() {
  Close();
}

void PactClient::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  closed_ = true;
}

utils::Result<std::unique_ptr<PactClient>> PactClient::DialTCP(const std::string& host,
                                                               uint16_t port,
                                                               std::chrono::milliseconds limit) {
  auto fd = Connect(host, port, limit);
  if (!fd) return fd.error();
  return std::unique_ptr<PactClient>(new PactClient(*fd, false));
}

utils::Result<std::unique_ptr<PactClient>> PactClient::DialWS(
    const std::string& host, uint16_t port,
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::chrono::milliseconds limit) {
  auto fd = Connect(host, port, limit);
  if (!fd) return fd.error();
  std::unique_ptr<PactClient> c(new PactClient(*fd, true));
  std::random_device rd;
  uint8_t nonce[16];
  for (auto& b : nonce) b = static_cast<uint8_t>(rd());
  std::string req = "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                    Base64(nonce, sizeof nonce) + "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (!WriteAll(c->fd_, reinterpret_cast<const uint8_t*>(req.data()), req.size())) {
    return utils::Error("websocket upgrade: write failed");
  }
  Clock::time_point deadline = Clock::now() + limit;
  std::vector<uint8_t> head;
  for (;;) {
    std::string_view sv(reinterpret_cast<const char*>(head.data()), head.size());
    if (auto pos = sv.find("\r\n\r\n"); pos != std::string_view::npos) {
      c->upgrade_ = std::string(sv.substr(0, pos + 4));
      c->raw_.assign(head.begin() + static_cast<std::ptrdiff_t>(pos + 4), head.end());
      break;
    }
    if (head.size() > 64 * 1024 || !c->ReadSome(deadline, head)) {
      return utils::Error("websocket upgrade: no answer" + (c->err_.empty() ? "" : ": " + c->err_));
    }
  }
  if (c->upgrade_.rfind("HTTP/1.1 101", 0) != 0) {
    return utils::Error("websocket upgrade refused: " +
                        c->upgrade_.substr(0, c->upgrade_.find("\r\n")));
  }
  return c;
}

utils::Error PactClient::SendRaw(const std::vector<uint8_t>& bytes) {
  if (fd_ < 0) return utils::Error("closed");
  bool ok = ws_ ? [&] {
    auto f = ClientFrame(websocket::kBinary, bytes.data(), bytes.size());
    return WriteAll(fd_, f.data(), f.size());
  }()
                : WriteAll(fd_, bytes.data(), bytes.size());
  return ok ? utils::Error() : utils::Error(std::string("write: ") + std::strerror(errno));
}

utils::Error PactClient::Send(const pactline::Message& m) {
  auto b = m.Encode();
  if (!b) return b.error();
  return SendRaw(*b);
}

bool PactClient::ReadSome(Clock::time_point deadline, std::vector<uint8_t>& into) {
  if (fd_ < 0 || closed_) return false;
  for (;;) {
    uint8_t buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      into.insert(into.end(), buf, buf + n);
      return true;
    }
    if (n == 0) {
      closed_ = true;
      err_ = "closed";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      closed_ = true;
      err_ = std::string("read: ") + std::strerror(errno);
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r == 0) {
      err_ = "timeout";
      return false;
    }
    if (r < 0 && errno != EINTR) {
      err_ = std::string("poll: ") + std::strerror(errno);
      return false;
    }
  }
}

bool PactClient::Fill(Clock::time_point deadline) {
  if (!ws_) return ReadSome(deadline, stream_);
  for (;;) {
    // Take whole frames apart; data payloads join the stream.
    bool progressed = false;
    for (;;) {
      websocket::FrameHeader h;
      if (!websocket::ParseHeader(raw_, h)) break;
      if (raw_.size() < h.header_size + h.length) break;
      auto* p = raw_.data() + h.header_size;
      std::vector<uint8_t> payload(p, p + h.length);
      if (h.masked) websocket::ApplyMask(payload, h.mask, 0);
      raw_.erase(raw_.begin(),
                 raw_.begin() + static_cast<std::ptrdiff_t>(h.header_size + h.length));
      if (h.opcode == websocket::kClose) {
        closed_ = true;
        err_ = "closed";
        return progressed;
      }
      if (h.opcode == websocket::kPing) {
        auto f = ClientFrame(websocket::kPong, payload.data(), payload.size());
        WriteAll(fd_, f.data(), f.size());
        continue;
      }
      if (h.opcode == websocket::kPong) continue;
      stream_.insert(stream_.end(), payload.begin(), payload.end());
      progressed = true;
    }
    if (progressed) return true;
    if (!ReadSome(deadline, raw_)) return false;
  }
}

utils::Result<pactline::Message> PactClient::Receive(std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (!stream_.empty()) {
      pactline::DecodeResult r = pactline::Decode(st_, stream_);
      if (r.err) return r.err;
      if (r.consumed > 0)
        stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(r.consumed));
      if (r.msg) return std::move(*r.msg);
      if (r.consumed > 0) continue;
    }
    if (!Fill(deadline)) return utils::Error(err_.empty() ? "timeout" : err_);
  }
}

utils::Result<pactline::Message> PactClient::WaitFor(uint16_t id, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return utils::Error("timeout");
    auto m = Receive(left);
    if (!m) return m.error();
    if (m->GetMessageID() == id) return m;
  }
}

bool PactClient::WaitClosed(std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  while (!closed_) {
    std::vector<uint8_t> sink;
    if (!ReadSome(deadline, sink) && !closed_) return false;
  }
  return true;
}

pactline::Message HandshakeMsg(const HandshakeOptions& o) {
  std::vector<uint8_t> b;
  PutLE(b, o.version, 8);
  PutLE(b, o.appID, 4);
  PutLE(b, o.channelID, 4);
  PutLE(b, o.clientType, 2);
  std::array<uint8_t, 42> dev{};
  std::memcpy(dev.data(), o.deviceCode.data(), std::min(o.deviceCode.size(), dev.size()));
  b.insert(b.end(), dev.begin(), dev.end());
  if (!o.loginDomain.empty()) {
    b.insert(b.end(), o.loginDomain.begin(), o.loginDomain.end());
    b.push_back(0);
  }
  pactline::Message m(19);
  m.SetBody(std::move(b));
  return m;
}

pactline::Message GuestLoginMsg(const std::array<uint8_t, 16>& deviceGuid, uint16_t clientType,
                                const std::array<uint8_t, 8>& key) {
  std::vector<uint8_t> plain(24, 0);
  std::memcpy(plain.data(), deviceGuid.data(), 16);
  plain[16] = static_cast<uint8_t>(clientType);
  plain[17] = static_cast<uint8_t>(clientType >> 8);
  pactline::Des des;
  auto enc = des.Encrypt(plain, key);
  std::vector<uint8_t> body(key.begin(), key.end());
  if (enc)
    body.insert(body.end(), enc->begin(), enc->begin() + static_cast<std::ptrdiff_t>(plain.size()));
  pactline::Message m(9);
  m.SetBody(std::move(body));
  return m;
}

pactline::Message UserNameLoginMsg(const std::array<uint8_t, 16>& connGuid,
                                   const std::u16string& password, const std::u16string& name) {
  std::vector<uint8_t> plain;
  for (const auto* part : {&password, &name}) {
    for (char16_t c : *part) {
      plain.push_back(static_cast<uint8_t>(c));
      plain.push_back(static_cast<uint8_t>(c >> 8));
    }
    plain.insert(plain.end(), {0, 0});
  }
  plain.resize(64, 0);  // MAC address, 6 unread bytes, user ID 0, padding
  pactline::Des des;
  auto enc = des.Encrypt(plain, connGuid);
  std::vector<uint8_t> body{9, 0, 0, 0, 1};
  if (enc)
    body.insert(body.end(), enc->begin(), enc->begin() + static_cast<std::ptrdiff_t>(plain.size()));
  pactline::Message m(17);
  m.SetBody(std::move(body));
  return m;
}

pactline::Message ChannelLoginMsg(uint64_t key, const std::string& uri, const std::string& query) {
  std::vector<uint8_t> b;
  PutLE(b, key, 8);
  b.push_back(0);
  b.insert(b.end(), uri.begin(), uri.end());
  b.push_back(0);
  b.insert(b.end(), query.begin(), query.end());
  pactline::Message m(22);
  m.SetBody(std::move(b));
  return m;
}

std::string QueryEscape(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += d[c >> 4];
      out += d[c & 15];
    }
  }
  return out;
}

std::string QueryText(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    if (!q.empty()) q += '&';
    q += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return q;
}

namespace {
std::string JSONText(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += d[c >> 4];
      out += d[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
}  // namespace

std::string ChannelLoginJSON(const std::string& uri, const std::string& value,
                             const HandshakeOptions& o, const std::string& appType) {
  return "{\"apptype\":" + JSONText(appType) + ",\"version\":" + std::to_string(o.version) +
         ",\"appid\":" + std::to_string(o.appID) + ",\"channelid\":" + std::to_string(o.channelID) +
         ",\"clienttype\":" + std::to_string(o.clientType) + ",\"devicecode\":" + JSONText(o.deviceCode) +
         ",\"uri\":" + JSONText(uri) + ",\"value\":" + JSONText(value) +
         ",\"logindomain\":" + JSONText(o.loginDomain) + "}";
}

utils::Result<std::string> HTTPPost(const std::string& host, uint16_t port, const std::string& path,
                                    const std::string& body, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  auto fd = Connect(host, port, limit);
  if (!fd) return fd.error();
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!WriteAll(*fd, reinterpret_cast<const uint8_t*>(req.data()), req.size())) {
    ::close(*fd);
    return utils::Error("write failed");
  }
  std::string all;
  char buf[4096];
  while (true) {
    pollfd pf{*fd, POLLIN, 0};
    if (::poll(&pf, 1, RemainingMs(deadline)) <= 0) {
      ::close(*fd);
      return utils::Error("timeout");
    }
    ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n > 0) {
      all.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;
  }
  ::close(*fd);
  auto cut = all.find("\r\n\r\n");
  if (cut == std::string::npos) return utils::Error("no answer head");
  return all.substr(cut + 4);
}

pactline::Message HeartbeatMsg(std::vector<uint8_t> body) {
  pactline::Message m(pactline::MsgIDKeepAlive);
  m.SetBody(std::move(body));
  return m;
}

std::optional<HandshakeReply> ParseHandshakeReply(const pactline::Message& m) {
  const auto& b = m.GetBody();
  if (m.GetMessageID() != 1 || b.size() < 17) return std::nullopt;
  HandshakeReply r;
  r.result = b[0];
  std::memcpy(r.guid.data(), b.data() + 1, 16);
  return r;
}

std::optional<GuestLoginReply> ParseGuestLoginReply(const pactline::Message& m) {
  const auto& b = m.GetBody();
  GuestLoginReply r;
  if (m.GetMessageID() == 3 && b.size() >= 26) {
    r.ok = true;
    std::memcpy(r.guid.data(), b.data(), 16);
    r.userID = GetLE32(b.data() + 16);
    r.hallPort = static_cast<uint16_t>(b[24] | b[25] << 8);
    for (size_t i = 26; i < b.size() && i < 26 + 128 && b[i] != 0; ++i)
      r.hallIP += static_cast<char>(b[i]);
    return r;
  }
  if (m.GetMessageID() == 4 && b.size() >= 5) {
    r.result = b[0];
    r.userID = GetLE32(b.data() + 1);
    return r;
  }
  return std::nullopt;
}

std::optional<ChannelLoginReply> ParseChannelLoginReply(const pactline::Message& m) {
  const auto& b = m.GetBody();
  if (m.GetMessageID() != 23 || b.size() < 13 || b.back() != 0) return std::nullopt;
  ChannelLoginReply r;
  for (int i = 7; i >= 0; --i) r.key = r.key << 8 | b[static_cast<size_t>(i)];
  r.mark = GetLE32(b.data() + 8);
  r.text.assign(reinterpret_cast<const char*>(b.data()) + 12, b.size() - 13);
  return r;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

}  // namespace testkit
