// Channel registration, the per-IP limits, the WeChat risk lookup and the registration
// exchange.
#include "api/other/tp_register.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "api/other/deps.h"
#include "configs/configs.h"
#include "internal/const/const.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/record/writers.h"
#include "internal/pkg/utils/check.h"
#include "internal/pkg/utils/http.h"
#include "internal/pkg/utils/ip.h"
#include "internal/pkg/utils/wire.h"
#include "libs/utils/gofmt.h"
#include "libs/utils/strings.h"

namespace brisend::other {
namespace {

constexpr std::string_view kReplyTooManyAccounts =
    "return {status=-2,msg=\"您已注册多个id, 已停止您的注册功能\"}";
constexpr std::size_t kMaxBodyInError = 256;

DepsHolder<RegisterDeps>& Deps() {
  static DepsHolder<RegisterDeps> d;
  return d;
}

// Registrations take no slot of the default limiter and no breaker entry: the front's "core"
// slot already bounds them.
rate::Limiter& Unlimited() {
  static rate::Limiter l(std::numeric_limits<std::int64_t>::max());
  return l;
}
circuitbreaker::Breakers& NoBreakers() {
  static circuitbreaker::Breakers b;
  return b;
}

std::int64_t UnixNow(const RegisterDeps& d) {
  const auto t = d.now ? d.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

ReplyText Refuse(std::string_view text, std::string err) {
  return ReplyText{std::string(text), ::utils::Error(std::move(err))};
}

// A JSON member by name in any letter case.
const nlohmann::json* Member(const nlohmann::json& j, std::string_view name) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &*it;
  }
  return nullptr;
}

std::string Cut(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

}  // namespace

void SetRegisterDeps(RegisterDeps d) {
  Deps().Set(std::move(d));
}

boost::asio::awaitable<IPRestriction> IsIPRestricted(std::uint32_t ip) {
  const RegisterDeps deps = Deps().Get();
  IPRestriction out;
  const configs::RegBlockIPs& rb = configs::GetEnvOpt().RegBlockIPs;
  auto it = rb.BlockedUntil.find(static_cast<std::int64_t>(ip));
  if (it != rb.BlockedUntil.end() && it->second > UnixNow(deps)) {
    out.restricted = true;
    out.userErrorCode = "EU_IP_RESTRICTION_HC";
    co_return out;
  }
  if (rb.MaxRegCountPerIPDay > 0) {
    env::UserRegistrationsIPBlocker* b =
        deps.ipBlocker ? deps.ipBlocker() : env::DefaultUserRegistrationsIPBlocker();
    if (!b) {
      out.serverErr = ::utils::Error("redis is not configured");
      co_return out;
    }
    auto raised = co_await b->IncrIPRegBelow(ip, rb.MaxRegCountPerIPDay);
    if (!raised) {
      out.serverErr = raised.error();
      co_return out;
    }
    if (!*raised) {
      out.restricted = true;
      out.userErrorCode = "EU_IP_RESTRICTION_DAY";
    }
  }
  co_return out;
}

std::optional<ReplyText> IPRestrictionReply(const IPRestriction& r) {
  if (r.serverErr) return ReplyText{consts::ServerErrorRet("ES_IP_RESTRICTION", r.serverErr), r.serverErr};
  if (r.restricted)
    return ReplyText{consts::UserErrorRet(r.userErrorCode, "注册限制"), ::utils::Error(r.userErrorCode)};
  return std::nullopt;
}

MsgRouteRegisterThirdparty NewMsgRouteRegisterThirdparty(const thirdparty::Params& params,
                                                         thirdparty::Result& result,
                                                         std::int64_t nowUnix) {
  const server::NodeContext& node = params.Node();
  MsgRouteRegisterThirdparty r;
  r.Version = static_cast<std::int64_t>(node.Version);
  r.AppID = node.AppID;
  r.ChannelID = node.ChannelID;
  r.UserFrom = result.UserFrom;
  r.ClientType = static_cast<std::uint16_t>(configs::GetBrand().Client | node.ClientType);
  utils::PutByteField(r.Name, result.UserName);
  utils::PutByteField(r.DevCode, params.Get("udid"));
  utils::PutByteField(r.IP, utils::Long2IP(node.IP));

  r.Sex = (result.Sex == 0 || result.Sex == 2) ? 0 : 1;
  if (::utils::Atoi(params.Get("wechat_login_type")) == 1) r.Sex = 1;

  std::string nick = utils::ReplaceBadWord(result.NickName);
  result.NickName = nick;
  if (nick.empty() || nick == "0") {
    if (::utils::Atoi(params.Get("wechat_login_from")) != 2)
      nick = Md5Prefix12(std::to_string(nowUnix));
  } else {
    nick = ReplacePhoneRuns(nick, Md5Prefix12(result.OpenID));
  }
  result.NickName = nick;
  r.Nickname = NicknameField(nick);
  return r;
}

std::optional<std::vector<RegGive>> RegistrationGifts(const server::NodeContext& node) {
  const configs::EntityRegGive* g = configs::GetRegGive();
  if (!g) return std::nullopt;
  if (configs::IsRegGiveDisabled(std::to_string(node.AppID) + "_" + std::to_string(node.ChannelID)))
    return std::nullopt;
  std::vector<RegGive> out;
  out.reserve(g->Ext.size());
  for (const auto& [id, count] : g->Ext) out.push_back({id, count});
  return out;
}

boost::asio::awaitable<::utils::Result<std::int64_t>> getWechatRiskRank(
    std::uint32_t rid, std::string appId, std::string accessToken, std::string openid,
    std::string sourceIP, bool isApp) {
  std::string body = "{\"appid\": " + ::utils::Quote(appId) + ", \"openid\": " +
                     ::utils::Quote(openid) + ", \"scene\": 0, \"client_ip\": " +
                     ::utils::Quote(sourceIP) + "}";
  std::string base = configs::GetWechatRiskURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string address =
      base + (isApp ? "/publicpoc/sns/getuserriskrank" : "/wxa/getuserriskrank");
  if (isApp) log::Info("getWechatRiskRank", {{"rid", rid}, {"uri", address}, {"body", body}});

  httpclient::Request req;
  req.method = "POST";
  req.url = address + "?" + utils::EncodeForm({{"access_token", accessToken}});
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.has_body = true;
  req.ctx = httpclient::Context::WithTimeout(kRiskDeadline);
  auto resp = co_await utils::HTTPRequest(std::move(req));
  if (!resp) co_return resp.error();
  if (resp->status_code != 200)
    co_return ::utils::Errorf("http %d: %s", resp->status_code, Cut(resp->body, kMaxBodyInError));

  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) co_return ::utils::Error("bad risk rank answer");
  std::int64_t errcode = 0, rank = 0;
  std::string errmsg;
  if (const auto* v = Member(j, "errcode")) {
    if (!v->is_number_integer()) co_return ::utils::Error("bad risk rank answer: errcode");
    errcode = v->get<std::int64_t>();
  }
  if (const auto* v = Member(j, "errmsg")) {
    if (!v->is_string()) co_return ::utils::Error("bad risk rank answer: errmsg");
    errmsg = v->get<std::string>();
  }
  if (const auto* v = Member(j, "riskrank")) {
    if (!v->is_number_integer()) co_return ::utils::Error("bad risk rank answer: riskrank");
    rank = v->get<std::int64_t>();
  }
  if (errcode == 0) co_return rank;
  if (errcode == ResponseCodeTokenInvalid1 || errcode == ResponseCodeTokenInvalid2 ||
      errcode == ResponseCodeTokenExpired)
    co_return ErrTokenInvalid();
  co_return ::utils::Errorf("%d: %s", errcode, Cut(errmsg, kMaxBodyInError));
}

