// Profile sync over real sockets: the nickname and sex rules with a loaded word dictionary,
// the checked avatar fetch against the avatar host fake, and the whole Update with the
// object-store fake (HTTPS, signature checked) and the fake parent that records 21756.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "api/other/avatar_fetch.h"
#include "api/other/profile.h"
#include "api/roundtrip/roundtrip.h"
#include "configs/configs.h"
#include "internal/pkg/httpclient/engine.h"
#include "internal/pkg/oss/oss.h"
#include "libs/badwords/badwords.h"
#include "libs/pactline/stream.h"
#include "libs/utils/digest.h"
#include "testkit/avatar/avatar_server.h"
#include "testkit/avatar/object_store.h"
#include "testkit/httpstub/httpstub.h"
#include "testkit/platform/platform.h"
#include "testkit/platform/profile_update.h"

namespace brisend::other {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::AvatarServer;

constexpr uint32_t kLoginServerID = 0x10007;  // sent as its low 16 bits
constexpr uint32_t kUserServerID = 21;
constexpr uint16_t kMarker = 30999;

asio::io_context& IO() {
  static auto* io = new asio::io_context;  // outlives every socket of the process
  return *io;
}

// The word dictionary of the process, served once by a stub: "badword" and "forbidden".
void LoadDictionary() {
  static bool loaded = [] {
    testkit::HttpStub dict;
    dict.Set("/words.txt", {.status = 200, .body = "badword\nforbidden\n"});
    badwords::Config cfg = badwords::DefaultConfig(2);
    cfg.SetDictURL(dict.URL("/words.txt"));
    cfg.CheckInterval = 0;
    return !badwords::Init(std::move(cfg));
  }();
  ASSERT_TRUE(loaded);
}

template <class T>
T RunOn(asio::awaitable<T> a) {
  return asio::co_spawn(IO(), std::move(a), asio::use_future).get();
}

class ProfileFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadDictionary();
    httpclient::SetCAFile(testkit::TestCA::File());
    configs::EnvOpt opt;
    opt.Brand = configs::EntityBrand{};
    opt.Brand->ID = 1;
    opt.Brand->Pfx = "wx";
    opt.AliOss = configs::EntityAliOss{store_.GetAccount().bucket, store_.GetAccount().accessKey,
                                       store_.GetAccount().secret, store_.Domain(), "doc"};
    opt.AvatarAllowHosts = {"127.0.0.1"};
    configs::SetEnvOpt(opt);
    oss::Init(store_.GetAccount().accessKey, store_.GetAccount().secret, store_.Domain(),
              store_.GetAccount().bucket);

    thread_ = std::thread([] { IO().run(); });
    asio::ip::tcp::socket s(IO());
    s.connect({asio::ip::make_address("127.0.0.1"), parent_.Port()});
    parentSocket_ = pactline::NewSocket(pactline::NewTcpStream(std::move(s)), IO().get_executor());
    parentSocket_->SetSide(pactline::SideUpstream);
    parentSocket_->Start();
    ASSERT_TRUE(parent_.WaitConnected());
    up_.parent = [this] { return parentSocket_; };
    up_.loginServerID = [] { return kLoginServerID; };
    up_.userServer = [this]() -> std::optional<std::pair<uint32_t, uint32_t>> { return user_; };

