// Guest login and role allocation over real TCP connections against the fake parent, with
// records checked as delivered to the Kafka mock cluster.
#include "api/guest/flow_fixture.h"

#include <zlib.h>

#include <map>

#include "api/helper/helper.h"
#include "internal/pkg/circuitbreaker/circuitbreaker.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/rate/rate.h"
#include "testkit/client/client.h"

namespace brisend::guest::flow {
namespace {

using testkit::CoreAnswer;
using testkit::LoginReplyBody;

// Takes its argument by value, so the caller's body stays whole. The tests use it to cut a full
// user server reply to a length at the edge of what the login accepts, such as 81 against 80
// bytes.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// The body of a reply 4: (Result, UserID).
std::pair<int, uint32_t> Failed(const std::optional<pactline::Message>& m) {
  // A missing reply, another message ID or a wrong length gives {-1, 0}. A result read from a byte
  // lies in 0..255, so -1 matches no expected pair and the comparison fails without reading past
  // the body.
  if (!m || m->GetMessageID() != 4 || m->GetBody().size() != 5) return {-1, 0};
  return {m->GetBody()[0], Get32(m->GetBody(), 1)};
}

TEST_F(Flow, GuestLoginOverTcp) {
  Client c(front_->TCPPort());
  auto guid = c.Hello();
  ASSERT_FALSE(guid.IsZero());

  // The three bytes come out in the routed request as the hex digits 0A1BFE, one 16-bit unit per
  // digit from offset 8. That is why the checks below step by two: 0x0A gives '0' at 8 and 'A' at
  // 10.
  auto r = c.Call(9, Guest9({0x0A, 0x1B, 0xFE}, 16388));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->GetMessageID(), 3);
  const Bytes& b = r->GetBody();
  // 16 bytes of GUID, 4 of user ID, 4 of numeric address, 2 of port and 128 of address text: 16 +
  // 4 + 4 + 2 + 128 = 154.
  ASSERT_EQ(b.size(), 154u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], 0xA0 + i);  // the user server's login GUID
  EXPECT_EQ(Get32(b, 16), 1000u);
  EXPECT_EQ(Get32(b, 20), 0x0A000005u);
  EXPECT_EQ(Get16(b, 24), 8001);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[26])), "10.0.0.5");

  // The routed request as the user server got it.
  auto req = parent_.WaitMessage(testkit::kGuestLoginRequest);
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->GetRoute());
  EXPECT_EQ(req->GetRoute()->GUID, guid);
  EXPECT_EQ(req->GetRoute()->FromServer, kLoginServerID);
  EXPECT_EQ(req->GetRoute()->ToServer, kUserServerID);
  EXPECT_EQ(req->GetRoute()->ServerType, 3);
  EXPECT_EQ(req->GetRoute()->Reserved, 0);
  const Bytes& q = req->GetBody();
  ASSERT_EQ(q.size(), 129u);
  EXPECT_EQ(Get16(q, 8), '0');
  EXPECT_EQ(Get16(q, 10), 'A');
  EXPECT_EQ(Get16(q, 12), '1');
  EXPECT_EQ(Get16(q, 14), 'B');
  EXPECT_EQ(Get16(q, 16), 'F');
  EXPECT_EQ(Get16(q, 18), 'E');
  EXPECT_EQ(q[80], 7);                    // version of the handshake
  EXPECT_EQ(Get32(q, 112), 0x7F000001u);  // the peer address
  EXPECT_EQ(Get32(q, 116), 3u);
  EXPECT_EQ(Get32(q, 120), 4u);
  EXPECT_EQ(Get16(q, 124), 1);
  EXPECT_EQ(Get16(q, 126), 16388);
  EXPECT_EQ(q[128], 0);

  EXPECT_EQ(WeightAsked(), std::vector<std::string>{"abc"});
  // The record reaches the Kafka mock independently of the client's reply, so its arrival is
  // polled for and not read once.
  ASSERT_TRUE(Eventually([&] { return Delivered().size() == 1; }));
  const std::string rec = Delivered()[0];
  // rfind with position 0 is a test for a prefix. The record is checked in three pieces because
  // the two times between them differ from run to run.
  EXPECT_EQ(rec.rfind(R"({"userid":1000,"appid":3,"channelid":4,"lastlogintime":")", 0), 0u) << rec;
  EXPECT_NE(rec.find(R"(","devicecode":"abc","actiontime":")"), std::string::npos) << rec;
  EXPECT_NE(
      rec.find(R"(","hallid":12,"hallip":"10.0.0.5","hallport":8001,"version":7,"event":32})"),
      std::string::npos)
      << rec;
  EXPECT_TRUE(Logged("guest login response"));
}

