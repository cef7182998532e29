// The login endpoints over HTTP.
#include "api/http/http.h"

#include <chrono>

#include "api/guest/guest.h"
#include "api/roundtrip/roundtrip.h"
#include "internal/const/const.h"
#include "internal/httpserver/mux.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/utils/ip.h"
#include "internal/pkg/utils/wire.h"
#include "libs/pactline/uuid.h"

namespace brisend::http {
namespace {

using Json = jsonrec::Json;
namespace bu = brisend::utils;

std::string Upper(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return o;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The JSON text of an answer; "<", ">", "&", U+2028 and U+2029 escaped as \uXXXX.
std::string Dump(const Json& j) {
  std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string FieldText(std::span<const std::uint8_t> f) {
  return bu::GetStringEx(f);
}

std::int64_t SinceMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::uint32_t RequestIP(const httpserver::ResponseWriter& w, const httpserver::Request& r) {
  return bu::IP2Long(bu::GetRemoteIP(r, w.RemoteAddr()));
}

// One request's common frame: body checks, JSON, GUID, and the closing step.
struct Frame {
  const char* method;
  const char* failText;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::optional<pactline::UUID> guid;
  server::NodeContextPtr node;

  // Steps 2 to 4: the body read whole (capped), decoded into fields, the request GUID.
  ::utils::Error Open(const httpserver::Request& r, const jsonrec::Fields& fields, bool nullFails) {
    const std::string& body = r.body();
    if (body.size() > kMaxBody) return ::utils::Error("request body too large");
    jsonrec::Decoded d = jsonrec::Decode(body, fields);
    if (d.err) return d.err;
    if (d.wasNull && nullFails) return ::utils::Error("request body is null");
    auto [g, err] = pactline::GenerateUUID();
    if (err) return err.Wrap("generate uuid");
    guid = g;
    return {};
  }

  void Fail(const ::utils::Error& err) const {
    if (guid)
      log::Error(failText, {{"rid", guid->Int()}, {"guid", guid->String()}, {"err", err}});
    else
      log::Error(failText, {{"err", err}});
  }

  void Close() {
    if (!guid) return;
    server::DelReplyChannel(*guid);
    server::PutNodeContext(node);
    if (method) prometheus::ObserveRequestDurationHistogram(method, SinceMs(start));
  }
};

void Panic() {
  log::Error("panic", {{"err", roundtrip::FaultText(std::current_exception())},
                       {"stack", roundtrip::StackText()}});
}

}  // namespace

jsonrec::Fields ReqLoginByGuest::Bind() {
  return {jsonrec::Text("apptype", AppType),       jsonrec::Uint("version", Version),
          jsonrec::Uint("appid", AppID),           jsonrec::Uint("channelid", ChannelID),
          jsonrec::Uint("clienttype", ClientType), jsonrec::Text("devicecode", DeviceCode),
          jsonrec::Text("username", UserName),     jsonrec::Flag("sex", Sex)};
}

jsonrec::Fields ReqAllocRole::Bind() {
  return {jsonrec::Text("apptype", AppType),       jsonrec::Uint("version", Version),
          jsonrec::Uint("appid", AppID),           jsonrec::Uint("channelid", ChannelID),
          jsonrec::Uint("clienttype", ClientType), jsonrec::Text("devicecode", DeviceCode),
          jsonrec::Text("nickname", NickName),     jsonrec::Uint("avatar", Avatar),
          jsonrec::Uint("brand", Brand),           jsonrec::Uint("sex", Sex),
          jsonrec::Uint("recommend", Recommend)};
}

jsonrec::Fields ReqLoginByUsername::Bind() {
  return {jsonrec::Text("apptype", AppType),
          jsonrec::Uint("version", Version),
          jsonrec::Uint("appid", AppID),
          jsonrec::Uint("channelid", ChannelID),
          jsonrec::Uint("clienttype", ClientType),
          jsonrec::Text("devicecode", DeviceCode),
          jsonrec::Uint("gameshortname", GameShortName),
          jsonrec::Flag("iszolteplatform", IsZoltePlatform),
          jsonrec::Text("username", UserName),
          jsonrec::Text("password", Password),
          jsonrec::Text("macaddress", MacAddress),
          jsonrec::Text("logindomain", LoginDomain),
          jsonrec::Uint("userid", UserID)};
}

jsonrec::Fields ReqLoginByOther::Bind() {
  return {jsonrec::Text("apptype", AppType),       jsonrec::Uint("key", Key),
          jsonrec::Uint("version", Version),       jsonrec::Uint("appid", AppID),
          jsonrec::Uint("channelid", ChannelID),   jsonrec::Uint("clienttype", ClientType),
          jsonrec::Text("devicecode", DeviceCode), jsonrec::Text("uri", URI),
          jsonrec::Text("value", Value),           jsonrec::Text("logindomain", LoginDomain)};
}

std::pair<other::LoginURI, ::utils::Error> parseParams(const server::NodeContextPtr& node,
                                                       const ReqLoginByOther& req,
                                                       thirdparty::Params& params) {
  other::LoginURI uri = other::SplitHTTPURI(req.URI);
  auto [p, err] = other::NewParams(node, uri.segments, req.Value);
  if (err) return {std::move(uri), ::utils::Errorf("bad params(%s)", err.Text())};
  params = std::move(p);
  return {std::move(uri), {}};
}

bool IsMiniGame(std::string_view appType) {
  return Upper(appType) == "MINIGAME";
}

server::NodeContextPtr NewRequestNode(const pactline::UUID& guid, std::uint64_t version,
                                      std::uint32_t appID, std::uint32_t channelID,
                                      std::uint16_t clientType, std::string host,
                                      std::string_view deviceCode, std::string_view appType,
                                      std::uint32_t ip) {
  auto code = bu::String2Bytes(deviceCode);
  if (code.size() > server::kDeviceCodeSize) code = code.first(server::kDeviceCodeSize);
  // An explicit empty stop signal: a pooled record may still hold a connection's.
  return server::NewNodeContext(guid, version, appID, channelID, clientType, std::move(host), code,
                                IsMiniGame(appType), ip, std::shared_ptr<asiox::Event>{});
}

guest::MsgRouteLoginByGuestV3 NewMsgRouteLoginByGuest(const server::NodeContext& node,
                                                      const ReqLoginByGuest& req) {
  guest::MsgRouteLoginByGuestV3 m;
  // The longest leading run of whole hexadecimal digit pairs, in upper case.
  std::size_t n = 0;
  while (n + 1 < req.UserName.size() && IsHex(req.UserName[n]) && IsHex(req.UserName[n + 1]))
    n += 2;
  std::string hex = Upper(std::string_view(req.UserName).substr(0, n));
  for (std::size_t i = 0; i < hex.size() && i < m.UserName.size(); ++i)
    m.UserName[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(hex[i]));
  m.Version = node.Version;
  m.IP = node.IP;
  m.AppID = node.AppID;
  m.ChannelID = node.ChannelID;
  m.UserFrom = consts::UserFromUnlogin;
  auto [ct, zolte] = guest::GuestClientType(req.ClientType);
  m.ClientType = ct;
  m.IsZoltePlatform = zolte;
  return m;
}

guest::MsgRouteAllocRole NewMsgRouteAllocRole(const server::NodeContext& node,
                                              const ReqAllocRole& req) {
  guest::MsgRouteAllocRole m;
  bu::PutByteField(m.Code, req.DeviceCode);
  m.Code[m.Code.size() - 1] = 0;
  auto nick = bu::Uint16Field(req.NickName, m.NickName.size());
  std::copy_n(nick.begin(), std::min(nick.size(), m.NickName.size()), m.NickName.begin());
  m.Avatar = req.Avatar;
  m.IP = node.IP;
  m.Brand = req.Brand;
  m.AppID = req.AppID;
  m.Channel = req.ChannelID;
  m.Sex = 1;
  m.ClientType = node.ClientType;
  m.Recommend = req.Recommend;
  return m;
}

username::MsgRouteLoginByUsernameV3 NewMsgRouteLoginByUsername(const server::NodeContext& node,
                                                               const ReqLoginByUsername& req) {
  username::MsgRouteLoginByUsernameV3 m;
  m.UserID = req.UserID;
  // Two rounds over the client's hex MD5 give the digest that three rounds over the plain
  // password give on the message protocol.
  m.Password = username::PasswordDigest(Upper(req.Password), 2);
  auto name = bu::Uint16Field(req.UserName, m.UserName.size());
  std::copy_n(name.begin(), std::min(name.size(), m.UserName.size()), m.UserName.begin());
  m.IP = node.IP;
  m.GameShortName = req.GameShortName;
  m.AppID = req.AppID;
  m.ChannelID = req.ChannelID;
  m.Version = req.Version;
  m.ClientType = static_cast<std::uint16_t>(req.ClientType & consts::ClientTypeDeviceMask);
  m.IsZoltePlatform = req.IsZoltePlatform ? 1 : 0;
  return m;
}

std::string RspLoginByGuest(std::uint8_t status, std::uint32_t userID,
                            const guest::MsgLoginByGuestSuccess* ok) {
  Json j = Json::object();
  j["status"] = status;
  j["msg"] = std::string(consts::M(status));
  if (ok) {
    pactline::UUID g;
    g.bytes = ok->GUID;
    j["guid"] = g.Str();
    j["userid"] = ok->UserID;
    j["serverip"] = pactline::Long2ip(ok->ServerIP);
    j["serverport"] = ok->ServerPort;
    j["serveripstr"] = FieldText(ok->ServerIPStr);
  } else {
    j["guid"] = "";
    j["userid"] = userID;
    j["serverip"] = "";
    j["serverport"] = 0;
    j["serveripstr"] = "";
  }
  return Dump(j);
}

std::string RspLoginByUsername(std::uint8_t status, std::uint32_t userID,
                               const username::MsgLoginByUsernameReply* ok) {
  Json j = Json::object();
  j["status"] = status;
  j["msg"] = std::string(consts::M(status));
  if (ok) {
    j["guid"] = ok->GUID.Str();
    j["userid"] = ok->UserID;
    j["serverip"] = pactline::Long2ip(ok->ServerIP);
    j["serverport"] = ok->ServerPort;
    j["serveripstr"] = FieldText(ok->ServerIPStr);
    Json arr = Json::array();
    for (const auto& a : ok->ServerIPArr) arr.push_back(FieldText(a));
    j["serveriparr"] = std::move(arr);
    j["logindata"] = ok->LoginData;
  } else {
    j["guid"] = "";
    j["userid"] = userID;
    j["serverip"] = "";
    j["serverport"] = 0;
    j["serveripstr"] = "";
    j["serveriparr"] = nullptr;
    j["logindata"] = "";
  }
  return Dump(j);
}

std::string RspAllocRole(std::uint8_t status, std::string_view userName) {
  Json j = Json::object();
  j["status"] = status;
  j["msg"] = std::string(consts::M(status));
  j["username"] = std::string(userName);
  return Dump(j);
}

// The low byte of the database server's result; a failure whose low byte is 0 would read as
// "OK", so it answers 255 instead.
std::uint8_t AllocRoleStatus(std::uint16_t result) {
  auto low = static_cast<std::uint8_t>(result & 0xFF);
  return result != 0 && low == 0 ? consts::RcUnknown : low;
}

boost::asio::awaitable<void> LoginByGuest(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Frame fr{"loginbyguest", "guest login failed"};
  std::uint8_t code = consts::RcUnknown;
  std::uint32_t userID = 0;
  std::optional<guest::MsgLoginByGuestSuccess> ok;
  try {
    ReqLoginByGuest req;
    if (::utils::Error e = fr.Open(r, req.Bind(), false); e) {
      fr.Fail(e);
    } else {
      fr.node = NewRequestNode(*fr.guid, req.Version, req.AppID, req.ChannelID, req.ClientType, "",
                               req.DeviceCode, req.AppType, RequestIP(w, r));
      auto core = NewMsgRouteLoginByGuest(*fr.node, req);
      guest::GuestLoginResult res = co_await guest::DoLoginByGuest(*fr.node, core);
      code = res.code;
      userID = res.userID;
      if (res.err) fr.Fail(res.err);
      if (code == consts::RcOk) ok = res.success;
    }
  } catch (...) {
    Panic();
    code = consts::RcUnknown;
    ok.reset();
  }
  if (code == consts::RcOk && !ok) code = consts::RcUnknown;
  w.Write(RspLoginByGuest(code, userID, ok ? &*ok : nullptr));
  fr.Close();
}

boost::asio::awaitable<void> AllocRole(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Frame fr{"allocrole", "alloc role failed"};
  std::uint8_t status = consts::RcUnknown;
  std::string userName;
  try {
    ReqAllocRole req;
    if (::utils::Error e = fr.Open(r, req.Bind(), false); e) {
      fr.Fail(e);
    } else {
      fr.node = NewRequestNode(*fr.guid, req.Version, req.AppID, req.ChannelID, req.ClientType, "",
                               req.DeviceCode, req.AppType, RequestIP(w, r));
      auto core = NewMsgRouteAllocRole(*fr.node, req);
      log::Debug("alloc role request", {{"rid", fr.guid->Int()},
                                        {"guid", fr.guid->String()},
                                        {"deviceCode", FieldText(core.Code)},
                                        {"nickname", req.NickName},
                                        {"avatar", req.Avatar},
                                        {"brand", req.Brand},
                                        {"appID", req.AppID},
                                        {"channelID", req.ChannelID},
                                        {"sex", req.Sex},
                                        {"recommend", req.Recommend}});
      auto [reply, err] = co_await guest::DoAllocRole(*fr.node, core);
      if (err || !reply) {
        fr.Fail(err ? err : ::utils::Error("no reply"));
      } else {
        status = AllocRoleStatus(reply->Result);
        userName = bu::Uint16s2String(reply->UserName, 0);
      }
    }
  } catch (...) {
    Panic();
    status = consts::RcUnknown;
    userName.clear();
  }
  w.Write(RspAllocRole(status, userName));
  fr.Close();
}

boost::asio::awaitable<void> LoginByUsername(httpserver::ResponseWriter& w,
                                             httpserver::Request& r) {
  Frame fr{"loginbyusername", "username login failed"};
  std::uint8_t code = consts::RcUnknown;
  std::uint32_t userID = 0;
  std::optional<username::MsgLoginByUsernameReply> ok;
  try {
    ReqLoginByUsername req;
    if (::utils::Error e = fr.Open(r, req.Bind(), true); e) {
      fr.Fail(e);
    } else {
      fr.node = NewRequestNode(*fr.guid, req.Version, req.AppID, req.ChannelID, req.ClientType,
                               req.LoginDomain, req.DeviceCode, req.AppType, RequestIP(w, r));
      auto core = NewMsgRouteLoginByUsername(*fr.node, req);
      log::Info("username login request", {{"rid", fr.guid->Int()},
                                           {"guid", fr.guid->String()},
                                           {"username", req.UserName},
                                           {"appID", req.AppID},
                                           {"channelID", req.ChannelID},
                                           {"clientType", req.ClientType},
                                           {"deviceCode", FieldText(fr.node->DeviceCode)},
                                           {"appType", req.AppType}});
      username::LoginResult res = co_await username::DoLoginByUsername(fr.node, core);
      code = res.code;
      userID = res.userID;
      if (res.err) fr.Fail(res.err);
      if (code == consts::RcOk) ok = std::move(res.reply);
    }
  } catch (...) {
    Panic();
    code = consts::RcUnknown;
    ok.reset();
  }
  if (code == consts::RcOk && !ok) code = consts::RcUnknown;
  w.Write(RspLoginByUsername(code, userID, ok ? &*ok : nullptr));
  fr.Close();
}

boost::asio::awaitable<void> LoginByUsernameTest(httpserver::ResponseWriter& w,
                                                 httpserver::Request&) {
  w.Write("ok");
  co_return;
}

boost::asio::awaitable<void> LoginByOther(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Frame fr{"loginbyother", "other login failed"};
  std::string answer(other::kReplyStatus7);
  bool routed = false;
  try {
    ReqLoginByOther req;
    if (::utils::Error e = fr.Open(r, req.Bind(), false); e) {
      log::Error("other login failed", {{"err", e}});
    } else {
      fr.node = NewRequestNode(*fr.guid, req.Version, req.AppID, req.ChannelID, req.ClientType,
                               req.LoginDomain, req.DeviceCode, req.AppType, RequestIP(w, r));
      thirdparty::Params params;
      auto [uri, perr] = parseParams(fr.node, req, params);
      // A malformed "value" is answered without a log line (the value is never logged).
      if (!perr) {
        const auto& node = *fr.node;
        log::Info("other login request", {{"rid", fr.guid->Int()},
                                          {"guid", fr.guid->String()},
                                          {"appID", node.AppID},
                                          {"channelID", node.ChannelID},
                                          {"version", node.Version},
                                          {"clientType", node.ClientType},
                                          {"deviceCode", FieldText(node.DeviceCode)},
                                          {"uri", uri.text},
                                          {"ip", node.IP},
                                          {"params", other::ParamNames(params)}});
        auto [text, err] = co_await other::RouteHandler(uri.text, params);
        answer = std::move(text);
        routed = true;
        const std::int64_t cost = SinceMs(fr.start);
        if (err)
          log::Error("other login failed", {{"rid", fr.guid->Int()},
                                            {"guid", fr.guid->String()},
                                            {"err", err},
                                            {"cost", cost}});
        else
          log::Info("other login response", {{"rid", fr.guid->Int()},
                                             {"guid", fr.guid->String()},
                                             {"cost", cost},
                                             {"result", other::WithoutLoginData(answer)}});
      }
    }
  } catch (...) {
    Panic();
  }
  w.Write(answer);
  // The duration counts only requests that reached RouteHandler.
  if (!routed) fr.method = nullptr;
  fr.Close();
}

boost::asio::awaitable<void> LoginByOtherTest(httpserver::ResponseWriter& w, httpserver::Request&) {
  w.Write("ok");
  co_return;
}

void Register() {
  auto& mux = httpserver::DefaultMux();
  const std::pair<const char*, httpserver::Handler> routes[] = {
      {"/allocrole", AllocRole},
      {"/loginbyguest", LoginByGuest},
      {"/loginbyusername", LoginByUsername},
      {"/logintest", LoginByUsernameTest},
      {"/loginbyother", LoginByOther},
      {"/othertest", LoginByOtherTest},
  };
  for (const auto& [path, h] : routes)
    if (::utils::Error e = mux.Handle(path, h); e)
      log::Error("register http route failed", {{"path", path}, {"err", e}});
}

}  // namespace brisend::http
