// The fake upstream server itself: hooks, heartbeats, registrations, pushes.
#include "testkit/platform/platform.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace testkit {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

// A blocking client speaking the message protocol.
class Client {
 public:
  explicit Client(uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void Send(const pactline::Message& m) { asio::write(sock_, asio::buffer(*m.Encode())); }
  pactline::Message Read() {
    for (;;) {
      auto r = pactline::Decode(st_, in_);
      EXPECT_FALSE(r.err);
      if (r.consumed) in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(r.consumed));
      if (r.msg) return *r.msg;
      if (r.consumed) continue;
      uint8_t buf[1024];
      size_t n = sock_.read_some(asio::buffer(buf));
      in_.insert(in_.end(), buf, buf + n);
    }
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  pactline::DecodeState st_;
  Bytes in_;
};

TEST(FakeUpstream, HooksHeartbeatsAndRegistrations) {
  FakeUpstream f;
  f.SetHook(21773, [](const pactline::Message& req) {
    return std::vector<pactline::Message>{ReplyTo(req, 21742, Bytes{1, 2, 3})};
  });
  f.SetAnswerHeartbeats(true);
  Client c(f.Port());
  ASSERT_TRUE(f.WaitConnected());

  pactline::Message req(21773);
  pactline::MsgBaseRoute r;
  r.GUID.bytes.fill(7);
  r.FromServer = 10;
  r.ToServer = 20;
  r.ServerType = 3;
  req.SetRoute(r);
  req.SetBody(Bytes{9});
  c.Send(req);
  auto rep = c.Read();
  EXPECT_EQ(rep.GetMessageID(), 21742);
  ASSERT_TRUE(rep.GetRoute());
  EXPECT_EQ(rep.GetRoute()->FromServer, 20);
  EXPECT_EQ(rep.GetRoute()->ToServer, 10);
  EXPECT_EQ(rep.GetRoute()->GUID, r.GUID);
  EXPECT_EQ(rep.GetBody(), (Bytes{1, 2, 3}));
  EXPECT_EQ(f.WaitMessage(21773)->GetBody(), Bytes{9});

  pactline::Message beat(pactline::MsgIDKeepAlive);
  beat.SetBody(pactline::NewMsgHeart(1).ToBytes());
  c.Send(beat);
  EXPECT_EQ(c.Read().GetMessageID(), pactline::MsgIDKeepAlive);

  pactline::Message reg(0x7000);
  reg.SetBody(Bytes(100, 0));
  c.Send(reg);
  auto ans = c.Read();
  EXPECT_EQ(ans.GetMessageID(), 0x7001);
  EXPECT_EQ(ans.GetBody(), ParentReply(0));
  EXPECT_EQ(f.WaitRegistration()->problem, "registration of 100 bytes");

  ASSERT_TRUE(f.PushCommand(4, u"lua ip=1", 1));
  auto cmd = c.Read();
  EXPECT_EQ(cmd.GetMessageID(), 0x5002);
  EXPECT_EQ(cmd.GetBody(), CommandBody(4, u"lua ip=1", 1));
  f.CloseConnection();
  EXPECT_TRUE(f.WaitDisconnected());
  EXPECT_EQ(f.Count(21773), 1u);
}

TEST(FakeUpstream, RegistrationShape) {
  Bytes b(159, 0);
  b[136] = 4;
  b[154] = 1;
  b[155] = 0x00;
  b[156] = 0x28;
  b[16] = 'a';
  EXPECT_EQ(ParseRegistration(b).problem, "");
  EXPECT_EQ(ParseRegistration(b).name, u"a");
  b[136] = 5;
  EXPECT_EQ(ParseRegistration(b).problem, "type 5");
}

}  // namespace
}  // namespace testkit
