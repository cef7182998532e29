// The channel login pipeline.
#include "api/other/pipeline.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "api/helper/helper.h"
#include "api/other/tp_register.h"
#include "api/other/upgrade.h"
#include "configs/configs.h"
#include "internal/center/link.h"
#include "internal/const/const.h"
#include "internal/env/acc_merge.h"
#include "internal/env/env.h"
#include "internal/hall/hall.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/record/writers.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/pkg/utils/wire.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"

namespace brisend::other {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kKeyWechat = "wechat";
constexpr std::int64_t kBrandWechatProfile = 3;
// A device code of forty "1" characters is a placeholder some clients send: the hall hash
// then stays on the user ID.
constexpr std::string_view kPlaceholderDevice = "1111111111111111111111111111111111111111";

std::mutex& SettingsMu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const PipelineSettings>& SettingsSlot() {
  static std::shared_ptr<const PipelineSettings> s = std::make_shared<const PipelineSettings>();
  return s;
}

std::int64_t SinceMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

void LogStep(std::string_view step, std::uint32_t rid, std::chrono::steady_clock::time_point start) {
  log::Info(step, {{"rid", rid}, {"cost", SinceMs(start)}});
}

std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

std::uint64_t U64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = v << 8 | b[at + i];
  return v;
}

// The reply text of a user server's refusal (every result but 0).
std::string RefusalText(std::uint8_t result, std::uint32_t accountID) {
  switch (result) {
    case consts::RcReplyErrorPassword:
      return "return {status=2,msg=\"密码错误\"}";
    case consts::RcReplyErrorAlreadyLogin:
      return "return {status=3,msg=\"账号已登录\"}";
    case consts::RcReplyErrorMac:
      return "return {status=4,msg=\"设备码不合法\"}";
    case consts::RcReplyErrorLocked:
      return "return {status=5,msg=" +
             consts::LuaQuote("账号被封停，请联系客服(ID:" + std::to_string(accountID) + ")") + "}";
    case consts::RcReplyErrorBusy:
      return std::string(kReplyNoHall);
    case consts::RcReplyErrorUpgrade:
      return "return {status=-8,msg=\"登录失败，请下载新包进行游戏\"}";
    default:
      return std::string(kReplyStatus7);
  }
}

// Reads the optional tail from offset 291; stops at the first text without its terminator.
void ReadTail(std::span<const std::uint8_t> b, MsgRouteLoginByOtherReplyV3& r) {
  std::size_t at = kLoginByOtherReplyFixedSize;
  auto remain = [&] { return b.size() - at; };
  if (remain() > 2) {
    auto [units, used] = brisend::utils::GetUint16Slice(b, at);
    if (used == 0) return;
    r.Nickname = brisend::utils::Uint16s2String(units, 0);
    at += used;
  }
  if (remain() >= 4) {
    r.AvatarID = static_cast<std::int32_t>(U32(b, at));
    at += 4;
  }
  if (remain() >= 1) r.Sex = b[at++];
  for (std::string* text : {&r.Avatar, &r.AvatarHD}) {
    if (remain() < 1) return;
    auto [s, used] = brisend::utils::GetString(b, at);
    if (used == 0) return;
    *text = std::move(s);
    at += used;
  }
  if (remain() >= 1) r.HasPassword = b[at] == 1;
}

std::string Utf8(const std::u16string& s) {
  std::vector<std::uint16_t> units(s.begin(), s.end());
  return brisend::utils::Uint16s2String(units, 0);
}

bool EqualFoldTrue(std::string_view s) {
  if (s.size() != 4) return false;
  return std::equal(s.begin(), s.end(), "TRUE", [](char a, char b) {
    return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
  });
}

std::string LowerHex(const pactline::UUID& g) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (std::uint8_t b : g.bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 0x0F];
  }
  return s;
}