TEST_F(Flow, HandshakeVariants) {
  // Message 0 with exactly 10 bytes: application 1002, channel 200, no device code.
  {
    Client c(front_->TCPPort());
    Bytes v1(10, 0);
    v1[0] = 5;
    // 36 goes in at offset 8, and the same number is given to Guest9 below. It is the value that
    // reaches the user server changed, as 32804.
    Put16(v1, 8, 36);
    auto r = c.Call(0, v1);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->GetBody().size(), 17u);
    EXPECT_EQ(r->GetBody()[0], 0);
    auto g = c.Call(9, Guest9({1}, 36));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->GetMessageID(), 3);
    auto req = parent_.WaitMessage(testkit::kGuestLoginRequest, 0);
    ASSERT_TRUE(req);
    EXPECT_EQ(Get32(req->GetBody(), 116), 1002u);
    EXPECT_EQ(Get32(req->GetBody(), 120), 200u);
    // 36 & 4095 leaves 36, and 36 | 32768 is 32804. The byte at 128 is 1 here, where the login in
    // GuestLoginOverTcp with 16388 left the number unchanged and this byte 0.
    EXPECT_EQ(Get16(req->GetBody(), 126), 32804);  // 36 & 4095 | 32768
    EXPECT_EQ(req->GetBody()[128], 1);
  }
  // Message 0 with 51 bytes keeps an all-zero device code; with 52 the 42 bytes at 10 count.
  for (size_t size : {size_t{51}, size_t{52}}) {
    // The device code occupies bytes 10 to 51, so a body needs 10 + 42 = 52 bytes to hold it. With
    // 51 the code is one byte short and is ignored as a whole, not taken in part.
    Client c(front_->TCPPort());
    Bytes v1(size, 0);
    // Three letters followed by zeros, so the 52-byte case holds a terminated text that reads as
    // "vvv".
    for (size_t i = 10; i < size; ++i) v1[i] = i < 13 ? 'v' : 0;
    ASSERT_EQ(c.Call(0, v1)->GetBody()[0], 0);
    EXPECT_EQ(c.Call(9, Guest9())->GetMessageID(), 3);
  }
  // One entry per accepted login so far, in order: the 10-byte handshake, the 51-byte one and the
  // 52-byte one. The first two have no device code and ask with an empty string.
  EXPECT_EQ(WeightAsked(), (std::vector<std::string>{"", "", "vvv"}));
  // Message 0 with 9 bytes: result 2, all-zero GUID, then the connection is closed.
  {
    Client c(front_->TCPPort());
    auto r = c.Call(0, Bytes(9, 0));
    ASSERT_TRUE(r);
    // One result byte and 16 GUID bytes. The GUID stays zero here, unlike the refusals of message
    // 19 below, which carry a non-zero one.
    Bytes want(17, 0);
    want[0] = 2;
    EXPECT_EQ(r->GetBody(), want);
    EXPECT_FALSE(c.Read());
    EXPECT_TRUE(Logged("check version error: message too short"));
  }
  // Message 19 refused (short, or a domain without its zero): result 2 with the GUID; the
  // connection stays open and a later handshake succeeds.
  {
    Client c(front_->TCPPort());
    // Three letters are appended with no zero after them, which makes the domain unterminated. The
    // same connection is used for all three bad bodies, so the loop also shows that a refusal
    // leaves it open.
    Bytes noZero = Handshake19();
    noZero.insert(noZero.end(), {'a', 'b', 'c'});
    for (const Bytes& bad : {Bytes(17, 1), Bytes(59, 1), noZero}) {
      auto r = c.Call(19, bad);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->GetBody().size(), 17u);
      EXPECT_EQ(r->GetBody()[0], 2);
      EXPECT_NE(Bytes(r->GetBody().begin() + 1, r->GetBody().end()), Bytes(16, 0));
    }
    // No session record yet: the login is refused and nothing reaches the parent.
    EXPECT_EQ(Failed(c.Call(9, Guest9())), std::make_pair(255, 0u));
    EXPECT_TRUE(Logged(std::string(kErrNoSession)));
    // The three requests are those of the accepted logins above. The count must not grow, since a
    // login without a session record is refused before routing.
    EXPECT_EQ(parent_.Count(testkit::kGuestLoginRequest), 3u);
    // The two bytes appended after the domain do not get the handshake refused.
    Bytes withDomain = Handshake19(4, "abc", "abc");
    withDomain.insert(withDomain.end(), {'x', 'y'});
    auto ok = c.Call(19, withDomain);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->GetBody()[0], 0);
    EXPECT_EQ(c.Call(9, Guest9())->GetMessageID(), 3);
  }
}