boost::asio::awaitable<RegisterOutcome> SendRegister(const server::NodeContext& node,
                                                     std::vector<std::uint8_t> body,
                                                     bool watchDone) {
  const RegisterDeps deps = Deps().Get();
  RegisterOutcome out;
  std::optional<pactline::Message> reply;
  roundtrip::Params p;
  p.limiterText = "concurrent limited";
  p.cancelText = "canceled by peer";
  p.target = roundtrip::Target::Database;
  p.requestID = consts::MsgIDRouteRegister;
  p.replyID = consts::MsgIDRouteRegisterReply;
  p.wait = deps.wait;
  p.limiter = &Unlimited();
  p.breakers = &NoBreakers();
  p.upstream = deps.upstream;
  p.decode = [&reply](const pactline::Message& m) -> roundtrip::Failure {
    reply = m;
    return roundtrip::Failure{0, {}};
  };
  server::NodeContext waiter = node;
  if (!watchDone) waiter.Done.reset();
  roundtrip::Failure f = co_await roundtrip::Exchange(waiter, p, std::move(body));
  if (f) {
    if (f.err.Text() == roundtrip::kErrTimeout) {
      out.fail = RegisterOutcome::Fail::Timeout;
      out.err = f.err;
    } else if (f.err.Text() == p.cancelText) {
      out.fail = RegisterOutcome::Fail::Canceled;
      out.err = f.err;
    } else {
      out.fail = RegisterOutcome::Fail::Send;
      out.err = f.err.Wrap("send to parent");
    }
    co_return out;
  }
  out.reply = reply ? DecodeRegisterReply(reply->GetBody()) : std::nullopt;
  if (!out.reply) {
    out.fail = RegisterOutcome::Fail::BadMessage;
    out.err = ::utils::Error("bad message");
  }
  co_return out;
}

