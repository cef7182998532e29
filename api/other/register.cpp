// Account registration.
#include "api/other/register.h"

#include <cctype>

#include "api/other/deps.h"
#include "api/other/sms.h"
#include "api/other/tp_register.h"
#include "api/username/username.h"
#include "configs/configs.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/record/writers.h"
#include "internal/pkg/utils/check.h"
#include "internal/pkg/utils/ip.h"
#include "internal/pkg/utils/wire.h"
#include "libs/utils/strings.h"

namespace brisend::other {
namespace {

constexpr std::string_view kReplyOK = "return {status=0,msg=\"注册成功\"}";
constexpr std::string_view kReplyStatus100 = "return {status=100,msg=\"系统错误，请稍后重试100\"}";
constexpr std::string_view kReplyBadMobile = "return {status=1,msg=\"手机号码格式错误1\"}";

DepsHolder<PhoneTokenOpener>& Opener() {
  static DepsHolder<PhoneTokenOpener> o;
  return o;
}

AccountRecord Refusal(std::string text, std::string err) {
  return AccountRecord{std::nullopt, std::move(text), ::utils::Error(std::move(err))};
}

ReplyText Refuse(std::string_view text, std::string err) {
  return ReplyText{std::string(text), ::utils::Error(std::move(err))};
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void SetPhoneTokenOpener(PhoneTokenOpener opener) {
  Opener().Set(std::move(opener));
}

std::string RegistrationType(std::string_view rawType) {
  std::string t = ::utils::Trim(rawType);
  if (t == "phone" || t == "aliphone" || t == "username") return t;
  return "phone";
}

AccountRecord NewMsgRouteRegisterAccount(const thirdparty::Params& params) {
  if (::utils::Trim(params.Get("type")).empty())
    return Refusal(std::string(kReplyStatus120), "param(type) is required");
  const std::string name = ::utils::Trim(params.Get("username"));
  if (!::utils::CheckPhone(name) && !configs::GetSkipUsernameRegBWC()) {
    auto [clean, word] = utils::ValidateBadWord(name);
    if (!clean)
      return Refusal("return {status=10000,msg=" + consts::LuaQuote("用户名非法, 包含敏感词" + word) + "}",
                     "param(username) is invalid");
  }
  if (name.empty()) return Refusal("return {status=119,msg=\"用户名不能为空\"}", "param(username) is required");
  const std::string password = params.Get("password");
  if (password.empty()) return Refusal("return {status=119,msg=\"密码不能为空\"}", "param(password) is required");
  const std::string udid = params.Get("udid");
  if (udid.empty()) return Refusal("return {status=119,msg=\"设备码不能为空\"}", "param(udid) is required");

  std::string nick = utils::ReplaceBadWord(params.Get("nickname"));
  nick = nick.empty() ? Md5Prefix12(name) : ShortNickname(nick);

  const server::NodeContext& node = params.Node();
  MsgRouteRegisterAccount r;
  r.AppID = node.AppID;
  r.ChannelID = node.ChannelID;
  r.ClientType = static_cast<std::uint16_t>(configs::GetBrand().Client | node.ClientType);
  r.UserFrom = configs::GetUserFrom("brand");
  r.Nickname = NicknameField(nick);
  utils::PutByteField(r.Name, name);
  r.Password = username::PasswordDigest(Upper(password), kRegisterPasswordRounds);
  utils::PutByteField(r.DevCode, udid);
  return AccountRecord{r, {}, {}};
}

boost::asio::awaitable<ReplyText> Register(thirdparty::Params& params) {
  const server::NodeContext& node = params.Node();
  const std::uint32_t rid = node.GUID.Int();
  const std::string guid = node.GUID.String();

  // 1. Per-IP limits (the address's daily count is raised before any other test).
  IPRestriction ipr = co_await IsIPRestricted(node.IP);
  if (auto refused = IPRestrictionReply(ipr)) co_return std::move(*refused);

  // 2. Parameters and the record.
  AccountRecord ar = NewMsgRouteRegisterAccount(params);
  if (!ar.record) co_return ReplyText{std::move(ar.text), ar.err};
  const MsgRouteRegisterAccount& rec = *ar.record;

  // 3.-5. Type and the user name as the record holds it.
  const std::string type = RegistrationType(params.Get("type"));
  const auto nameBytes = utils::GetUint8Slice(rec.Name, 0).first;
  const std::string name(reinterpret_cast<const char*>(nameBytes.data()), nameBytes.size());
  const bool isPhone = ::utils::CheckPhone(name);
  if (type == "username") {
    if (isPhone)
      co_return Refuse("return {status=119,msg=\"不允许使用手机号码作为用户名\"}",
                       "can't use phone number as username");
  } else if (!isPhone) {
    co_return Refuse(kReplyBadMobile, "bad phone number");
  }

  // 6. Proof of the number.
  if (type == "aliphone") {
    const PhoneTokenOpener open = Opener().Get();
    if (!open) co_return Refuse(kReplyBadMobile, "phone token check not available");
    const std::string token = params.Get("openid");
    if (token.empty()) co_return Refuse(kReplyBadMobile, "phone token is required");
    auto phone = co_await open(token);
    if (!phone) co_return ReplyText{std::string(kReplyBadMobile), phone.error().Wrap("phone token")};
    if (*phone != name) co_return Refuse(kReplyBadMobile, "phone token is for another number");
  } else if (type == "phone") {
    ReplyText v = co_await verifySMS(name, params.Get("captcha"));
    if (v.second) co_return v;
  }

  // 7. Gifts.
  RegisterTrailer t;
  if (!(configs::GetBrand().ID == configs::BrandKQ && params.Get("type") == "username"))
    if (auto g = RegistrationGifts(node)) t.Gifts = std::move(*g);
  t.Type = type;
  t.City = params.Get("city");

  log::Debug("acc_reg_req", {{"rid", rid}, {"guid", guid}, {"ip", utils::Long2IP(node.IP)}});

  // 9.-11. The exchange; the wait ends only by the reply or the timer.
  RegisterOutcome o = co_await SendRegister(node, RegisterBody(rec, t), false);
  if (!o.reply) {
    if (o.fail == RegisterOutcome::Fail::Send) co_return ReplyText{std::string(kReplyStatus100), o.err};
    co_return ReplyText{std::string(kReplyStatus120), o.err};
  }
  const MsgRouteRegisterReply& r = *o.reply;
  log::Info("register reply", {{"rid", rid},
                               {"guid", guid},
                               {"username", r.UsernameText()},
                               {"userID", r.UserID},
                               {"userfrom", r.UserFrom},
                               {"result", r.Result}});
  switch (r.Result) {
    case 0:
      if (::utils::Error e = record::Register(type, name, r.UserID, params); e)
        log::Error("record register failed", {{"rid", rid}, {"guid", guid}, {"err", e}});
      co_return ReplyText{std::string(kReplyOK), {}};
    case 1: co_return Refuse("return {status=100,msg=\"用户名已存在\"}", "username exist");
    case 2: co_return Refuse("return {status=100,msg=\"昵称不合法\"}", "nickname exist");
    case 3: co_return Refuse("return {status=100,msg=\"推荐人不存在\"}", "spreader not exist");
    case 254:
      co_return Refuse("return {status=-2,msg=\"您已注册多个id, 已停止您的注册功能\"}",
                       "two many accounts for the same device");
    default: co_return Refuse(kReplyStatus120, "unknown");
  }
}

}  // namespace brisend::other