// Runs one login per table row and checks the reply, the log text, whether a request left for the
// user server, and that the limiter ends where it began. The rows share the limiter, breakers,
// halls and links, so a row that changes one of these must put it back in undo.
TEST_F(Flow, GuestLoginRefusals) {
  // The limiter and the breakers are process-wide, and the server under test runs in this process.
  // The rows can therefore exhaust or trip them directly.
  auto& limiter = rate::Limiters::Default().DefaultLimiter();
  auto& breakers = circuitbreaker::Breakers::Default();
  struct Case {
    const char* name;
    std::function<void()> setup;
    Bytes body;
    std::pair<int, uint32_t> want;
    std::string log;
    bool sent = true;  // a request reaches the user server
    // Empty by default, because a scripted answer serves one request and leaves nothing to
    // restore. The "no hall" row relies on this: it needs the ordinary success again after the
    // scripted replies before it.
    std::function<void()> undo = [] {};
  };
  // Lives outside the table because one lambda fills it and another empties it, both by reference.
  std::vector<int> taken;
  Case cases[] = {
      {"short body", [] {}, Bytes{1, 2, 3}, {255, 0}, "bad message", false},
      {"not decipherable", [] {}, Bytes(8 + 12, 1), {255, 0}, "bad message", false},
      {"locked with user ID",
       [&] {
         // 81 bytes are enough for the locked account's user ID to be read, so 1234 reaches the
         // client.
         core_.Script(21773, {CoreAnswer::Kind::Reply, Cut(LoginReplyBody(5, 0, 1234), 81)});
       },
       Guest9(),
       {5, 1234},
       "code: 5"},
      {"locked, 80 bytes",
       [&] {
         // One byte fewer than the row above: the refusal code 5 still counts, but the user ID is
         // no longer read and the client gets 0.
         core_.Script(21773, {CoreAnswer::Kind::Reply, Cut(LoginReplyBody(5, 0, 1234), 80)});
       },
       Guest9(),
       {5, 0},
       "code: 5"},
      {"refused 3",
       [&] {
         // 73 bytes still pass as a refusal, while the next row's 72 are rejected as a bad message
         // and answered with 255.
         core_.Script(21773, {CoreAnswer::Kind::Reply, Cut(LoginReplyBody(3, 0), 73)});
       },
       Guest9(),
       {3, 0},
       "code: 3"},
      {"short refusal",
       [&] {
         core_.Script(21773, {CoreAnswer::Kind::Reply, Bytes(72, 0)});
       },
       Guest9(),
       {255, 0},
       "bad message"},
      {"success of 96 bytes",
       [&] {
         // A success needs a longer body than a refusal does: 96 bytes are too few, although 73
         // suffice for a refusal.
         core_.Script(21773, {CoreAnswer::Kind::Reply, Cut(LoginReplyBody(0, 7), 96)});
       },
       Guest9(),
       {255, 0},
       "bad message"},
      {"no hall",
       [&] { hall::Default().Init(hall::Options{}); },
       Guest9(),
       {6, 0},
       "hall dispatch: not available hall",
       true,
       [&] { SetHalls({8001}); }},
      {"no user server",
       [&] { links_->SetUserServer(std::nullopt); },
       Guest9(),
       {255, 0},
       "user server is offline",
       false,
       [&] {
         links_->SetUserServer(center::CommonServer{kUserServerID, 3, 0, 0});
       }},
      {"limiter full",
       [&] {
         while (limiter.Increment()) taken.push_back(1);
       },
       Guest9(),
       {11, 0},
       "concurrent lilmited",
       false,
       [&] {
         // Gives back exactly the slots that setup took, so that the rows after this one start
         // from the earlier level.
         for (size_t i = 0; i < taken.size(); ++i) limiter.Decrement();
         taken.clear();
       }},
      {"breaker open",
       [&] {
         // With a minimum of one request and a threshold of 0.5, a single failed entry gives a
         // ratio of 1 / 1 = 1.0 and opens the breaker. The retry time of 600000 ms is ten minutes,
         // so it does not let a trial request through while the row runs.
         circuitbreaker::Rule r;
         r.Resource = "corecb";
         r.Strategy = circuitbreaker::Strategy::ErrorRatio;
         r.RetryTimeoutMs = 600000;
         r.MinRequestAmount = 1;
         r.StatIntervalMs = 600000;
         r.Threshold = 0.5;
         // LoadRules returns an error value, so false means success. A fatal assertion inside a
         // lambda returns from the lambda alone; the test body goes on.
         ASSERT_FALSE(breakers.LoadRules({r}));
         auto e = breakers.Enter("corecb");
         e.RecordError();
       },
       Guest9(),
       {11, 0},
       "circuit breaker is open",
       false,
       [&] { ASSERT_FALSE(breakers.LoadRules({})); }},
  };
  // Counts over all rows, because the parent's count also runs from the start of the test.
  size_t sent = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap_.Text();
    c.setup();
    // Read after setup, since the "limiter full" row has raised the level by then. The refused
    // login must neither keep a slot nor release one it did not take.
    int64_t inUse = limiter.InUse();
    Client cl(front_->TCPPort());
    ASSERT_FALSE(cl.Hello().IsZero());
    EXPECT_EQ(Failed(cl.Call(9, c.body)), c.want);
    EXPECT_TRUE(Logged("guest login failed"));
    EXPECT_TRUE(Logged(c.log));
    if (c.sent) ++sent;
    EXPECT_EQ(parent_.Count(testkit::kGuestLoginRequest), sent);
    EXPECT_EQ(limiter.InUse(), inUse);
    c.undo();
  }
  // No row may leave a login record, not even "no hall", where the user server had already
  // accepted the login.
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(Flow, LateRepliesNeverAnswerTheNextRequest) {
  // Short enough for the time-outs below to pass quickly, and half of the 600 ms delay scripted
  // further down, so that reply is certain to come late.
  guest::SetReplyWait(300ms);
  Client c(front_->TCPPort());
  auto guid = c.Hello();
  // A reply held past the wait: the login times out, then the reply lands in the slot.
  core_.Script(21773, {CoreAnswer::Kind::Hold, {}});
  EXPECT_EQ(Failed(c.Call(9, Guest9())), std::make_pair(255, 0u));
  EXPECT_TRUE(Logged("timeout"));
  ASSERT_EQ(core_.ReleaseHeld(), 1u);
  ASSERT_TRUE(Eventually([&] {
    // Reply slots are looked up by the connection's GUID and the reply's message ID. Waiting for
    // ready() proves the stale reply lies in the slot before the next login starts; without it the
    // test could pass with the late reply still on its way.
    auto rc = server::GetReplyChannel(guid, testkit::kLoginReply);
    return rc && rc->ReplyChan->ready();
  })) << cap_.Text();
  // The next login gets its own answer (a refusal), not the stale success.
  core_.Script(21773, {CoreAnswer::Kind::Reply, Cut(LoginReplyBody(3, 0), 73)});
  // The held reply was a success. Had it answered this login, the client would have read message 3
  // and Failed would have given {-1, 0}.
  EXPECT_EQ(Failed(c.Call(9, Guest9())), std::make_pair(3, 0u));
  // The same with a reply the user server sends only after the wait is over.
  core_.Script(21773, {CoreAnswer::Kind::Reply, {}, 600ms});
  EXPECT_EQ(Failed(c.Call(9, Guest9())), std::make_pair(255, 0u));
  ASSERT_TRUE(Eventually([&] {
    auto rc = server::GetReplyChannel(guid, testkit::kLoginReply);
    return rc && rc->ReplyChan->ready();
  }));
  core_.Script(21773, {CoreAnswer::Kind::Reply, Cut(LoginReplyBody(1, 0), 73)});
  // The scripted result is 1 and not 3 again, so an answer left over from an earlier login cannot
  // be mistaken for this one.
  EXPECT_EQ(Failed(c.Call(9, Guest9())), std::make_pair(1, 0u));

  // Two replies to one request: one answers it, the other never answers the next one.
  guest::SetReplyWait(10s);
  // The wait is back at 10 s, so a time-out plays no part from here on.
  core_.Script(21773, {CoreAnswer::Kind::TwoReplies, {}});
  EXPECT_EQ(c.Call(9, Guest9())->GetMessageID(), 3);
  // The second copy either fits into the slot or is dropped with a log line, depending on timing.
  // Either outcome means it has been handled, and the next login may start.
  ASSERT_TRUE(Eventually([&] {
    auto rc = server::GetReplyChannel(guid, testkit::kLoginReply);
    return (rc && rc->ReplyChan->ready()) ||
           cap_.Text().find("channel was blocked") != std::string::npos;
  }));
  core_.Script(21773, {CoreAnswer::Kind::Reply, Cut(LoginReplyBody(4, 0), 73)});
  EXPECT_EQ(Failed(c.Call(9, Guest9())), std::make_pair(4, 0u));
}

