// User-name login (message 17) through the built brisend, against the local platform whose
// parent plays the user server for 21771; the wrong-password counter lives in its redis.
#include <gtest/gtest.h>

#include "testkit/platform/username/username_answers.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

#define DUMP(run) "stdout:\n" << (run).proc->Output() << "\nstderr:\n" << (run).proc->Error()

pactline::Message UserNameLogin(const std::array<uint8_t, 16>& connGuid, const std::u16string& pwd,
                                const std::u16string& name) {
  return testkit::UserNameLoginMsg(connGuid, pwd, name);
}

TEST(E2EUserName, LoginRefusalsAndTheWrongPasswordLock) {
  e2e::Instance run;
  testkit::UserAccounts accounts;
  accounts.Add({.name = u"alice", .password = "123456", .userID = 1001, .hallID = 0});
  accounts.Add({.name = u"bob", .password = "right-pw", .userID = 1002, .hallID = 0});
  run.platform->Parent().SetHook(21771, accounts.Hook());
  ASSERT_TRUE(run.Start()) << DUMP(run);

  auto dial = run.DialTCP();
  ASSERT_TRUE(dial) << dial.error().Text();
  auto& c = *dial;
  ASSERT_FALSE(c->Send(testkit::HandshakeMsg({.appID = 1002, .channelID = 200})));
  auto hs = c->WaitFor(1);
  ASSERT_TRUE(hs);
  auto reply = testkit::ParseHandshakeReply(*hs);
  ASSERT_TRUE(reply && reply->result == 0);
  const auto guid = reply->guid;

  // Success: message 3 with the user server's GUID, the user ID and the hall address.
  ASSERT_FALSE(c->Send(UserNameLogin(guid, u"123456", u"alice")));
  auto m = c->WaitFor(3);
  ASSERT_TRUE(m) << DUMP(run);
  const Bytes& b = m->GetBody();
  ASSERT_GE(b.size(), 16u + 4 + 4 + 2 + 10 + 1 + 1);  // address, count, login data
  const auto loginGuid = accounts.LoginGUID(0);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), Bytes(loginGuid.begin(), loginGuid.end()));
  EXPECT_EQ(pactline::GetUint32(b, 16), 1001u);
  EXPECT_EQ(pactline::GetUint32(b, 20), 0x7F000001u);
  EXPECT_EQ(b[24] | b[25] << 8, testkit::DevPlatform::kHallPort);
  EXPECT_EQ(std::string(b.begin() + 26, b.begin() + 36), std::string("127.0.0.1\0", 10));
  EXPECT_EQ(b[36], 0);  // no address entries for a TCP client
  auto req = accounts.Requests().at(0);
  EXPECT_EQ(req.password, testkit::UsernameDigest("123456"));
  EXPECT_EQ(req.appID, 1002u);
  EXPECT_EQ(req.channelID, 200u);
  EXPECT_EQ(req.clientType, 16388 & 0x0FFF);

  // A short password never reaches the user server.
  ASSERT_FALSE(c->Send(UserNameLogin(guid, u"12345", u"alice")));
  m = c->WaitFor(4);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetBody(), (Bytes{2, 0, 0, 0, 0}));

  // Six wrong passwords are answered by the user server, the seventh attempt is refused here.
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(c->Send(UserNameLogin(guid, u"wrong-pw", u"bob")));
    m = c->WaitFor(4);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetBody(), (Bytes{2, 0, 0, 0, 0}));
  }
  ASSERT_FALSE(c->Send(UserNameLogin(guid, u"right-pw", u"bob")));
  m = c->WaitFor(4);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetBody(), (Bytes{7, 0, 0, 0, 0}));
  EXPECT_EQ(run.platform->Parent().Count(21771), 7u);

  for (const std::string& s : {run.proc->Output(), run.proc->Error()}) {
    EXPECT_EQ(s.find("123456"), std::string::npos);
    EXPECT_EQ(s.find("wrong-pw"), std::string::npos);
    EXPECT_EQ(s.find("right-pw"), std::string::npos);
  }
}

}  // namespace
