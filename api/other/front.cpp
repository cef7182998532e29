// The channel-login front: message 22, RouteHandler, message 23.
#include "api/other/front.h"

#include <zlib.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "api/other/pipeline.h"
#include "api/other/register.h"
#include "api/other/reply.h"
#include "api/other/sms.h"
#include "api/roundtrip/roundtrip.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/thirdparty/owned_params.h"
#include "internal/pkg/utils/wire.h"
#include "libs/logs/logs.h"
#include "libs/utils/strings.h"

namespace brisend::other {
namespace asio = boost::asio;

namespace {

// CRC-32 of the first URI segment of a channel login whose key is the parameter "type".
constexpr std::uint32_t kTypeKeyed[] = {0x0131C956, 0x59062E33, 0x5CCA84A7, 0x64D7066E,
                                        0x8F97C6F5, 0xA8CDDDA0, 0xC1EF951F, 0xF876059D};
// ... of a WeChat login whose key depends on "h5login" in the URI.
constexpr std::uint32_t kWechatOrH5[] = {0x0F340939, 0x84DA25A4, 0xDCA1BE29};
// ... of a WeChat login.
constexpr std::uint32_t kWechat[] = {0x3E910EB9, 0x4CDA42D6, 0xB3F8A3C0, 0xE0859212};

template <std::size_t N>
bool In(const std::uint32_t (&set)[N], std::uint32_t v) {
  for (std::uint32_t x : set)
    if (x == v) return true;
  return false;
}

std::uint32_t Crc32(std::string_view s) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

std::string TrimSpaces(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

LoginURI Split(std::string_view text) {
  LoginURI u;
  u.text = std::string(text);
  std::size_t at = 0;
  while (true) {
    std::size_t slash = text.find('/', at);
    if (slash == std::string_view::npos) {
      u.segments.emplace_back(text.substr(at));
      break;
    }
    u.segments.emplace_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  u.segments.front() = TrimSpaces(u.segments.front());
  return u;
}

std::int64_t SinceMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::mutex& StepsMu() {
  static std::mutex m;
  return m;
}
FrontSteps& StepsSlot() {
  static FrontSteps s;
  return s;
}
FrontSteps Steps() {
  std::lock_guard lk(StepsMu());
  return StepsSlot();
}

class Turns {
 public:
  // The connection's channel, or null when too many requests already wait on it.
  std::shared_ptr<ConnectionTurn::Channel> Join(const pactline::UUID& guid, const asio::any_io_executor& ex) {
    std::lock_guard lk(mu_);
    Entry& e = map_[guid];
    // One request runs, at most kMaxQueuedPerConnection wait.
    if (e.users > kMaxQueuedPerConnection) return nullptr;
    if (!e.ch) e.ch = std::make_shared<ConnectionTurn::Channel>(ex, 1);
    ++e.users;
    return e.ch;
  }
  void Leave(const pactline::UUID& guid) {
    std::lock_guard lk(mu_);
    auto it = map_.find(guid);
    if (it != map_.end() && --it->second.users == 0) map_.erase(it);
  }

  static Turns& Default() {
    static Turns t;
    return t;
  }

 private:
  struct Entry {
    std::shared_ptr<ConnectionTurn::Channel> ch;
    std::size_t users = 0;
  };
  std::mutex mu_;
  std::unordered_map<pactline::UUID, Entry, pactline::UUIDHash> map_;
};

}  // namespace

ConnectionTurn::~ConnectionTurn() {
  if (!ch_) return;
  if (held_) ch_->try_receive([](boost::system::error_code) {});
  Turns::Default().Leave(guid_);
}

asio::awaitable<bool> ConnectionTurn::Take() {
  auto ex = co_await asio::this_coro::executor;
  ch_ = Turns::Default().Join(guid_, ex);
  if (!ch_) co_return false;
  const boost::system::error_code token;
  co_await ch_->async_send(token, asio::use_awaitable);
  held_ = true;
  co_return true;
}

LoginURI SplitMessageURI(std::string_view raw) {
  if (StartsWith(raw, "https://")) raw.remove_prefix(8);
  if (StartsWith(raw, "http://")) raw.remove_prefix(7);
  return Split(raw);
}

LoginURI SplitHTTPURI(std::string_view raw) {
  if (StartsWith(raw, "https://"))
    raw.remove_prefix(8);
  else if (StartsWith(raw, "http://"))
    raw.remove_prefix(7);
  return Split(raw);
}

std::pair<thirdparty::Params, ::utils::Error> NewParams(server::NodeContextPtr node,
                                                        std::vector<std::string> segments,
                                                        std::string_view query) {
  thirdparty::Params p;
  p.NodeContext = std::move(node);
  p.URIParams = std::move(segments);
  auto [values, err] = ::utils::ParseQuery(query);
  for (auto& [name, list] : values) p.RawParams.emplace(name, std::move(list));
  thirdparty::DropVerifierOwned(p);
  return {std::move(p), std::move(err)};
}

std::pair<LoginByOtherRequest, ::utils::Error> parseParams(const server::NodeContextPtr& node,
                                                           std::span<const std::uint8_t> body) {
  LoginByOtherRequest req;
  if (body.size() < kLoginByOtherMinBody) return {std::move(req), ::utils::Error(std::string(kErrBadMessage))};
  for (int i = 7; i >= 0; --i) req.key = req.key << 8 | body[static_cast<std::size_t>(i)];
  auto [uriBytes, used] = brisend::utils::GetUint8Slice(body, kLoginByOtherURIAt);
  if (used == 0) return {std::move(req), ::utils::Error(std::string(kErrBadMessage))};
  std::string_view raw(reinterpret_cast<const char*>(uriBytes.data()), uriBytes.size());
  LoginURI uri = SplitMessageURI(raw);
  auto rest = body.subspan(kLoginByOtherURIAt + used);
  std::string_view query(reinterpret_cast<const char*>(rest.data()), rest.size());
  auto [params, qerr] = NewParams(node, std::move(uri.segments), query);
  // The query carries the channel's codes and tokens: only the parser's own error (which
  // quotes at most an escape of a name) goes into the error text.
  if (qerr) return {std::move(req), ::utils::Errorf("bad params(%s)", qerr.Text())};
  if (!node) return {std::move(req), ::utils::Error(std::string(kErrNoNodeContext))};
  req.uri = std::move(uri.text);
  req.params = std::move(params);
  return {std::move(req), {}};
}

RouteChoice ChooseRoute(std::string_view uri, const thirdparty::Params& params) {
  const auto& seg = params.URIParams;
  const std::uint32_t crc = Crc32(seg.empty() ? std::string_view() : std::string_view(seg.front()));
  if (In(kTypeKeyed, crc)) return {Route::Channel, Lower(TrimSpaces(params.Get("type")))};
  if (In(kWechatOrH5, crc))
    return {Route::Channel, uri.find("h5login") != std::string_view::npos ? "wechath5" : "wechat"};
  if (In(kWechat, crc)) return {Route::Channel, "wechat"};
  if (seg.size() < 2) return {Route::Unknown, {}};
  const std::string& second = seg[1];
  const std::string* third = seg.size() >= 3 ? &seg[2] : nullptr;
  if (second == "register" || (third && *third == "register")) return {Route::Register, {}};
  if (second == "captcha" || (third && *third == "captcha")) return {Route::Captcha, {}};
  return {Route::Unknown, {}};
}

std::vector<std::uint8_t> EncodeLoginByOtherReply(std::uint64_t key, std::string_view text) {
  std::vector<std::uint8_t> b;
  b.reserve(kLoginByOtherReplyHead + text.size() + 1);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(key >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(kLoginByOtherReplyMark >> (8 * i)));
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

pactline::Message NewLoginByOtherReply(std::uint64_t key, std::string_view text) {
  auto m = pactline::NewMessage(consts::MsgIDLoginWebReply);
  m.SetBody(EncodeLoginByOtherReply(key, text));
  return m;
}

std::string WithoutLoginData(std::string_view reply) {
  static constexpr std::string_view kKey = "logindata=\"";
  std::size_t at = reply.find(kKey);
  if (at == std::string_view::npos) return std::string(reply);
  std::size_t from = at + kKey.size();
  std::size_t i = from;
  while (i < reply.size() && reply[i] != '"') i += reply[i] == '\\' ? 2 : 1;
  std::string out(reply.substr(0, from));
  if (i < reply.size()) out += reply.substr(i);
  return out;
}

std::string ParamNames(const thirdparty::Params& params) {
  std::string out = "[";
  for (const auto& [name, _] : params.RawParams) {
    if (out.size() > 1) out += ' ';
    out += name;
  }
  out += ']';
  return out;
}

asio::awaitable<ReplyText> RouteHandler(std::string uri, thirdparty::Params& params) {
  const FrontSteps steps = Steps();
  rate::Slot slot(steps.core ? *steps.core : rate::Limit("core"));
  if (!slot.Held())
    co_return ReplyText{std::string(kReplyBusy), ::utils::Error(std::string(kErrConcurrentCore))};

  const pactline::UUID& guid = params.Node().GUID;
  std::string segments = "[";
  for (const auto& s : params.URIParams) {
    if (segments.size() > 1) segments += ' ';
    segments += s;
  }
  segments += ']';
  logs::Infof("registerparams:rid:%d, %+v", guid.Int(),
              "{URIParams:" + segments + " RawParams:" + ParamNames(params) + "}");

  RouteChoice choice = ChooseRoute(uri, params);
  switch (choice.route) {
    case Route::Register: {
      ReplyText r;
      if (steps.registration)
        r = co_await steps.registration(params);
      else
        r = co_await Register(params);
      if (r.second) r.second = r.second.Wrap("register");
      co_return r;
    }
    case Route::Captcha: {
      std::string phone = params.Get("phone");
      ReplyText r;
      if (steps.captcha)
        r = co_await steps.captcha(std::move(phone));
      else
        r = co_await Captcha(std::move(phone));
      if (r.second) r.second = r.second.Wrap("captcha");
      co_return r;
    }
    case Route::Channel: {
      auto start = std::chrono::steady_clock::now();
      ReplyText r;
      if (steps.login)
        r = co_await steps.login(choice.key, params);
      else
        r = co_await doThirdpartyLogin(choice.key, params);
      log::Info("doThirdpartyLogin", {{"rid", guid.Int()}, {"cost", SinceMs(start)}});
      co_return r;
    }
    case Route::Unknown:
      break;
  }
  co_return ReplyText{std::string(kReplyStatus7), ::utils::Error(std::string(kErrUnknownURI))};
}

asio::awaitable<void> LoginByOther(pactline::SocketPtr s, pactline::Message m) {
  auto start = std::chrono::steady_clock::now();
  const pactline::UUID guid = s->GetGuid();
  std::string reply(kReplyStatus7);
  ::utils::Error err;
  std::uint64_t key = 0;
  std::string udid;
  try {
    auto [req, perr] = parseParams(server::ContextOf(*s), m.GetBody());
    key = req.key;
    if (perr) {
      log::Error("other login failed", {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", perr}});
    } else {
      udid = req.params.Get("udid");
      log::Info("other login request", {{"rid", guid.Int()},
                                        {"guid", guid.String()},
                                        {"uri", req.uri},
                                        {"params", ParamNames(req.params)}});
      log::Info("parseParams", {{"rid", guid.Int()}, {"guid", guid.String()}, {"cost", SinceMs(start)}});
      ConnectionTurn turn(guid);
      if (!co_await turn.Take()) {
        reply = std::string(kReplyBusy);
        err = ::utils::Error(std::string(kErrTooManyQueued));
      } else {
        auto [text, rerr] = co_await RouteHandler(std::move(req.uri), req.params);
        reply = std::move(text);
        err = std::move(rerr);
      }
    }
  } catch (...) {
    log::Error("panic", {{"err", roundtrip::FaultText(std::current_exception())},
                         {"stack", roundtrip::StackText()}});
  }
  const std::int64_t cost = SinceMs(start);
  prometheus::ObserveRequestDurationHistogram("loginbyother", cost);
  if (err)
    log::Error("other login failed", {{"rid", guid.Int()},
                                      {"guid", guid.String()},
                                      {"err", err},
                                      {"devicecode", udid},
                                      {"cost", cost}});
  log::Info("other login response", {{"rid", guid.Int()},
                                     {"guid", guid.String()},
                                     {"result", WithoutLoginData(reply)},
                                     {"cost", cost}});
  pactline::Message out = NewLoginByOtherReply(key, reply);
  if (auto serr = co_await s->Send(std::move(out)))
    log::Error("other login response failed", {{"rid", guid.Int()}, {"guid", guid.String()}, {"err", serr}});
}

void Register() {
  pactline::RegHandler(consts::MsgIDLoginWebPost, pactline::SideClient, LoginByOther);
  RegisterReply();
}

void SetFrontStepsForTest(FrontSteps steps) {
  std::lock_guard lk(StepsMu());
  StepsSlot() = std::move(steps);
}

}  // namespace brisend::other