TEST_F(Flow, RepliesNobodyWaitsFor) {
  guest::SetReplyWait(300ms);
  Client c(front_->TCPPort());
  ASSERT_FALSE(c.Hello().IsZero());
  // The reply carries a GUID that belongs to no connected client, so the dispatcher finds no slot
  // for it and the login runs into its 300 ms wait.
  core_.Script(21773, {CoreAnswer::Kind::UnknownGuid, {}});
  EXPECT_EQ(Failed(c.Call(9, Guest9())), std::make_pair(255, 0u));
  EXPECT_TRUE(Logged("client is offline"));
  EXPECT_TRUE(Logged("username login reply failed"));
  // A reply after the client left finds no slot.
  core_.Script(21773, {CoreAnswer::Kind::Hold, {}});
  guest::SetReplyWait(10s);
  // Sent without waiting for an answer, with the wait at 10 s, so that closing the connection ends
  // the exchange and not a time-out.
  c.Send(9, Guest9());
  // The index counts from 0, so 1 is the second login request of this test. Once the parent has
  // it, the exchange is waiting and holds its limiter slot.
  ASSERT_TRUE(parent_.WaitMessage(testkit::kGuestLoginRequest, 1));
  int64_t inUse = rate::Limiters::Default().DefaultLimiter().InUse();
  EXPECT_EQ(inUse, 1);
  c.Close();
  EXPECT_TRUE(Logged("canceled by peer"));
  ASSERT_TRUE(Eventually([] { return rate::Limiters::Default().DefaultLimiter().InUse() == 0; }));
  // "client is offline" was already logged by the first half of this test. Only lines added after
  // this mark can prove that the released reply was turned away.
  auto before = cap_.Lines().size();
  core_.ReleaseHeld();
  ASSERT_TRUE(Eventually([&] {
    auto lines = cap_.Lines();
    for (size_t i = before; i < lines.size(); ++i)
      if (lines[i].find("client is offline") != std::string::npos) return true;
    return false;
  }));
}