    node_ = std::make_shared<server::NodeContext>();
    node_->GUID.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    params_.NodeContext = node_;
  }
  void TearDown() override {
    if (parentSocket_) parentSocket_->Close();
    work_.reset();
    IO().stop();
    thread_.join();
    IO().restart();
  }

  Profile Update(uint32_t userID, std::string nick, int64_t sex, int32_t avatarID,
                 std::string avatar, std::string avatarHD) {
    return RunOn(UpdateVia(up_, params_, result_, userID, std::move(nick), sex, avatarID,
                           std::move(avatar), std::move(avatarHD)));
  }
  // The profile updates that reached the parent: a marker sent behind them on the same link
  // arrives after every one of them.
  std::vector<testkit::ProfileUpdate> Sent() {
    pactline::Message marker(kMarker);
    auto* sock = parentSocket_.get();
    auto send = [sock, &marker]() -> asio::awaitable<::utils::Error> {
      co_return co_await sock->Send(std::move(marker));
    };
    EXPECT_FALSE(RunOn(send()));
    EXPECT_TRUE(parent_.WaitMessage(kMarker, markers_++));
    return testkit::ProfileUpdates(parent_);
  }
  std::string Rehosted(uint32_t userID, const std::string& channelURL) const {
    return "https://" + store_.Domain() + "/" + AvatarObjectKey("doc", userID, channelURL);
  }

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      IO().get_executor()};
  std::thread thread_;
  testkit::FakeUpstream parent_;
  testkit::FakeObjectStore store_;
  AvatarServer avatars_;
  pactline::SocketPtr parentSocket_;
  std::optional<std::pair<uint32_t, uint32_t>> user_ = std::pair{kUserServerID, 3u};
  roundtrip::Upstream up_;
  server::NodeContextPtr node_;
  thirdparty::Params params_;
  thirdparty::Result result_;
  size_t markers_ = 0;
};