boost::asio::awaitable<ReplyText> tpRegister(thirdparty::Params& params, thirdparty::Result& result) {
  const RegisterDeps deps = Deps().Get();
  const server::NodeContext& node = params.Node();
  const std::uint32_t rid = node.GUID.Int();
  const std::string guid = node.GUID.String();
  const std::string ipText = utils::Long2IP(node.IP);

  // 1. WeChat guard and risk lookup (the rank is only logged).
  if (result.UserFrom == configs::GetUserFrom("wechat") && params.Get("type") == "wechat") {
    if (params.Get("wechat_code_verified").empty())
      co_return ReplyText{consts::UserErrorRet("EU_UNAUTHORIZED_WECHAT_REG",
                                               "unauthorized registration by wechat"),
                          ::utils::Error("EU_UNAUTHORIZED_WECHAT_REG")};
    const std::string appId = params.Get("wechat_id");
    const std::int64_t loginFrom = ::utils::Atoi(params.Get("wechat_login_from"));
    const bool isApp = loginFrom == 1;
    wxtoken::TokenMaintainer* tm = deps.tokens ? deps.tokens() : wxtoken::DefaultTokenMaintainer();
    ::utils::Result<std::int64_t> rank = ::utils::Error("no risk lookup");
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string token;
      if (isApp) {
        token = params.Get("wechat_access_token");
      } else {
        if (tm) token = (co_await tm->GetTokenByApp(appId)).AccessToken;
        if (token.empty())
          log::Warn("riskcontrol_config_err, token not found for app",
                    {{"rid", rid},
                     {"guid", guid},
                     {"platoform appid", node.AppID},
                     {"platoform channelid", node.ChannelID},
                     {"wechat appid", appId}});
      }
      rank = co_await getWechatRiskRank(rid, appId, token, result.OpenID, ipText, isApp);
      if (rank || isApp || rank.error() != ErrTokenInvalid()) break;
      if (tm) {
        wxtoken::WXToken stale{appId, token};
        co_await tm->RefreshToken(std::move(stale));
      }
    }
    if (!rank) {
      log::Warn("riskcontrol_failed", {{"rid", rid},
                                       {"guid", guid},
                                       {"platform appid", node.AppID},
                                       {"platform chanelid", node.ChannelID},
                                       {"wechat appid", appId},
                                       {"login_from", loginFrom},
                                       {"openid", result.OpenID},
                                       {"error", rank.error()}});
    } else {
      log::Info("wechat_reg", {{"rid", rid},
                               {"guid", guid},
                               {"platform appid", node.AppID},
                               {"platform chanelid", node.ChannelID},
                               {"wechat appid", appId},
                               {"login_from", loginFrom},
                               {"risk_rank", *rank},
                               {"risk_rank_str", "riskrank" + std::to_string(*rank)}});
    }
  }

  // 2. Per-IP limits.
  IPRestriction ipr = co_await IsIPRestricted(node.IP);
  if (auto refused = IPRestrictionReply(ipr)) co_return std::move(*refused);

  // 3. The record.
  MsgRouteRegisterThirdparty rec = NewMsgRouteRegisterThirdparty(params, result, UnixNow(deps));
  log::Debug("tp_reg_req", {{"rid", rid},
                            {"guid", guid},
                            {"appID", rec.AppID},
                            {"channelID", rec.ChannelID},
                            {"userfrom", rec.UserFrom},
                            {"clientType", rec.ClientType},
                            {"version", rec.Version},
                            {"username", result.UserName},
                            {"sex", rec.Sex},
                            {"nickname", result.NickName},
                            {"ip", ipText}});  // request parameter values stay out of the log

  // 5. Channels closed for registration.
  const auto& blocked = configs::GetTPRegBlockChanns();
  if (auto b = blocked.find(node.ChannelID); b != blocked.end() && b->second)
    co_return ReplyText{"return {status=10000,msg=" +
                            consts::LuaQuote("注册限制, 错误码 " + std::to_string(rid)) + "}",
                        ::utils::Error("CHANNEL_REGISTRATION_BLOCKED")};

  // 6. Gifts.
  RegisterTrailer t;
  const std::string type = params.Get("type");
  const bool noGifts = (configs::GetBrand().ID == configs::BrandKQ && type == "username") ||
                       result.UserFrom == 21 || result.UserFrom == 22;
  if (!noGifts) {
    if (auto g = RegistrationGifts(node)) {
      t.Gifts = std::move(*g);
      log::Info("giveBuf", {{"rid", rid}, {"brandid", configs::GetBrand().ID}, {"type", type}});
    }
  }
  t.UnionID = result.UnionID;
  t.OpenID = result.OpenID;
  t.Source = params.Get("min_from");
  t.Type = type;
  t.City = params.Get("city");

  // 7.-10. The exchange.
  RegisterOutcome o = co_await SendRegister(node, RegisterBody(rec, t), true);
  if (!o.reply) co_return ReplyText{std::string(kReplyStatus120), o.err};

  // 11. The database server's answer.
  const MsgRouteRegisterReply& r = *o.reply;
  switch (r.Result) {
    case 0: {
      if (::utils::Error e = record::ThirdpartyRegister(params, result, r.UserID); e)
        log::Error("record thridparty register failed", {{"rid", rid}, {"guid", guid}, {"err", e}});
      log::Info("thirdparty register reply", {{"rid", rid},
                                              {"guid", guid},
                                              {"userID", r.UserID},
                                              {"username", r.UsernameText()},
                                              {"userfrom", r.UserFrom}});
      co_return ReplyText{};
    }
    case 1: co_return Refuse(kReplyStatus120, "bad username");
    case 2: co_return Refuse(kReplyStatus120, "bad nickname");
    case 3: co_return Refuse(kReplyStatus120, "bad spreader");
    case 254: co_return Refuse(kReplyTooManyAccounts, "two many accounts for the same device");
    default: co_return Refuse(kReplyStatus120, std::to_string(r.Result) + " from database server");
  }
}

}  // namespace brisend::other