// Both exchanges are kept waiting by held answers while the client sends forged replies for them.
// Both must still time out and be refused, because the reply messages are not dispatched on a
// client connection.
TEST_F(Flow, ClientsCannotAnswerForTheCoreServers) {
  guest::SetReplyWait(300ms);
  Client c(front_->TCPPort());
  auto guid = c.Hello();
  core_.Script(21773, {CoreAnswer::Kind::Hold, {}});
  core_.Script(20488, {CoreAnswer::Kind::Hold, {}});
  c.Send(9, Guest9());
  c.Send(14, Alloc14());
  // Both requests must have reached the parent before the forgeries go out. Otherwise no exchange
  // would be waiting, and a forgery would have nothing to answer.
  ASSERT_TRUE(parent_.WaitMessage(testkit::kGuestLoginRequest, 0));
  ASSERT_TRUE(parent_.WaitMessage(testkit::kAllocRoleRequest, 0));
  // Forged replies on the client connection, routed to its own GUID: never dispatched.
  for (auto [id, body] :
       {std::pair{testkit::kLoginReply, LoginReplyBody(0, 1, 0, {0xEE})},
        std::pair{testkit::kAllocRoleReply, testkit::AllocRoleReplyBody(0, u"forged", 9)}}) {
    pactline::Message forged(id);
    pactline::MsgBaseRoute route;
    // The client's own GUID is the key under which its reply slots are found, so the route gives a
    // forgery its best chance of matching.
    route.GUID = guid;
    forged.SetRoute(route);
    forged.SetBody(body);
    c.Send(forged);
  }
  // Keyed by message ID, because the two time-outs are independent and their refusals may arrive
  // in either order.
  std::map<uint16_t, Bytes> got;
  for (int i = 0; i < 2; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    got[r->GetMessageID()] = r->GetBody();
  }
  EXPECT_EQ(got[4], (Bytes{255, 0, 0, 0, 0}));
  // A 16-bit result and 72 bytes of name. 255 with the low byte first is 255, 0, so setting the
  // first byte is enough.
  Bytes refused(74, 0);
  refused[0] = 255;
  EXPECT_EQ(got[15], refused);
  EXPECT_TRUE(Logged("timeout"));
  core_.ReleaseHeld();
}

// Observations of a method in the request-duration histogram so far (both error labels).
uint64_t Observed(const std::string& method) {
  // Sums the histogram's _count lines that carry the wanted method label. Lines ending in 3 and 1
  // for the two error labels give 4, and a method not yet observed gives 0.
  std::string page = prometheus::Metrics::Default().Scrape();
  uint64_t n = 0;
  size_t at = 0;
  while ((at = page.find("_count{", at)) != std::string::npos) {
    size_t end = page.find('\n', at);
    std::string line = page.substr(at, end - at);
    // Moves past this line, so each one is counted once. If the last line had no newline, end
    // would be npos and the next search would end the loop.
    at = end;
    if (line.find("method=\"" + method + "\"") == std::string::npos) continue;
    n += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  return n;
}

TEST_F(Flow, EveryWayOutRecordsItsDuration) {
  // A function-local static runs its initialiser once per process, so repeating the test does not
  // initialise the metrics a second time.
  static bool metricsOn = [] {
    return !prometheus::Metrics::Default().Init("login", "test", "dev", true, "test-host");
  }();
  ASSERT_TRUE(metricsOn);
  guest::SetReplyWait(300ms);
  auto before = [](const char* m) { return Observed(m); };
  // The histogram belongs to the process and may hold observations from earlier tests, so the
  // checks compare growth and not absolute counts.
  uint64_t v1 = before("checkversionv1"), v2 = before("checkversionv2"),
           login = before("loginbyguest"), alloc = before("allocrole"),
           reply = before("platform_reply_21742");
  // Handshakes: an accepted and a refused one of each kind.
  {
    // Has its own client because a refused message 0 closes the connection.
    Client c(front_->TCPPort());
    EXPECT_EQ(c.Call(0, Bytes(9, 0))->GetBody()[0], 2);
  }
  Client c(front_->TCPPort());
  EXPECT_EQ(c.Call(0, Bytes(10, 0))->GetBody()[0], 0);
  EXPECT_EQ(c.Call(19, Bytes(59, 0))->GetBody()[0], 2);
  c.Hello();
  // Logins: success, a bad body, a refusal, a time-out; allocations: success, a bad body.
  EXPECT_EQ(c.Call(9, Guest9())->GetMessageID(), 3);
  EXPECT_EQ(Failed(c.Call(9, Bytes{1})), std::make_pair(255, 0u));
  core_.Script(21773, {CoreAnswer::Kind::Reply, Cut(LoginReplyBody(2, 0), 73)});
  EXPECT_EQ(Failed(c.Call(9, Guest9())), std::make_pair(2, 0u));
  core_.Script(21773, {CoreAnswer::Kind::NoReply, {}});
  EXPECT_EQ(Failed(c.Call(9, Guest9())), std::make_pair(255, 0u));
  EXPECT_EQ(c.Call(14, Alloc14())->GetMessageID(), 15);
  EXPECT_EQ(c.Call(14, Bytes(10, 0))->GetMessageID(), 15);
  // Polled because a client may read its reply before the handler has recorded the duration. The
  // growth is 2 for each kind of handshake, 4 logins and 2 allocations.
  EXPECT_TRUE(Eventually([&] {
    return Observed("checkversionv1") == v1 + 2 && Observed("checkversionv2") == v2 + 2 &&
           Observed("loginbyguest") == login + 4 && Observed("allocrole") == alloc + 2;
  })) << prometheus::Metrics::Default().Scrape();
  // Two of the user server's replies were delivered to a waiting login.
  EXPECT_EQ(Observed("platform_reply_21742"), reply + 2);
}

TEST_F(Flow, FaultInsideTheLoginStillAnswers) {
  guest::SetWeightFunc([](std::string) -> asio::awaitable<int64_t> {
    throw std::runtime_error("weight store exploded");
    // Never reached, but it makes the lambda a coroutine. The exception is thus thrown when the
    // login awaits the weight, not when it calls the function.
    co_return 0;
  });
  Client c(front_->TCPPort());
  c.Hello();
  EXPECT_EQ(Failed(c.Call(9, Guest9())), std::make_pair(255, 0u));
  EXPECT_TRUE(Logged("panic"));
  EXPECT_TRUE(Logged("weight store exploded"));
  // The slot must be released on the exception path too; otherwise each such fault would shrink
  // the limiter for good.
  EXPECT_EQ(rate::Limiters::Default().DefaultLimiter().InUse(), 0);
  // The connection goes on.
  guest::SetWeightFunc([](std::string) -> asio::awaitable<int64_t> { co_return 0; });
  EXPECT_EQ(c.Call(9, Guest9())->GetMessageID(), 3);
}

TEST_F(Flow, SecondHandshakeReplacesTheRecordAndLongHallTextsAreCut) {
  // Two characters more than the 128-byte text field of the reply holds.
  std::string longIP(130, 'h');
  SetHalls({8001}, longIP);
  Client c(front_->TCPPort());
  c.Hello();
  // The second handshake on this connection gives application 9, which must appear at offset 116
  // of the routed request.
  ASSERT_EQ(c.Call(19, Handshake19(4, "abc", "", 9))->GetBody()[0], 0);
  auto r = c.Call(9, Guest9());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->GetMessageID(), 3);
  auto req = parent_.WaitMessage(testkit::kGuestLoginRequest);
  ASSERT_TRUE(req);
  EXPECT_EQ(Get32(req->GetBody(), 116), 9u);
  EXPECT_EQ(Get32(r->GetBody(), 20), 0u);  // no IPv4 text
  // The text fills the whole field and leaves no closing zero, so a reader has to stop at 128
  // bytes. The record checked below keeps all 130 characters.
  EXPECT_EQ(Bytes(r->GetBody().begin() + 26, r->GetBody().end()), Bytes(128, 'h'));
  ASSERT_TRUE(Eventually([&] { return Delivered().size() == 1; }));
  EXPECT_NE(Delivered()[0].find("\"hallip\":\"" + longIP + "\""), std::string::npos);
}