// The account-merge setting of the session's channel when it applies to this login: the
// result's user-from is not the reserved one and the named parameter holds a value.
std::optional<std::string> AccMergeAccount(const PipelineSettings& s,
                                           const thirdparty::Params& params,
                                           const thirdparty::Result& result) {
  env::AccMerge* am = s.accMerge ? s.accMerge : env::DefaultAccMerge();
  if (!am) return std::nullopt;
  auto setting = am->GetChannelSetting(params.Node().ChannelID);
  if (!setting || result.UserFrom == setting->ReservedUserfrom) return std::nullopt;
  std::string v = params.Get(setting->ChannelAccUsernameFiled);
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

void SetPipelineSettings(PipelineSettings s) {
  auto next = std::make_shared<const PipelineSettings>(std::move(s));
  std::lock_guard lk(SettingsMu());
  SettingsSlot() = std::move(next);
}

std::shared_ptr<const PipelineSettings> GetPipelineSettings() {
  std::lock_guard lk(SettingsMu());
  return SettingsSlot();
}

MsgRouteLoginByOtherV3 NewMsgRouteLoginByOther(const thirdparty::Params& params,
                                               const thirdparty::Result& result) {
  const auto& node = params.Node();
  const auto& brand = configs::GetBrand();
  MsgRouteLoginByOtherV3 m;
  m.UserID = static_cast<std::uint32_t>(::utils::Atoi64(params.Get("userid")));
  auto units = brisend::utils::Uint16Field(result.UserName, kUserNameUnits);
  std::copy_n(units.begin(), std::min(units.size(), m.UserName.size()), m.UserName.begin());
  m.Version = node.Version;
  m.AppID = node.AppID;
  m.ChannelID = node.ChannelID;
  m.UserFrom = result.UserFrom;
  m.ClientType = static_cast<std::uint16_t>(brand.Client | node.ClientType);
  m.IsZoltePlatform = brand.ID == consts::BrandZK ? 1 : 0;
  m.IP = node.IP;
  return m;
}

LoginReplyDecoded DecodeMsgRouteLoginByOtherReply(std::span<const std::uint8_t> b) {
  LoginReplyDecoded out;
  if (b.size() < kLoginByOtherReplyMinSize) {
    out.text = std::string(kReplyStatus7);
    out.err = ::utils::Error(std::string(kErrShortReply));
    return out;
  }
  MsgRouteLoginByOtherReplyV3 r;
  std::array<std::uint16_t, kUserNameUnits> name{};
  for (std::size_t i = 0; i < name.size(); ++i)
    name[i] = static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
  r.UserName = brisend::utils::Uint16s2String(name, 0);
  r.UserFrom = static_cast<std::uint16_t>(b[256] | b[257] << 8);
  r.Result = b[258];
  if (r.Result != consts::RcReplyOk) {
    if (r.Result == consts::RcReplyErrorLocked && b.size() >= kLoginByOtherReplyLockedSize)
      r.HallID = U32(b, 263);
    out.text = RefusalText(r.Result, r.HallID);
    out.err = ::utils::Error(std::to_string(r.Result));
    out.reply = std::move(r);
    return out;
  }
  if (b.size() < kLoginByOtherReplyFixedSize) {
    out.text = std::string(kReplyStatus7);
    out.err = ::utils::Error(std::string(kErrShortReply));
    return out;
  }
  r.UserID = U32(b, 259);
  r.HallID = U32(b, 263);
  std::copy_n(b.begin() + 267, 16, r.GUID.bytes.begin());
  r.Weight = static_cast<std::int64_t>(U64(b, 283));
  if (b.size() > kLoginByOtherReplyFixedSize) ReadTail(b, r);
  out.reply = std::move(r);
  return out;
}

std::string SuccessReplyText(const SuccessReply& r) {
  using consts::LuaQuote;
  std::string s;
  s.reserve(256 + r.url.size() + r.serverIPArr.size() + r.loginData.size());
  s += "return {status=0,code=";
  s += LuaQuote(LowerHex(r.code));
  s += ",id=" + std::to_string(r.id);
  s += ",msg=\"ok\",hallid=" + std::to_string(r.hallID);
  s += ",port=" + std::to_string(r.port);
  s += ",weight=" + std::to_string(r.weight);
  s += ",url=" + LuaQuote(r.url);
  s += ",serveriparr=" + LuaQuote(r.serverIPArr);
  s += ",ip=" + std::to_string(r.ip);
  s += ",ttt=\"abc\",openid=" + LuaQuote(r.openID);
  s += ",username=" + LuaQuote(r.userName);
  s += r.hasPassword ? ",haspwd=true" : ",haspwd=false";
  s += ",tpcustom=" + LuaQuote(r.custom);
  s += ",un=" + LuaQuote(r.unionID);
  if (r.detail) {
    s += ",nickname=" + LuaQuote(r.detail->NickName);
    s += ",sex=" + std::to_string(r.detail->Sex);
    s += ",avatar=" + LuaQuote(r.detail->AvatarURL);
    s += ",avatarHD=" + LuaQuote(r.detail->AvatarURLHD);
  }
  s += ",logindata=" + LuaQuote(r.loginData);
  s += '}';
  return s;
}

asio::awaitable<::utils::Error> ChannelExchange(const server::NodeContext& node,
                                                const ChannelExchangeParams& p,
                                                std::vector<std::uint8_t> body) {
  // The front's "core" limiter bounds channel logins; this exchange takes no slot of its own.
  static rate::Limiter unbounded(std::numeric_limits<std::int64_t>::max());
  const auto settings = GetPipelineSettings();
  const PipelineSettings& s = *settings;
  bool decoded = false;
  ::utils::Error decodeErr;
  roundtrip::Params rp;
  rp.limiterText = "";
  rp.cancelText = kErrCanceledByPeer;
  rp.target = p.target;
  rp.requestID = p.requestID;
  rp.replyID = p.replyID;
  rp.wait = p.wait;
  rp.limiter = &unbounded;
  rp.breaker = "";  // no breaker rule can name the empty resource: no breaker
  rp.breakers = s.breakers;
  rp.upstream = s.upstream;
  rp.decode = [&](const pactline::Message& reply) -> roundtrip::Failure {
    decoded = true;
    decodeErr = p.decode ? p.decode(reply) : ::utils::Error{};
    return roundtrip::Failure{decodeErr ? roundtrip::kCodeUnknown : std::uint8_t{0}, decodeErr};
  };
  roundtrip::Failure f = co_await roundtrip::Exchange(node, rp, std::move(body));
  if (!f) co_return ::utils::Error{};
  if (decoded) co_return decodeErr;
  const std::string& t = f.err.Text();
  if (t == roundtrip::kErrUserOffline || t == roundtrip::kErrTimeout || t == kErrCanceledByPeer)
    co_return f.err;
  co_return f.err.Wrap("send to parent");
}

asio::awaitable<VerifyStep> tpVerify(const std::string& userfrom, thirdparty::Params& params) {
  VerifyStep out;
  const std::string defaultText(userfrom == kKeyWechat ? kReplyStatus7 : kReplyStatus120);
  const auto& node = params.Node();
  const std::uint32_t rid = node.GUID.Int();
  const bool secLogin =
      userfrom == kKeyWechat && params.Get("code").empty() && !params.Get("openid").empty();

  thirdparty::ThirdPartyWrapper* tp = thirdparty::Get(userfrom);
  if (!tp) {
    out.text = defaultText;
    out.err = ::utils::Errorf("%s isn't support", userfrom);
    co_return out;
  }

  thirdparty::VerifyOutcome outcome;
  if (secLogin) {
    auto start = std::chrono::steady_clock::now();
    outcome = co_await tp->Verify(params);
    LogStep("Verify1", rid, start);
  } else {
    const auto settings = GetPipelineSettings();
  const PipelineSettings& s = *settings;
    auto& breakers = s.breakers ? *s.breakers : circuitbreaker::Breakers::Default();
    circuitbreaker::Entry entry = breakers.Enter(userfrom);
    if (entry.Blocked()) {
      out.text = std::string(kReplyBusy);
      out.err = ::utils::Error("circuit breaker is open login");
      co_return out;
    }
    auto start = std::chrono::steady_clock::now();
    outcome = co_await tp->Verify(params);
    LogStep("Verify2", rid, start);
    entry.RecordError(outcome.second);
    entry.Exit();
  }

  auto& [verified, verr] = outcome;
  if (verr || !verified) {
    out.text = verified && !verified->Msg.empty() ? verified->Msg : defaultText;
    out.err = verr ? verr : ::utils::Error(userfrom + " verify gave no result");
    co_return out;
  }
  out.result = std::move(*verified);
  // An account key is what the user server logs in: a verifier that derived none has not
  // identified anyone.
  if (out.result.UserName.empty()) {
    out.text = defaultText;
    out.err = ::utils::Errorf("%s gave an empty channel identity", userfrom);
    co_return out;
  }
  if (out.result.UserFrom == 0) out.result.UserFrom = configs::GetUserFrom(userfrom);
  if (out.result.UserFrom == 0) {
    out.text = defaultText;
    out.err = ::utils::Errorf("%v not configed", userfrom);
    co_return out;
  }
  params.Set("type", userfrom);

  log::Info("thirdparty verify", {{"rid", rid},
                                  {"guid", node.GUID.String()},
                                  {"userfrom", userfrom},
                                  {"username", out.result.UserName},
                                  {"unionID", out.result.UnionID},
                                  {"sex", out.result.Sex},
                                  {"avatar", log::RedactURL(out.result.AvatarURL)},
                                  {"nickname", out.result.NickName},
                                  {"seclogin", secLogin}});
  out.login.request = NewMsgRouteLoginByOther(params, out.result);
  co_return out;
}

asio::awaitable<LoginStep> tpLogin(const std::string& userfrom, thirdparty::Params& params,
                                   thirdparty::Result& result, const LoginFunc& login,
                                   bool isNewUser) {
  LoginStep out;
  const auto settings = GetPipelineSettings();
  const PipelineSettings& s = *settings;
  const auto& node = params.Node();
  const pactline::UUID& guid = node.GUID;
  const std::uint32_t rid = guid.Int();

  // 1-3. The request, the wait and the reply.
  LoginReplyDecoded decoded;
  ChannelExchangeParams ep;
  ep.target = roundtrip::Target::User;
  ep.requestID = consts::MsgIDLoginUserByOtherV3;
  ep.replyID = consts::MsgIDLoginUserByOtherReplyV3;
  ep.wait = s.loginWait;
  ep.decode = [&decoded](const pactline::Message& m) {
    decoded = DecodeMsgRouteLoginByOtherReply(m.GetBody());
    return decoded.err;
  };
  std::vector<std::uint8_t> body = brisend::utils::ToBytes(login.request);
  ::utils::Error err = co_await ChannelExchange(node, ep, std::move(body));
  if (err) {
    if (decoded.err) {
      out.code = decoded.reply ? decoded.reply->Result : kLoginCodeFailed;
      out.text = std::move(decoded.text);
      out.err = decoded.err;
      co_return out;
    }
    if (err.Text() == roundtrip::kErrTimeout) {
      auto ls = center::GetLoginServer();
      log::Debug("other login failed", {{"rid", rid},
                                        {"guid", guid.String()},
                                        {"serverID", ls ? ls->ID : 0u},
                                        {"serverName", ls ? Utf8(ls->Name) : std::string()},
                                        {"err", kErrUserServiceTimeout}});
      err = ::utils::Error(std::string(kErrUserServiceTimeout));
    }
    out.text = std::string(kReplyStatus7);
    out.err = err;
    co_return out;
  }
  const MsgRouteLoginByOtherReplyV3& reply = *decoded.reply;
  log::Debug("other login reply", {{"rid", rid},
                                   {"guid", guid.String()},
                                   {"userID", reply.UserID},
                                   {"hallID", reply.HallID},
                                   {"weight", reply.Weight},
                                   {"nickname", reply.Nickname},
                                   {"sex", reply.Sex},
                                   {"avatarID", reply.AvatarID},
                                   {"avatar", log::RedactURL(reply.Avatar)},
                                   {"avatarHD", log::RedactURL(reply.AvatarHD)}});

  // 5. Profile sync.
  Profile profile{reply.Nickname, reply.Sex, reply.Avatar, reply.AvatarHD};
  bool sync = isNewUser;
  if (configs::GetBrand().ID == kBrandWechatProfile && userfrom == kKeyWechat) {
    result.Sex = reply.Sex;
    sync = true;
  }
  if (sync) {
    if (s.update) {
      profile = co_await s.update(params, result, reply.UserID, reply.Nickname, reply.Sex,
                                  reply.AvatarID, reply.Avatar, reply.AvatarHD);
    } else {
      profile = co_await Update(params, result, reply.UserID, reply.Nickname, reply.Sex,
                                reply.AvatarID, reply.Avatar, reply.AvatarHD);
    }
  }

  // 6. The verifier's own after-login step.
  if (result.AfterLogin) result.AfterLogin(reply.UserID);

  // 7. Hall inputs.
  std::uint32_t hash = reply.UserID;
  std::int64_t weight = reply.Weight;
  if (!node.IsWebsocket) {
    std::string device = brisend::utils::GetStringEx(node.DeviceCode);
    if (!device.empty() && device != kPlaceholderDevice)
      hash = static_cast<std::uint32_t>(
          crc32(0L, node.DeviceCode.data(), static_cast<uInt>(node.DeviceCode.size())));
    if (s.weight) {
      weight = co_await s.weight(std::move(device));
    } else {
      weight = co_await env::GetWeight(std::move(device));
    }
  }

  // 8. Hall.
  hall::DispatchResult hall =
      hall::Dispatch(guid, reply.UserID, reply.HallID, weight, hash, node.IsWebsocket);
  if (hall.err) {
    out.code = kLoginCodeNoHall;
    out.text = std::string(kReplyNoHall);
    out.err = hall.err;
    co_return out;
  }

  // 9. Addresses.
  SuccessReply ok;
  if (node.IsWebsocket) {
    auto addrs = helper::GetMiniGameHallAddrs(node, hall.ip, hall.port, node.AppID);
    if (!addrs.empty()) ok.url = addrs.front();
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      if (i) ok.serverIPArr += ';';
      ok.serverIPArr += addrs[i];
    }
  } else {
    ok.url = hall.ip;
  }

  // 10. Login data.
  kestrix::LoginData data = co_await kestrix::GenerateVirtualLoginData(
      guid.String(), node.AppID, node.ChannelID, reply.UserID, s.appInfo);
  if (data.err)
    log::Error("kestrix generate virtual login data error",
               {{"rid", rid}, {"guid", guid.String()}, {"err", data.err}});

  // 11. The reply text.
  ok.code = reply.GUID;
  ok.id = reply.UserID;
  ok.hallID = hall.hallID;
  ok.port = hall.port;
  ok.weight = weight;
  ok.ip = pactline::Ip2long(hall.ip);
  ok.openID = result.OpenID;
  ok.userName = reply.UserName;
  ok.hasPassword = reply.HasPassword;
  ok.custom = result.Custom;
  ok.unionID = result.UnionID;
  if (EqualFoldTrue(params.Get("detail"))) ok.detail = profile;
  ok.loginData = std::move(data.text);

  // 12. The user-event record.
  if (auto rerr = record::LoginByThirdparty(params, result, reply.UserID, hall.hallID, hall.ip,
                                            hall.port, node.IsWebsocket, isNewUser))
    log::Error("record other login failed",
               {{"rid", rid}, {"guid", guid.String()}, {"err", rerr}});

  // 13. The account-merge record.
  if (auto account = AccMergeAccount(s, params, result)) {
    env::AccMerge* am = s.accMerge ? s.accMerge : env::DefaultAccMerge();
    env::AccRecord rec;
    rec.UserID = reply.UserID;
    rec.AppID = node.AppID;
    rec.ChannelID = node.ChannelID;
    rec.Userfrom = result.UserFrom;
    rec.Username = reply.UserName;
    rec.ChannelAccUsername = std::move(*account);
    am->AddRecord(rec);
  }

  out.code = consts::RcReplyOk;
  out.text = SuccessReplyText(ok);
  co_return out;
}

