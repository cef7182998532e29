// Profile sync in the built brisend: a channel login of a new account whose avatar is
// fetched from the avatar host fake, re-hosted in the object-store fake (HTTPS, signature
// checked) and announced to the user server with 21756, which the fake parent records.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "libs/utils/digest.h"
#include "testkit/platform/channel/channel_answers.h"
#include "testkit/platform/profile_update.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using testkit::AvatarServer;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

// The first URI segment of a channel login keyed by the parameter "type".
constexpr const char* kTypeKeyedWord = "tpboi85cw";
constexpr uint32_t kUserID = 120005;

TEST(E2EProfile, NewAccountsAvatarIsRehostedAndTheUserServerTold) {
  e2e::Instance run;
  auto& parent = run.platform->Parent();
  // The user server does not know the account at first; after the registration it does,
  // with no nickname and no avatar of its own yet.
  std::atomic<int> logins{0};
  parent.SetHook(testkit::kChannelLoginRequest, [&logins](const pactline::Message& req) {
    testkit::LoginByOtherReply r;
    if (logins++ == 0) {
      r.result = 1;
    } else {
      r.userID = kUserID;
      r.nickname.clear();
      r.avatarID = 0;
      r.avatar.clear();
      r.avatarHD.clear();
    }
    return std::vector<pactline::Message>{
        testkit::ReplyTo(req, testkit::kChannelLoginReply, r.Encode())};
  });
  ASSERT_TRUE(run.Start()) << DUMP(run);

  auto c = run.DialTCP();
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Send(testkit::HandshakeMsg()));
  ASSERT_TRUE((*c)->WaitFor(1).ok());
  const std::string avatar = run.platform->Avatars().URL(AvatarServer::kImage);
  ASSERT_FALSE((*c)->Send(
      testkit::ChannelLoginMsg(9, std::string(kTypeKeyedWord) + "/login",
                               "type=vivoh5&openid=o-e2e&nickname=e2e-nick&avatar=" + avatar)));
  auto reply = (*c)->WaitFor(23, 20s);
  ASSERT_TRUE(reply.ok()) << DUMP(run);
  auto text = testkit::ParseChannelLoginReply(*reply);
  ASSERT_TRUE(text);

  // The avatar in the object store, under the user's folder.
  auto& store = run.platform->ObjectStore();
  ASSERT_TRUE(store.WaitObjects(1, 20s)) << text->text << DUMP(run);
  auto objects = store.Objects();
  const std::string key = "img/dev/5/" + ::utils::Md5Sum(avatar) + ".jpg";
  EXPECT_EQ(objects[0].key, key);
  EXPECT_EQ(objects[0].body, AvatarServer::JPEG());
  EXPECT_EQ(objects[0].contentType, "image/jpeg");
  EXPECT_EQ(store.Refused(), 0u);
  const std::string rehosted = "https://" + store.Domain() + "/" + key;

  // The user server told, from this login server, with no connection's GUID.
  auto m = parent.WaitMessage(testkit::kProfileUpdate, 0, 20s);
  ASSERT_TRUE(m && m->GetRoute()) << DUMP(run);
  EXPECT_EQ(m->GetRoute()->GUID, pactline::UUID{});
  EXPECT_EQ(m->GetRoute()->FromServer, testkit::DevPlatform::kServerID);
  EXPECT_EQ(m->GetRoute()->ToServer, testkit::DevPlatform::kUserServerID);
  EXPECT_EQ(m->GetRoute()->ServerType, 3);
  auto u = testkit::ParseProfileUpdate(m->GetBody());
  EXPECT_EQ(u.problem, "");
  EXPECT_EQ(u.userID, kUserID);
  EXPECT_EQ(u.flag, 7);  // the channel's nickname for an empty one, and the avatar
  EXPECT_EQ(u.avatarID, -2);
  EXPECT_EQ(u.nickname, u"e2e-nick");
  EXPECT_EQ(u.avatarURL, rehosted);
  EXPECT_EQ(u.avatarURLHD, run.platform->Avatars().URL("/avatar/0"));
  EXPECT_EQ(parent.Count(testkit::kProfileUpdate), 1u);

  EXPECT_NE(text->text.find("status=0,"), std::string::npos) << text->text;
  EXPECT_TRUE(run.proc->WaitOutput("update request")) << DUMP(run);
}

}  // namespace