TEST_F(Flow, HallHashAndWeight) {
  // Each hall's port is its index plus one, so the port in a reply shows which index the hash
  // chose. With 65521 halls, user ID 1001 gives 1001 % 65521 + 1 = 1002.
  std::vector<uint16_t> ports(65521);
  for (size_t i = 0; i < ports.size(); ++i) ports[i] = static_cast<uint16_t>(i + 1);
  SetHalls(ports);
  auto portFor = [](uint32_t hash) { return static_cast<uint16_t>(hash % 65521 + 1); };
  // Device code text: the CRC-32 of all 42 bytes.
  {
    Client c(front_->TCPPort());
    c.Hello(4, "abc");
    auto r = c.Call(9, Guest9());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->GetMessageID(), 3);
    // The remaining bytes are zero, and the checksum covers them as well. A CRC over the three
    // letters alone would lead to another hall.
    uint8_t dev[42] = {'a', 'b', 'c'};
    EXPECT_EQ(Get16(r->GetBody(), 24), portFor(static_cast<uint32_t>(crc32(0, dev, 42))));
  }
  // All zero, or 42 bytes without a zero: the user ID (1001 for the second login).
  {
    Client c(front_->TCPPort());
    // Without a zero in its 42 bytes the code does not count as text: the hash falls back to the
    // user ID, and the weight is asked for with an empty string.
    c.Hello(4, std::string(42, 'z'));
    auto r = c.Call(9, Guest9());
    ASSERT_TRUE(r);
    EXPECT_EQ(Get16(r->GetBody(), 24), portFor(1001));
  }
  EXPECT_EQ(WeightAsked(), (std::vector<std::string>{"abc", ""}));
}