TEST_F(ProfileFlow, NicknameAndSexRules) {
  std::string mask = ::utils::Md5Sum("oid-1").substr(0, 12);
  for (char& c : mask) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  using Raw = std::vector<std::pair<const char*, const char*>>;
  const Raw code = {{"code", "c"}};
  const Raw from2 = {{"wechat_login_from", "2"}};
  const Raw from1 = {{"wechat_login_from", "1"}};
  const Raw codeFrom2 = {{"code", "c"}, {"wechat_login_from", "2"}};
  struct Case {
    const char* name;
    const char* type;
    Raw raw;
    std::string channelNick;
    int64_t channelSex;
    std::string storedNick;
    int64_t storedSex;
    std::string nick;  // returned
    int64_t sex;       // returned
    bool changed;
    std::string resultNick;  // the Result's nickname and sex afterwards
    int64_t resultSex;
  };
  // clang-format off
  const Case cases[] = {
    // name                                     type     raw        channel nick/sex        stored nick/sex   returned nick/sex/changed          Result nick/sex
    {"other: stored kept, channel sex cleaned",  "qq",    {},        "chan", 2,              "stored", 1,      "stored", 1, false,                "chan", 0},
    {"other: stored cleaned by the dictionary",  "qq",    {},        "chan", 1,              "a badword", 0,   "a *******", 0, true,              "chan", 1},
    {"other: empty stored takes the channel's",  "qq",    {},        "chan forbidden", 1,    "", 0,            "chan *********", 0, true,         "chan *********", 1},
    {"other: both empty",                        "qq",    {},        "", 1,                  "", 0,            "", 0, false,                      "", 1},
    {"other: phone number masked",               "qq",    {},        "tel 13812345678", 1,   "", 1,            "tel " + mask, 1, true,            "tel " + mask, 1},
    {"other: \"0\" is not masked",               "qq",    {},        "0", 1,                 "", 1,            "0", 1, true,                      "0", 1},
    {"other: channel sex -1 keeps stored sex",   "qq",    {},        "", -1,                 "s", 0,           "s", 0, false,                     "", 0},
    {"ysdk: channel nickname differs",           "ysdk",  {},        "new", 1,               "old", 1,         "new", 1, true,                    "new", 1},
    {"ysdk: same nickname, sex changed",         "ysdk",  {},        "old", 0,               "old", 1,         "old", 0, true,                    "old", 0},
    {"ysdk: same nickname and sex",              "ysdk",  {},        "old", 5,               "old", 1,         "old", 1, false,                   "old", 1},
    {"ysdk: empty channel nickname, stored sex", "ysdk",  {},        "", 0,                  "old", 1,         "old", 1, false,                   "", 0},
    {"miweb: sex from the channel",              "miweb", {},        "chan", 0,              "old", 1,         "old", 0, true,                    "chan", 0},
    {"miweb: same sex",                          "miweb", {},        "chan", 1,              "old", 1,         "old", 1, false,                   "chan", 1},
    {"wechat: from 2, no code, both empty",      "wechat", from2,    "", 0,                  "", 1,            "wx120005", 1, true,               "wx120005", 0},
    {"wechat: from 1, no code, both empty",      "wechat", from1,    "", 0,                  "", 1,            "", 1, false,                      "", 0},
    {"wechat: no code keeps nickname and sex",   "wechat", {},       "chan", 0,              "old", 1,         "old", 1, false,                   "chan", 0},
    {"wechat: code with a new nickname",         "wechat", code,     "chan", 0,              "old", 1,         "chan", 0, true,                   "chan", 0},
    {"wechat: code, same nickname, new sex",     "wechat", code,     "old", 0,               "old", 1,         "old", 0, true,                    "old", 0},
    {"wechat: code, same nickname and sex",      "wechat", code,     "old", 1,               "old", 1,         "old", 1, false,                   "old", 1},
    {"wechat: code, from 2, both empty",         "wechat", codeFrom2, "", 1,                 "", 1,            "wx120005", 1, true,               "wx120005", 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    thirdparty::Params p;
    p.Set("type", c.type);
    for (const auto& [k, v] : c.raw) p.Set(k, v);
    thirdparty::Result r;
    r.OpenID = "oid-1";
    r.NickName = c.channelNick;
    r.Sex = c.channelSex;
    NicknameCheck got = checkSexAndNickname(p, r, 120005, c.storedNick, c.storedSex);
    EXPECT_EQ(got.nickname, c.nick) << c.name;
    EXPECT_EQ(got.sex, c.sex) << c.name;
    EXPECT_EQ(got.changed, c.changed) << c.name;
    EXPECT_EQ(r.NickName, c.resultNick) << c.name;
    EXPECT_EQ(r.Sex, c.resultSex) << c.name;
  }
}

TEST_F(ProfileFlow, FetchRefusesWhatIsNotAPublicImage) {
  std::string port = std::to_string(avatars_.Stub().Port());
  struct Case {
    std::string url;
    std::vector<std::string> allow;
    std::string errHas;  // empty: the fetch succeeds
  } cases[] = {
      {avatars_.URL(AvatarServer::kImage), {"127.0.0.1"}, ""},
      {avatars_.URL(AvatarServer::kPNG), {"127.0.0.1"}, ""},
      {avatars_.URL(AvatarServer::kToImage), {"127.0.0.1"}, ""},
      // Loopback is refused unless the host is listed, also through a name.
      {avatars_.URL(AvatarServer::kImage), {}, "peer address not allowed"},
      {"http://localhost:" + port + AvatarServer::kImage,
       {"127.0.0.1"},
       "peer address not allowed"},
      {"http://[::1]:" + port + AvatarServer::kImage, {"127.0.0.1"}, "peer address not allowed"},
      {"http://0x7f000001:" + port + AvatarServer::kImage, {}, "peer address not allowed"},
      {"http://169.254.169.254/latest/meta-data/", {"127.0.0.1"}, "peer address not allowed"},
      // Every redirect is checked again.
      {avatars_.URL(AvatarServer::kToLoopback), {"127.0.0.1"}, "peer address not allowed"},
      {avatars_.URL(AvatarServer::kToMetadata), {"127.0.0.1"}, "peer address not allowed"},
      {avatars_.URL(AvatarServer::kLoop), {"127.0.0.1"}, "stopped after 5 redirects"},
      {"ftp://127.0.0.1:" + port + "/a.jpg", {"127.0.0.1"}, "unsupported protocol scheme"},
      {"file:///etc/passwd", {"127.0.0.1"}, "unsupported protocol scheme"},
      {avatars_.URL(AvatarServer::kMissing), {"127.0.0.1"}, "404 Not Found"},
      {avatars_.URL(AvatarServer::kNotImage), {"127.0.0.1"}, "not an image"},
      {avatars_.URL(AvatarServer::kOversized), {"127.0.0.1"}, "response body too large"},
  };
  for (const auto& c : cases) {
    AvatarFetchOptions o;
    o.allowHosts = c.allow;
    auto got = RunOn(FetchAvatar(c.url, o));
    if (c.errHas.empty()) {
      EXPECT_TRUE(got) << c.url << ": " << (got ? "" : got.error().Text());
      if (got) {
        EXPECT_TRUE(LooksLikeImage(*got)) << c.url;
      }
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_NE(got.error().Text().find(c.errHas), std::string::npos)
          << c.url << ": " << got.error().Text();
    }
  }
  // The refused hops never reached the avatar host; the redirect targets on loopback neither.
  EXPECT_EQ(avatars_.Hits(AvatarServer::kImage), 2u);  // direct, and behind kToImage
}

TEST_F(ProfileFlow, FetchKeepsOneDeadlineAndShowsNoQuery) {
  AvatarFetchOptions o;
  o.allowHosts = {"127.0.0.1"};
  auto start = std::chrono::steady_clock::now();
  auto got =
      RunOn(FetchAvatar(avatars_.URL(std::string(AvatarServer::kSlow) + "?token=s3cret"), o));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("context deadline exceeded"), std::string::npos)
      << got.error().Text();
  EXPECT_EQ(got.error().Text().find("s3cret"), std::string::npos) << got.error().Text();
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 5500ms);
}

