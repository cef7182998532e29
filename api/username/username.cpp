// User-name login: message 17, request 21771, answers 3 and 4.
#include "api/username/username.h"

#include <zlib.h>
#include <chrono>
#include <mutex>

#include "api/helper/helper.h"
#include "api/username/reply.h"
#include "internal/center/link.h"
#include "internal/const/const.h"
#include "internal/env/env.h"
#include "internal/pkg/kestrix/kestrix.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/record/writers.h"
#include "internal/pkg/utils/crypto.h"
#include "internal/pkg/utils/wire.h"
#include "libs/pactline/des.h"
#include "libs/utils/gofmt.h"

namespace brisend::username {
namespace {

// Little-endian read without a bounds check; both callers test the length first.
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Returns -1 for a character that is not a hex digit, which PasswordDigest tests before combining
// two digits.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UnitsText(std::span<const std::uint16_t> units) {
  return utils::Uint16s2String(units, 0);
}

// Guards the object in CurrentDeps(), which returns a bare reference: take the lock before calling
// it, as Snapshot and SetDeps do.
std::mutex depsMu;
Deps& CurrentDeps() {
  static Deps d;
  return d;
}
// Returns a copy, so the lock is released before a login suspends and a later SetDeps does not
// change a login already running.
Deps Snapshot() {
  std::lock_guard lk(depsMu);
  return CurrentDeps();
}

// The steady clock keeps the duration right when the system time is changed. Parts of a
// millisecond are cut off.
std::int64_t SinceMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

std::vector<std::uint8_t> MsgRouteLoginByUsernameV3::Bytes() const {
  return utils::ToBytes(*this);
}

// Stops at the first zero or at the field's full width, so a field filled to its last byte needs
// no terminator.
std::string AddrText(const AddrField& f) {
  std::size_t n = 0;
  while (n < f.size() && f[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(f.data()), n);
}

// Without a record the result is a single zero byte. Otherwise the order is GUID, user ID, numeric
// address, port, address text, address list and login data. Integers are little-endian and each
// text ends with a zero byte, so the order and the terminators are what a reader has to go by.
std::vector<std::uint8_t> Marshal(const std::optional<MsgLoginByUsernameReply>& r) {
  std::vector<std::uint8_t> out;
  if (!r) {
    out.push_back(0);
    return out;
  }
  out.reserve(64 + r->LoginData.size());
  out.insert(out.end(), r->GUID.bytes.begin(), r->GUID.bytes.end());
  PutU32(out, r->UserID);
  PutU32(out, r->ServerIP);
  // Low byte first: port 8080 (0x1F90) is written as 90 1F.
  out.push_back(static_cast<std::uint8_t>(r->ServerPort));
  out.push_back(static_cast<std::uint8_t>(r->ServerPort >> 8));
  auto putText = [&](std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  };
  putText(AddrText(r->ServerIPStr));
  // The count has to fit in one byte. Entries past 255 are dropped, so the count always matches
  // the number of texts that follow.
  std::size_t n = std::min<std::size_t>(r->ServerIPArr.size(), 255);
  out.push_back(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) putText(AddrText(r->ServerIPArr[i]));
  putText(r->LoginData);
  return out;
}

// Five bytes: the code, then the user ID in little-endian order.
std::vector<std::uint8_t> MarshalFailed(std::uint8_t result, std::uint32_t userID) {
  std::vector<std::uint8_t> out{result};
  PutU32(out, userID);
  return out;
}

// Reads a clear head, decrypts the rest under the key and walks through it: password, name, MAC
// address and an optional user ID. Each text read also returns how far it advanced, which places
// the next field. The first bad field ends the walk with its own code, and msg is set only when
// all checks pass, so callers test msg.
Decoded DecodeMsgLoginByUsername(const pactline::UUID& key, std::span<const std::uint8_t> body) {
  Decoded d;
  if (body.size() < kLoginMinBodySize) {
    d.err = ::utils::Error("bad message");
    return d;
  }
  MsgLoginByUsername m;
  // Bytes 0 to 4 are read here unencrypted, so kLoginMinBodySize must not drop below 5.
  m.GameShortName = U32(body, 0);
  m.IsZoltePlatform = body[4] == 1;
  auto des = pactline::NewDes();
  auto plain = des.Decrypt(body.subspan(kLoginMinBodySize), key.bytes);
  if (!plain) {
    d.err = ::utils::Error("bad message");
    return d;
  }
  const std::vector<std::uint8_t>& buf = *plain;

  auto [pwd, pwdUsed] = utils::GetUint16Slice(buf, 0);
  m.Password = UnitsText(pwd);
  // The limits apply to the bytes of the converted text, while the name check below counts UTF-16
  // units.
  if (m.Password.size() < 6 || m.Password.size() > 16) {
    d.code = consts::RcErrorPassword;
    d.err = ::utils::Error("bad password");
    return d;
  }
  auto [name, nameUsed] = utils::GetUint16Slice(buf, pwdUsed);
  if (name.size() < 2 || name.size() > 16) {
    d.code = consts::RcErrorName;
    d.err = ::utils::Error("bad username");
    return d;
  }
  m.UserName = std::move(name);
  std::size_t after = pwdUsed + nameUsed;
  // The sizes are unsigned: if the reads advanced past the end, a plain subtraction would wrap to
  // a huge value and pass the check below.
  std::size_t left = after <= buf.size() ? buf.size() - after : 0;
  if (left < 6) {
    d.code = consts::RcErrorMac;
    d.err = ::utils::Error("bad mac address");
    return d;
  }
  std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(after), 6, m.MacAddress.begin());
  if (left > 16) m.UserID = U32(buf, after + 12);
  d.msg = std::move(m);
  d.code = consts::RcOk;
  return d;
}

// The connection's GUID is the decryption key, so a body can be read only with the GUID of the
// socket it was encrypted for.
Decoded DecodeMsgLoginByUsername(const pactline::Socket& s, std::span<const std::uint8_t> body) {
  return DecodeMsgLoginByUsername(s.GetGuid(), body);
}

// Turns the 32 hex digits from PasswordMd5 into 16 raw bytes, high digit first: "4f" becomes 4 <<
// 4 | 15 = 79. Text of another length or with a character that is not hex gives 16 zero bytes,
// with no error reported.
std::array<std::uint8_t, 16> PasswordDigest(std::string_view text, int rounds) {
  std::string hex = utils::PasswordMd5(text, rounds);
  std::array<std::uint8_t, 16> out{};
  if (hex.size() != 32) return out;  // 0 rounds: not a digest
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = HexVal(hex[2 * i]);
    int lo = HexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Joins what the client typed with what the session already knows: address, app, channel and
// version come from the node, not from the message. The password leaves here only as a digest.
MsgRouteLoginByUsernameV3 NewMsgRouteLoginByUsername(const server::NodeContext& node,
                                                     const MsgLoginByUsername& msg) {
  MsgRouteLoginByUsernameV3 r;
  r.UserID = msg.UserID;
  r.Password = PasswordDigest(msg.Password, kPasswordRounds);
  // The copy is bounded by both sizes, so a name longer than the field is cut instead of written
  // past its end.
  std::copy_n(msg.UserName.begin(), std::min(msg.UserName.size(), r.UserName.size()),
              r.UserName.begin());
  r.IP = node.IP;
  r.GameShortName = msg.GameShortName;
  r.AppID = node.AppID;
  r.ChannelID = node.ChannelID;
  r.Version = node.Version;
  // The mask keeps just the device bits of the client type for the request.
  r.ClientType = static_cast<std::uint16_t>(node.ClientType & consts::ClientTypeDeviceMask);
  r.IsZoltePlatform = msg.IsZoltePlatform ? 1 : 0;
  return r;
}

void SetDeps(Deps d) {
  std::lock_guard lk(depsMu);
  CurrentDeps() = std::move(d);
}

// Runs one login: the gate checks the wrong-password count, Exchange sends the request and decodes
// the reply, then a hall is chosen and the answer is assembled. Errors are returned in
// LoginResult, and sending the answer is left to LoginByUsername. A refusal, a failed exchange or
// a failed dispatch ends the login; a failure to count, record or generate login data is just
// logged.
boost::asio::awaitable<LoginResult> DoLoginByUsername(server::NodeContextPtr node,
                                                      MsgRouteLoginByUsernameV3 req) {
  // Taken once, so the whole login works with one set of dependencies even across its suspensions.
  const Deps deps = Snapshot();
  const PwdErrCounter& pwdErr = deps.pwdErr ? *deps.pwdErr : DefaultPwdErrCounter();
  const pactline::UUID guid = node->GUID;
  // The counter is read and later incremented under the name the client sent.
  const std::string name = UnitsText(req.UserName);

  std::optional<MsgRouteLoginByUsernameReply> reply;
  roundtrip::Params p;
  p.limiterText = "concurrent limited";
  p.cancelText = "canceled by peer";
  p.target = roundtrip::Target::User;
  p.requestID = consts::MsgIDLoginUserByUserNameV3;
  p.replyID = consts::MsgIDLoginUserLoginPlayerReply;
  p.wait = deps.wait;
  p.limiter = deps.limiter;
  p.breakers = deps.breakers;
  p.upstream = deps.upstream;
  // The gate is a coroutine that uses its captures by reference. pwdErr, name and p all live in
  // this frame, which lasts until Exchange has finished.
  p.gate = [&pwdErr, &name]() -> boost::asio::awaitable<roundtrip::Failure> {
    if (co_await pwdErr.IsLimited(name))
      co_return roundtrip::Failure{consts::RcErrorLimit, ::utils::Error("pwd-err limit")};
    co_return roundtrip::Failure{0, {}};
  };
  p.decode = [&reply](const pactline::Message& m) -> roundtrip::Failure {
    auto [r, err] = DecodeMsgRouteLoginByUsernameReply(m.GetBody());
    // Stored before the checks, because Failure carries just a code and an error, and the branch
    // below needs the Result and UserID of a refusal.
    reply = r;
    if (!r) return roundtrip::Failure{consts::RcUnknown, err};
    if (err) return roundtrip::Failure{r->Result, err};
    return roundtrip::Failure{0, {}};
  };

  LoginResult out;
  roundtrip::Failure f = co_await roundtrip::Exchange(*node, p, req.Bytes());
  if (f) {
    out.code = f.code;
    out.err = f.err;
    if (reply) {
      out.userID = reply->UserID;
      // Counts only a wrong-password answer from the user server. A name stopped by the gate has
      // no reply, so attempts made while it is locked do not renew the window.
      if (reply->Result == consts::RcReplyErrorPassword) {
        ::utils::Error e = co_await pwdErr.Incr(name);
        // A failed increment does not change the answer: the client still gets the password code.
        if (e)
          log::Error("incr pwd-err failed",
                     {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", e}});
      }
    } else if (f.err.Text() == roundtrip::kErrTimeout) {
      // The login server may be absent at a timeout; the log line then shows ID 0 and an empty
      // name.
      auto ls = center::GetLoginServer();
      std::string serverName;
      if (ls) {
        std::vector<std::uint16_t> units(ls->Name.begin(), ls->Name.end());
        serverName = UnitsText(units);
      }
      log::Debug("username login failed", {{"rid", guid.Int()},
                                           {"guid", guid.String()},
                                           {"serverID", ls ? ls->ID : 0u},
                                           {"serverName", serverName},
                                           {"err", f.err}});
    }
    co_return out;
  }

  // Reaching this point means that decode reported no failure, which it does only after storing a
  // reply.
  const MsgRouteLoginByUsernameReply& r = *reply;
  const std::string replyName = UnitsText(r.UserName);
  log::Debug("username login reply", {{"rid", guid.Int()},
                                      {"guid", guid.String()},
                                      {"username", replyName},
                                      {"userID", r.UserID},
                                      {"hallID", r.HallID}});

  // Hall inputs: the user ID spreads clients; a TCP client's device code, when it has one,
  // spreads them instead and picks the weight group.
  std::uint32_t hashVal = r.UserID;
  std::int64_t weight = 0;
  // A websocket client keeps the user ID as hash and weight 0. A TCP client without a device code
  // also hashes by user ID, but its weight is still looked up, with the empty code.
  if (!node->IsWebsocket) {
    std::string code = utils::GetStringEx(node->DeviceCode);
    // CRC-32 (IEEE) of all 42 bytes, zero padding included.
    if (!code.empty())
      hashVal = static_cast<std::uint32_t>(
          ::crc32(0L, node->DeviceCode.data(), static_cast<uInt>(node->DeviceCode.size())));
    if (deps.weight)
      weight = co_await deps.weight(code);
    else
      weight = co_await env::GetWeight(code);
  }
  hall::DispatchResult hr =
      deps.dispatch ? deps.dispatch(guid, r.UserID, r.HallID, weight, hashVal, node->IsWebsocket)
                    : hall::Dispatch(guid, r.UserID, r.HallID, weight, hashVal, node->IsWebsocket);
  // The user server has already accepted the login here, but without a hall address there is
  // nothing to send the client to, so it is told busy.
  if (hr.err) {
    out.code = consts::RcErrorBusy;
    out.err = ::utils::Errorf("hall dispatch: %s", hr.err.Text());
    co_return out;
  }

  MsgLoginByUsernameReply rec;
  // This is the GUID that the user server issued for the login, not the connection's own GUID used
  // in the log lines.
  rec.GUID = r.GUID;
  rec.UserID = r.UserID;
  // The numeric address is that of the dispatched hall for both kinds of client, while the text
  // addresses of a websocket client come from the list below.
  rec.ServerIP = pactline::Ip2long(hr.ip);
  rec.ServerPort = hr.port;
  if (node->IsWebsocket) {
    auto addrs = deps.miniGameAddrs
                     ? deps.miniGameAddrs(*node, hr.ip, hr.port, node->AppID)
                     : helper::GetMiniGameHallAddrs(*node, hr.ip, hr.port, node->AppID);
    for (const auto& a : addrs) {
      // Zeroed first, so that AddrText finds the end of a text shorter than the field.
      AddrField f{};
      utils::PutByteField(f, a);
      rec.ServerIPArr.push_back(f);
    }
    // The first address is sent twice, as the single text and at the head of the list.
    if (!rec.ServerIPArr.empty()) rec.ServerIPStr = rec.ServerIPArr.front();
  } else {
    utils::PutByteField(rec.ServerIPStr, hr.ip);
  }

  log::Info("username login response", {{"rid", guid.Int()},
                                        {"guid", guid.String()},
                                        {"username", replyName},
                                        {"userID", r.UserID},
                                        {"hallID", hr.hallID},
                                        {"ip", hr.ip},
                                        {"port", hr.port}});
  // A login that cannot be recorded is logged and still goes on.
  if (::utils::Error e = record::Login(r.UserID, hr.hallID, hr.ip, hr.port, *node); e)
    log::Error("record username login failed", {{"err", e}});

  // (g++ 12 mishandles co_await inside ?: with class results: keep them in plain branches.)
  kestrix::LoginData ld;
  if (deps.loginData)
    ld = co_await deps.loginData(guid.String(), node->AppID, node->ChannelID, r.UserID);
  else
    ld = co_await kestrix::GenerateVirtualLoginData(guid.String(), node->AppID, node->ChannelID,
                                                    r.UserID);
  // An error here does not stop the login; the answer goes out with whatever text ld holds.
  if (ld.err)
    log::Error("kestrix generate virtual login data error",
               {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", ld.err}});
  rec.LoginData = std::move(ld.text);

  out.reply = std::move(rec);
  out.code = consts::RcOk;
  // The caller puts the user ID only into the failure message; a success carries it inside the
  // record.
  out.userID = 0;
  co_return out;
}

// Handles one client login from decoding to answer. Each path through the try block, exceptions
// included, ends in a code and perhaps a record, and the single send below turns these into the
// success or the failure message.
boost::asio::awaitable<void> LoginByUsername(pactline::SocketPtr s, pactline::Message m) {
  const auto start = std::chrono::steady_clock::now();
  const pactline::UUID guid = s->GetGuid();
  // The starting value is the answer for paths that set no code, such as a missing node context or
  // a throw while decoding.
  std::uint8_t code = consts::RcUnknown;
  std::uint32_t userID = 0;
  std::optional<MsgLoginByUsernameReply> rec;
  bool decoded = false;
  try {
    Decoded d = DecodeMsgLoginByUsername(guid, m.GetBody());
    if (!d.msg) {
      code = d.code;
      log::Error("username login failed",
                 {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", d.err}});
    } else {
      // Marks that the checks on the body have passed, which decides below whether an exception
      // replaces the code.
      decoded = true;
      server::NodeContextPtr node = server::ContextOf(*s);
      if (!node) {
        log::Error(
            "username login failed",
            {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", "node context is empty"}});
      } else {
        log::Info("username login request", {{"rid", guid.Int()},
                                             {"guid", guid.String()},
                                             {"userid", d.msg->UserID},
                                             {"username", UnitsText(d.msg->UserName)},
                                             {"appID", node->AppID},
                                             {"channelID", node->ChannelID},
                                             {"clientType", node->ClientType},
                                             {"deviceCode", utils::GetStringEx(node->DeviceCode)}});
        auto req = NewMsgRouteLoginByUsername(*node, *d.msg);
        LoginResult lr = co_await DoLoginByUsername(node, req);
        code = lr.code;
        userID = lr.userID;
        rec = std::move(lr.reply);
        if (lr.err)
          log::Error("username login failed",
                     {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", lr.err}});
      }
    }
  } catch (...) {
    log::Error("panic", {{"err", roundtrip::FaultText(std::current_exception())},
                         {"stack", roundtrip::StackText()}});
    // A throw after decoding may follow a code that was already copied from the result, even
    // success, so it is replaced. A throw while a decoding error is being logged keeps the code of
    // that error.
    if (decoded) code = consts::RcUnknown;
    // Drops a record that was already moved in, so no success can be built from it.
    rec.reset();
  }

  // The answer is sent after the try block, since C++ does not allow co_await inside a catch
  // handler.
  pactline::Message out;
  if (code == consts::RcOk && rec) {
    out = pactline::NewMessage(consts::MsgIDLoginByNameReplay);
    out.SetBody(Marshal(rec));
  } else {
    // Success without a record would put the success code into a failure message, so it becomes
    // unknown.
    if (code == consts::RcOk) code = consts::RcUnknown;
    out = pactline::NewMessage(consts::MsgIDLoginByNameFaild);
    out.SetBody(MarshalFailed(code, userID));
  }
  ::utils::Error err = co_await s->Send(std::move(out));
  if (err)
    log::Error("username login failed",
               {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", err}});
  // Refused and failed logins are measured too, and the time includes sending the answer.
  prometheus::ObserveRequestDurationHistogram("loginbyusername", SinceMs(start));
}

// Both directions are needed: the client's message starts a login, and RegisterReply adds the
// handler that passes the user server's reply to the waiting exchange.
void Register() {
  pactline::RegHandler(consts::MsgIDLoginByUserName, pactline::SideClient, LoginByUsername);
  RegisterReply();
}

}  // namespace brisend::username