TEST_F(Flow, AllocRole) {
  Client c(front_->TCPPort());
  // 0x0420 is given at the handshake and must come out at offset 135 of the database request,
  // which shows it is taken from the session record.
  auto guid = c.Hello(0x0420);
  auto r = c.Call(14, Alloc14());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->GetMessageID(), 15);
  ASSERT_EQ(r->GetBody().size(), 74u);
  EXPECT_EQ(Get16(r->GetBody(), 0), 0);
  EXPECT_EQ(Get16(r->GetBody(), 2), 'g');
  EXPECT_EQ(Get16(r->GetBody(), 4), '2');

  auto req = parent_.WaitMessage(testkit::kAllocRoleRequest);
  ASSERT_TRUE(req && req->GetRoute());
  EXPECT_EQ(req->GetRoute()->GUID, guid);
  EXPECT_EQ(req->GetRoute()->FromServer, kLoginServerID);
  // The guest login request names the user server with type 3; this one carries 0 in ToServer and
  // type 1.
  EXPECT_EQ(req->GetRoute()->ToServer, 0);
  EXPECT_EQ(req->GetRoute()->ServerType, 1);
  const Bytes& q = req->GetBody();
  ASSERT_EQ(q.size(), 187u);
  EXPECT_EQ(q[0], 'd');
  EXPECT_EQ(Get16(q, 42), 'n');
  EXPECT_EQ(Get32(q, 114), 7u);
  EXPECT_EQ(Get32(q, 118), 0x7F000001u);
  EXPECT_EQ(Get32(q, 122), 2u);
  EXPECT_EQ(Get32(q, 126), 3u);
  EXPECT_EQ(Get32(q, 130), 4u);
  EXPECT_EQ(q[134], 1);
  EXPECT_EQ(Get16(q, 135), 0x0420);

  ASSERT_TRUE(Eventually([&] { return Delivered().size() == 1; }));
  const std::string rec = Delivered()[0];
  EXPECT_EQ(
      rec.rfind(
          R"({"userid":2000,"username":"g2000","nickname":"nick","userfrom":1,"appid":3,"channelid":4,"platform":2,)",
          0),
      0u)
      << rec;
  EXPECT_NE(rec.find(R"(,"brandid":2,"city":"0","devicecode":"abc","regip":"127.0.0.1",)"),
            std::string::npos)
      << rec;
  EXPECT_NE(rec.find(R"("event":1})"), std::string::npos) << rec;
  EXPECT_TRUE(Logged("alloc role reply"));

  // A database answer without a user ID: its result reaches the client, no record is written.
  core_.Script(20488,
               {CoreAnswer::Kind::Reply, testkit::AllocRoleReplyBody(3, u"taken", 0xFFFFFFFF)});
  r = c.Call(14, Alloc14());
  ASSERT_TRUE(r);
  EXPECT_EQ(Get16(r->GetBody(), 0), 3);
  EXPECT_EQ(Get16(r->GetBody(), 2), 't');
  // A record written by mistake could still arrive after this check, but it would then take index
  // 1, where the last check of this test expects user 3003.
  EXPECT_EQ(Delivered().size(), 1u);
  // A refusal that still names a user ID is recorded.
  core_.Script(20488, {CoreAnswer::Kind::Reply, testkit::AllocRoleReplyBody(3, u"old", 3003)});
  r = c.Call(14, Alloc14());
  ASSERT_TRUE(r);
  EXPECT_EQ(Get16(r->GetBody(), 0), 3);
  EXPECT_EQ(Get16(r->GetBody(), 2), 'o');
  ASSERT_TRUE(Eventually([&] { return Delivered().size() == 2; }));
  EXPECT_EQ(Delivered()[1].rfind(R"({"userid":3003,"username":"old",)", 0), 0u) << Delivered()[1];
}

TEST_F(Flow, RecordsThatCannotBeWrittenUndoNothing) {
  // Recording is on but its producer does not exist, so each write fails. The replies must still
  // be the successful ones, with the failure left to the log.
  record::SetOutput(record::Output{true, "events", {}});  // a producer never set up
  Client c(front_->TCPPort());
  c.Hello();
  auto r = c.Call(9, Guest9());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetMessageID(), 3);
  EXPECT_TRUE(Logged("record guest login failed"));
  EXPECT_TRUE(Logged("please new producer first"));
  r = c.Call(14, Alloc14());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->GetMessageID(), 15);
  EXPECT_EQ(Get16(r->GetBody(), 0), 0);
  EXPECT_EQ(Get16(r->GetBody(), 2), 'g');
  EXPECT_TRUE(Logged("record alloc role failed"));
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(Flow, AllocRoleRefusals) {
  guest::SetReplyWait(300ms);
  configs::EnvOpt opt;
  opt.Brand = configs::EntityBrand{};
  // With 5 as the one listed application, application 3 is refused before anything is sent. The
  // later rows use 5 to get past this check.
  opt.AllowGuestLogin = {5};
  configs::SetEnvOpt(opt);
  struct Case {
    const char* name;
    Bytes body;
    std::function<void()> setup;
    std::string log;
    bool sent;
  } cases[] = {
      {"short", Bytes(135, 1), [] {}, "bad message", false},
      {"forbidden application", Alloc14(3), [] {}, "appID(3) is forbidden", false},
      {"short database reply", Alloc14(5),
       [&] {
         core_.Script(20488, {CoreAnswer::Kind::Reply, Bytes(77, 0)});
       },
       "bad message", true},
      {"reply without route", Alloc14(5),
       [&] {
         core_.Script(20488, {CoreAnswer::Kind::NoRoute, {}});
       },
       "alloc role reply failed", true},
      {"no reply", Alloc14(5),
       [&] {
         core_.Script(20488, {CoreAnswer::Kind::NoReply, {}});
       },
       "timeout", true},
  };
  // One connection serves all rows, so a refused allocation must leave it usable for the next.
  Client c(front_->TCPPort());
  c.Hello();
  size_t sent = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.setup();
    auto r = c.Call(14, k.body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->GetMessageID(), 15);
    // All failures look alike to the client: result 255 and an empty name. The causes are told
    // apart by the log text alone.
    Bytes want(74, 0);
    want[0] = 255;
    EXPECT_EQ(r->GetBody(), want);
    EXPECT_TRUE(Logged("alloc role failed"));
    EXPECT_TRUE(Logged(k.log));
    if (k.sent) ++sent;
    EXPECT_EQ(parent_.Count(testkit::kAllocRoleRequest), sent);
  }
  // Without a handshake.
  Client bare(front_->TCPPort());
  auto r = bare.Call(14, Alloc14(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetBody()[0], 255);
  EXPECT_EQ(parent_.Count(testkit::kAllocRoleRequest), sent);
  EXPECT_TRUE(Delivered().empty());
}