TEST_F(ProfileFlow, NewAvatarIsRehostedAndTheUserServerTold) {
  uint32_t uid = 120005;
  std::string channel = avatars_.URL(AvatarServer::kImage);
  params_.Set("type", "qq");
  result_.AvatarURL = channel;
  result_.NickName = "chan";
  Profile got = Update(uid, "", 1, 0, "http://old/a", "http://old/hd");

  ASSERT_TRUE(store_.WaitObjects(1));
  auto objects = store_.Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].key, "img/doc/5/" + ::utils::Md5Sum(channel) + ".jpg");
  EXPECT_EQ(objects[0].body, AvatarServer::JPEG());
  EXPECT_EQ(objects[0].contentType, "image/jpeg");
  EXPECT_EQ(store_.Refused(), 0u);

  std::string rehosted = Rehosted(uid, channel);
  EXPECT_EQ(got.NickName, "chan");
  EXPECT_EQ(got.Sex, 1);
  EXPECT_EQ(got.AvatarURL, rehosted);
  EXPECT_EQ(got.AvatarURLHD, avatars_.URL("/avatar/0"));

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].problem, "");
  EXPECT_EQ(sent[0].userID, uid);
  EXPECT_EQ(sent[0].avatarID, -2);
  EXPECT_EQ(sent[0].flag, 7);
  EXPECT_EQ(sent[0].sex, 1);
  EXPECT_EQ(sent[0].nickname, u"chan");
  EXPECT_EQ(sent[0].avatarURL, rehosted);
  EXPECT_EQ(sent[0].avatarURLHD, avatars_.URL("/avatar/0"));
  auto msg = parent_.WaitMessage(testkit::kProfileUpdate);
  ASSERT_TRUE(msg && msg->GetRoute());
  EXPECT_EQ(msg->GetRoute()->GUID, pactline::UUID{});
  EXPECT_EQ(msg->GetRoute()->FromServer, 0x0007);
  EXPECT_EQ(msg->GetRoute()->ToServer, kUserServerID);
  EXPECT_EQ(msg->GetRoute()->ServerType, 3);
}

TEST_F(ProfileFlow, FailedCopyFallsBackToTheChannelsHDAddress) {
  std::string port = std::to_string(avatars_.Stub().Port());
  std::vector<std::string> refused = {
      avatars_.URL(AvatarServer::kMissing),
      avatars_.URL(AvatarServer::kOversized),
      avatars_.URL(AvatarServer::kNotImage),
      avatars_.URL(AvatarServer::kToLoopback),
      avatars_.URL(AvatarServer::kToMetadata),
      "http://localhost:" + port + AvatarServer::kImage,
      "http://169.254.169.254/latest/meta-data/132",
      avatars_.URL(AvatarServer::kSlow),  // the 4-second deadline
  };
  params_.Set("type", "qq");
  for (size_t i = 0; i < refused.size(); ++i) {
    result_.AvatarURL = refused[i];
    Profile got = Update(7, "same", 0, 3, "http://stored/a.jpg", "http://stored/hd.jpg");
    // The update went out with the stored avatar and the channel's HD address.
    EXPECT_EQ(got.AvatarURL, "http://stored/a.jpg") << refused[i];
    EXPECT_EQ(got.AvatarURLHD, avatarToHD(refused[i])) << refused[i];
    auto sent = Sent();
    ASSERT_EQ(sent.size(), i + 1) << refused[i];
    EXPECT_EQ(sent[i].flag, 6) << refused[i];
    EXPECT_EQ(sent[i].avatarID, -2) << refused[i];
    EXPECT_EQ(sent[i].avatarURL, "http://stored/a.jpg") << refused[i];
    EXPECT_EQ(sent[i].avatarURLHD, avatarToHD(refused[i])) << refused[i];
    EXPECT_EQ(sent[i].nickname, u"") << refused[i];
  }
  EXPECT_TRUE(store_.Objects().empty());
}