asio::awaitable<ReplyText> doThirdpartyLogin(std::string userfrom, thirdparty::Params& params) {
  const std::uint32_t rid = params.Node().GUID.Int();
  const auto settings = GetPipelineSettings();
  const PipelineSettings& s = *settings;

  auto start = std::chrono::steady_clock::now();
  VerifyStep v = co_await tpVerify(userfrom, params);
  LogStep("tpVerify1", rid, start);
  if (v.err) co_return ReplyText{std::move(v.text), v.err.Wrap("verify")};

  start = std::chrono::steady_clock::now();
  ReplyText up = co_await upgrade(params, v.result);
  if (up.second) co_return ReplyText{std::move(up.first), up.second.Wrap("upgrade")};
  LogStep("upgrade", rid, start);

  start = std::chrono::steady_clock::now();
  LoginStep first = co_await tpLogin(userfrom, params, v.result, v.login, false);
  LogStep("tpLogin1", rid, start);
  if (!first.err) co_return ReplyText{std::move(first.text), {}};
  if (first.code != kLoginCodeUnknownAccount)
    co_return ReplyText{std::move(first.text), first.err.Wrap("login")};

  // The account is unknown: a channel account that merges into another may not make one.
  start = std::chrono::steady_clock::now();
  bool gated = AccMergeAccount(s, params, v.result).has_value();
  LogStep("GetChannelSetting", rid, start);
  if (gated) co_return ReplyText{consts::UserErrorRet("EU_CHANNEL_NEW_USER_DISABLED", ""), {}};

  start = std::chrono::steady_clock::now();
  ReplyText reg;
  if (s.registerAccount) {
    reg = co_await s.registerAccount(params, v.result);
  } else {
    reg = co_await tpRegister(params, v.result);
  }
  LogStep("tpRegister", rid, start);
  if (reg.second) co_return ReplyText{std::move(reg.first), reg.second.Wrap("register")};

  start = std::chrono::steady_clock::now();
  LoginStep second = co_await tpLogin(userfrom, params, v.result, v.login, true);
  if (second.err) co_return ReplyText{std::move(second.text), second.err.Wrap("login")};
  LogStep("tpLogin2", rid, start);
  co_return ReplyText{std::move(second.text), {}};
}

}  // namespace brisend::other
