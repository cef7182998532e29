// Session-record pool and reply-channel registry; the size of what an idle connection holds.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "internal/server/node_context.h"
#include "internal/websocket/conn.h"

namespace srv = brisend::server;

namespace {
pactline::UUID Guid(std::uint8_t b) {
  pactline::UUID u;
  u.bytes.fill(b);
  return u;
}
}  // namespace

TEST(NodeContext, DeviceCodeAndResetRules) {
  std::vector<std::uint8_t> dev50(50, 0xAB);
  auto nc = srv::NewNodeContext(Guid(1), 7, 8, 9, 10, "h.example", dev50, true, 0x0A000001);
  EXPECT_EQ(nc->DeviceCode, (std::array<std::uint8_t, 42>{
                                0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                                0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                                0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                                0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}));
  boost::asio::io_context io;
  auto done = std::make_shared<asiox::Event>(io.get_executor());
  nc->Done = done;
  srv::NodeContext* raw = nc.get();
  srv::PutNodeContext(nc);
  EXPECT_EQ(nc, nullptr);
  PutNodeContext(nc);  // null: nothing

  // The same record may come back: GUID, Host, IsWebsocket, Done kept, the rest zero.
  auto again = srv::GetNodeContext();
  if (again.get() == raw) {
    EXPECT_EQ(again->GUID, Guid(1));
    EXPECT_EQ(again->Host, "h.example");
    EXPECT_TRUE(again->IsWebsocket);
    EXPECT_EQ(again->Done, done);
    EXPECT_EQ(again->Version, 0u);
    EXPECT_EQ(again->AppID, 0u);
    EXPECT_EQ(again->IP, 0u);
  }
  srv::PutNodeContext(again);

  // A 10-byte code on a pooled record: bytes 10..41 are zero.
  std::vector<std::uint8_t> dev10(10, 0x11);
  auto nc2 = srv::NewNodeContext(Guid(2), 1, 2, 3, 4, "", dev10, false, 0, nullptr);
  for (std::size_t i = 0; i < 42; ++i) EXPECT_EQ(nc2->DeviceCode[i], i < 10 ? 0x11 : 0) << i;
  EXPECT_EQ(nc2->Done, nullptr);  // an absent stop signal passed explicitly
}

TEST(NodeContext, RecordInUseIsNeverHandedOut) {
  // A handler still holds the record after the connection gave it back.
  auto nc = srv::NewNodeContext(Guid(3), 1, 1, 1, 1, "x", {}, false, 1);
  auto handler_copy = nc;
  srv::PutNodeContext(nc);
  std::vector<srv::NodeContextPtr> others;
  for (int i = 0; i < 64; ++i) {
    others.push_back(srv::GetNodeContext());
    EXPECT_NE(others.back().get(), handler_copy.get());
  }
  EXPECT_EQ(handler_copy->AppID, 1u);  // untouched while in use
  srv::NodeContext* raw = handler_copy.get();
  handler_copy.reset();  // last user lets go: freed, or back in the pool cleared
  auto back = srv::GetNodeContext();
  if (back.get() == raw) {
    EXPECT_EQ(back->AppID, 0u);
  }
}

TEST(ReplyChannel, SlotsPerGuidAndId) {
  boost::asio::io_context io;
  auto g = Guid(0x40), other = Guid(0x41);
  auto q1 = srv::NewReplyChannel(g, 21742, io.get_executor());
  auto q1b = srv::NewReplyChannel(g, 21742, io.get_executor());
  EXPECT_EQ(q1, q1b);
  auto q2 = srv::NewReplyChannel(g, 20489, io.get_executor());
  EXPECT_NE(q1, q2);
  auto s1 = srv::GetReplyChannel(g, 21742);
  auto s2 = srv::GetReplyChannel(g, 20489);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->ReplyChan, q1);
  EXPECT_EQ(s2->ReplyChan, q2);
  EXPECT_EQ(s1->MessageIDStr(), "21742");
  EXPECT_FALSE(srv::GetReplyChannel(g, 1));
  EXPECT_FALSE(srv::GetReplyChannel(other, 21742));

  // After removal the registry knows nothing, but a copy still delivers.
  srv::DelReplyChannel(g);
  EXPECT_FALSE(srv::GetReplyChannel(g, 21742));
  EXPECT_TRUE(s1->ReplyChan->try_send(boost::system::error_code{}, pactline::Message(21742)));
  // A second reply before the first is taken is refused.
  EXPECT_FALSE(s1->ReplyChan->try_send(boost::system::error_code{}, pactline::Message(21742)));
}

TEST(ReplyChannel, LateReplyIsNotTakenByTheNextRequest) {
  boost::asio::io_context io;
  auto g = Guid(0x50);
  auto q = srv::NewReplyChannel(g, 21742, io.get_executor());
  auto first = srv::GetReplyChannel(g, 21742);
  ASSERT_TRUE(first);
  // The waiter gave up; its reply arrives afterwards and fills the slot.
  EXPECT_TRUE(first->ReplyChan->try_send(boost::system::error_code{}, pactline::Message(21742)));
  // The next request registers again before sending: the slot is empty and renewed.
  auto q2 = srv::NewReplyChannel(g, 21742, io.get_executor());
  EXPECT_EQ(q2, q);
  EXPECT_FALSE(q2->try_receive([](boost::system::error_code, pactline::Message) {}));
  auto second = srv::GetReplyChannel(g, 21742);
  ASSERT_TRUE(second);
  EXPECT_GE(second->Created, first->Created);
  srv::DelReplyChannel(g);
}

// An idle handshaken connection holds one Socket, one session record and one stop signal,
// and over WebSocket one Conn as the Socket's stream (the TCP stream is pinned where it is
// defined). Each is a heap block: 16 bytes more on one of them is one malloc size class more
// per connection, so a member added without care shows here first.
TEST(IdleConnection, PerConnectionObjectsStaySmall) {
  EXPECT_LE(sizeof(pactline::Socket), 376u);
  EXPECT_LE(sizeof(pactline::DecodeState), 48u);
  EXPECT_LE(sizeof(brisend::websocket::Conn), 376u);
  EXPECT_LE(sizeof(brisend::websocket::Decoder), 96u);
  EXPECT_LE(sizeof(srv::NodeContext), 136u);
  EXPECT_LE(sizeof(asiox::Event), 16u);
}