// The same two exchanges over a WebSocket, where the session differs in three ways: no weight is
// asked for, the text field holds a mini-game address, and the login record is marked
// "ismingamelogin".
TEST_F(Flow, GuestLoginAndAllocRoleOverWebSocket) {
  auto dial = testkit::PactClient::DialWS("127.0.0.1", front_->WSPort());
  ASSERT_TRUE(dial) << dial.error().Text();
  auto& c = *dial;
  pactline::Message hs(19);
  hs.SetBody(Handshake19(4, "abc", "game.example"));
  ASSERT_FALSE(c->Send(hs));
  auto h = c->WaitFor(1);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->GetBody()[0], 0);

  pactline::Message login(9);
  login.SetBody(Guest9());
  ASSERT_FALSE(c->Send(login));
  auto r = c->WaitFor(3);
  ASSERT_TRUE(r) << r.error().Text();
  const Bytes& b = r->GetBody();
  ASSERT_EQ(b.size(), 154u);
  // The hall's own address in ServerIP/ServerPort, the first mini-game address as text.
  EXPECT_EQ(Get32(b, 20), 0x0A000005u);
  EXPECT_EQ(Get16(b, 24), 8001);
  server::NodeContext n;
  // Must equal the domain sent in the handshake, since the expected address is computed with the
  // same helper the login's result is compared to.
  n.Host = "game.example";
  n.IsWebsocket = true;
  std::string want = helper::GetMiniGameHallAddrs(n, "10.0.0.5", 8001, 3).front();
  want.resize(std::min<size_t>(want.size(), 128));
  // strnlen stops at 128, because an address that fills the field has no closing zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[26]),
                        strnlen(reinterpret_cast<const char*>(&b[26]), 128)),
            want);
  EXPECT_TRUE(WeightAsked().empty());  // WebSocket sessions use weight 0

  ASSERT_TRUE(Eventually([&] { return Delivered().size() == 1; }));
  EXPECT_NE(
      Delivered()[0].find(
          R"("hallid":12,"hallip":"10.0.0.5","hallport":8001,"ismingamelogin":true,"version":7,"event":32})"),
      std::string::npos)
      << Delivered()[0];

  pactline::Message alloc(14);
  alloc.SetBody(Alloc14());
  ASSERT_FALSE(c->Send(alloc));
  auto a = c->WaitFor(15);
  ASSERT_TRUE(a);
  EXPECT_EQ(Get16(a->GetBody(), 0), 0);
  ASSERT_TRUE(Eventually([&] { return Delivered().size() == 2; }));
  EXPECT_NE(Delivered()[1].find(R"("event":1})"), std::string::npos);

  // The connection's close ends a waiting exchange at once.
  core_.Script(21773, {CoreAnswer::Kind::Hold, {}});
  ASSERT_FALSE(c->Send(login));
  // The login must have reached the parent before the close, or there would be no waiting exchange
  // to end.
  ASSERT_TRUE(parent_.WaitMessage(testkit::kGuestLoginRequest, 1));
  c->Close();
  EXPECT_TRUE(Logged("canceled by peer"));
}

TEST_F(Flow, MessageZeroHandshakeOverWebSocket) {
  auto dial = testkit::PactClient::DialWS("127.0.0.1", front_->WSPort());
  ASSERT_TRUE(dial) << dial.error().Text();
  auto& c = *dial;
  pactline::Message hs(0);
  Bytes v1(10, 0);
  v1[0] = 5;
  hs.SetBody(v1);
  ASSERT_FALSE(c->Send(hs));
  auto h = c->WaitFor(1);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->GetBody().size(), 17u);
  EXPECT_EQ(h->GetBody()[0], 0);

  // The record knows the connection is a WebSocket: weight 0, the mini-game address, and
  // "ismingamelogin" in the login record.
  pactline::Message login(9);
  login.SetBody(Guest9());
  ASSERT_FALSE(c->Send(login));
  auto r = c->WaitFor(3);
  ASSERT_TRUE(r) << r.error().Text();
  // Host stays empty because message 0 carries no domain, and the application is 1002, the one
  // given to such sessions.
  server::NodeContext n;
  n.IsWebsocket = true;
  std::string want = helper::GetMiniGameHallAddrs(n, "10.0.0.5", 8001, 1002).front();
  want.resize(std::min<size_t>(want.size(), 128));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r->GetBody()[26]),
                        strnlen(reinterpret_cast<const char*>(&r->GetBody()[26]), 128)),
            want);
  EXPECT_TRUE(WeightAsked().empty());
  ASSERT_TRUE(Eventually([&] { return Delivered().size() == 1; }));
  EXPECT_EQ(Delivered()[0].rfind(R"({"userid":1000,"appid":1002,"channelid":200,)", 0), 0u)
      << Delivered()[0];
  EXPECT_NE(Delivered()[0].find(R"("ismingamelogin":true,"version":5,"event":32})"),
            std::string::npos)
      << Delivered()[0];

  // Its Done is the connection's stop signal: closing ends a waiting login at once.
  core_.Script(21773, {CoreAnswer::Kind::Hold, {}});
  ASSERT_FALSE(c->Send(login));
  ASSERT_TRUE(parent_.WaitMessage(testkit::kGuestLoginRequest, 1));
  // The bound of 5 s lies below the default reply wait of 10 s, so an exchange that ended by
  // time-out instead of by the close would fail the check.
  auto before = std::chrono::steady_clock::now();
  c->Close();
  EXPECT_TRUE(Logged("canceled by peer"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
}  // namespace brisend::guest::flow