TEST_F(ProfileFlow, StoreRefusalFallsBackToo) {
  store_.FailWith(403);
  params_.Set("type", "qq");
  result_.AvatarURL = avatars_.URL(AvatarServer::kImage);
  Profile got = Update(7, "same", 0, 0, "http://stored/a.jpg", "");
  EXPECT_EQ(got.AvatarURL, "http://stored/a.jpg");
  EXPECT_EQ(got.AvatarURLHD, avatars_.URL("/avatar/0"));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flag, 6);
  EXPECT_TRUE(store_.Objects().empty());
}

TEST_F(ProfileFlow, RehostedAvatarCostsNoCall) {
  params_.Set("type", "qq");
  std::string channel = avatars_.URL(AvatarServer::kImage);
  result_.AvatarURL = channel;
  std::string rehosted = Rehosted(42, channel);
  // Avatar ID -2 and the re-hosted address stored: nothing to do, nothing sent.
  Profile got = Update(42, "same", 1, -2, rehosted, "http://hd/0");
  EXPECT_EQ(got.AvatarURL, rehosted);
  EXPECT_EQ(got.AvatarURLHD, "http://hd/0");
  EXPECT_TRUE(Sent().empty());
  // Avatar ID -1: the channel's address goes out, still without a download.
  got = Update(42, "same", 1, -1, rehosted, "http://hd/0");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flag, 6);
  EXPECT_EQ(sent[0].avatarURL, channel);
  EXPECT_EQ(sent[0].avatarURLHD, avatars_.URL("/avatar/0"));
  EXPECT_EQ(got.AvatarURL, channel);
  EXPECT_EQ(avatars_.Hits(AvatarServer::kImage), 0u);
  EXPECT_TRUE(store_.Objects().empty());
}

TEST_F(ProfileFlow, MadeWechatNicknameGoesOutAlone) {
  params_.Set("type", "wechat");
  params_.Set("wechat_login_from", "2");
  Profile got = Update(120005, "", 1, 9, "http://stored/a.jpg", "http://stored/hd");
  EXPECT_EQ(got.NickName, "wx120005");
  EXPECT_EQ(got.AvatarURL, "http://stored/a.jpg");
  EXPECT_EQ(got.AvatarURLHD, "http://stored/hd");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].problem, "");
  EXPECT_EQ(sent[0].flag, 1);
  EXPECT_EQ(sent[0].avatarID, 9);
  EXPECT_EQ(sent[0].nickname, u"wx120005");
  EXPECT_EQ(sent[0].avatarURL, "http://stored/a.jpg");
  EXPECT_EQ(sent[0].avatarURLHD, "");
}

TEST_F(ProfileFlow, NothingSentWithoutUserServerOrWhenTooLarge) {
  params_.Set("type", "qq");
  result_.AvatarURL = "http://169.254.169.254/1";  // a failed check: an update is due
  user_.reset();
  Profile got = Update(7, "n", 1, 0, "http://stored/a.jpg", "http://stored/hd");
  EXPECT_EQ(got.AvatarURL, "http://stored/a.jpg");
  EXPECT_EQ(got.AvatarURLHD, "http://stored/hd");
  EXPECT_TRUE(Sent().empty());

  // A channel address too long for the 16-bit length: refused, not wrapped.
  user_ = std::pair{kUserServerID, 3u};
  result_.AvatarURL = "http://169.254.169.254/" + std::string(70000, 'a') + "/1";
  got = Update(7, "n", 1, 0, "http://stored/a.jpg", "http://stored/hd");
  EXPECT_EQ(got.AvatarURL, "http://stored/a.jpg");
  EXPECT_EQ(got.AvatarURLHD, "http://stored/hd");
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace brisend::other
