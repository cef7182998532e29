/*
 * Checks the link codecs byte by byte, without a socket. Input records are assembled by small
 * little-endian helpers that do not use the codec's own writer, so a mistake in byte order cannot
 * cancel itself out. Most tests run a table of cases through one or more readers, covering good
 * input, short input and input cut inside a field. Others build a record and look at fixed
 * offsets, or compare conversions with known values.
 */
#include "internal/center/wire.h"

#include <gtest/gtest.h>

namespace brisend::center {
namespace {

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
// Appends the closing zero unit itself, so a test that needs an unterminated text must write its
// units by hand.
void text(Bytes& b, std::u16string_view s) {
  for (char16_t c : s) put16(b, c);
  put16(b, 0);
}
uint32_t get32(const Bytes& b, size_t at) {
  // Only the top byte needs the cast: the other shifts stay below 2^24 and fit an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A whole center reply with code 0, every field distinct.
Bytes fullReply(uint8_t code = 0) {
  // The head is 16 GUID bytes and the code, so the first text starts at offset 17. The puts below
  // must follow the read order in DecodeRegisterReply.
  Bytes b(16, 0xAB);
  b.push_back(code);
  text(b, u"cpass");
  text(b, u"10.0.0.1");
  text(b, u"10.0.0.2");
  text(b, u"cmd");
  text(b, u"dbpass");
  // An empty text in mid-record is one zero unit. It is readable because more bytes follow it.
  text(b, u"");    // empty parent password
  put32(b, 1);     // IsChild
  put32(b, 4242);  // ID
  put32(b, 3);     // LogFilter
  put32(b, 30);    // KeepPingTimeOut
  put16(b, 5000);  // MaxClient
  put16(b, 7000);  // Port
  put16(b, 3306);  // DBServerPort
  put16(b, 9000);  // ParentServerPort
  text(b, u"log");
  put16(b, 514);  // LogServerPort
  return b;
}

TEST(CenterWire, RegisterRecordLayout) {
  Guid g;
  for (size_t i = 0; i < 16; ++i) g[i] = static_cast<uint8_t>(i + 1);
  std::string longName(45, 'n');
  // The three UTF-8 bytes make one unit, so this is 1 + 1 + 30 = 32 units, more than the 20 the
  // field holds.
  std::string longPass = "p\xE4\xB8\xAD" + std::string(30, 'x');  // a CJK unit, then 30 more
  // Two bytes longer than the field, to show that only the first six are copied.
  const uint8_t mac[] = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes r = NewMsgRegisterServer(longName, longPass, g, 77, mac);
  ASSERT_EQ(r.size(), 159u);
  EXPECT_TRUE(std::equal(g.begin(), g.end(), r.begin()));
  EXPECT_EQ(r[16], 'n');
  // Unit index 39 sits at offset 94, the last slot before the password at 96.
  EXPECT_EQ(r[16 + 2 * 39], 'n');  // unit 40 is the last one kept
  EXPECT_EQ(r[96], 'p');
  EXPECT_EQ(r[98], 0x2D);  // U+4E2D little-endian
  EXPECT_EQ(r[99], 0x4E);
  EXPECT_EQ(r[96 + 2 * 19], 'x');  // cut to 20 units
  EXPECT_EQ(get32(r, 136), 4u);
  EXPECT_EQ(get32(r, 140), 0u);
  EXPECT_EQ(get32(r, 144), 77u);
  EXPECT_EQ(Bytes(r.begin() + 148, r.begin() + 154), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r[154], 1);
  EXPECT_EQ(get32(r, 155), 10240u);

  // Inputs shorter than their fields: everything after "ab" up to offset 136 must be zero, and so
  // must the whole hardware address.
  Bytes s = NewMsgRegisterServer("ab", "", g, 1, {});
  EXPECT_EQ(s[16], 'a');
  EXPECT_EQ(s[18], 'b');
  EXPECT_TRUE(std::all_of(s.begin() + 20, s.begin() + 136, [](uint8_t x) { return x == 0; }));
  EXPECT_TRUE(std::all_of(s.begin() + 148, s.begin() + 154, [](uint8_t x) { return x == 0; }));
}

TEST(CenterWire, RegisterReplyDecoding) {
  Bytes full = fullReply();
  struct Case {
    const char* name;
    Bytes body;
    const char* err;  // nullptr: success
    bool headRead;
  };
  Bytes trailing = full;
  trailing.insert(trailing.end(), {9, 9, 9});
  // A head with code 0 followed by "ab" and no zero unit, so the first text read must fail.
  Bytes unterminated(full.begin(), full.begin() + 17);
  unterminated.insert(unterminated.end(), {'a', 0, 'b', 0});
  // Exactly a head and nothing more. The code is tested before the description is read, so the
  // error names the code and is not "bad message".
  Bytes code5(16, 1);
  code5.push_back(5);
  const std::vector<Case> cases = {
      {"whole", full, nullptr, true},
      {"trailing bytes ignored", trailing, nullptr, true},
      {"empty", {}, "bad message", false},
      {"16 bytes", Bytes(16, 0), "bad message", false},
      {"17 bytes, code 0", Bytes(17, 0), "bad message", true},
      {"code 5 with nothing after", code5, "register code: 5", true},
      {"code 11 ahead of good fields", fullReply(11), "register code: 11", true},
      {"cut before the last port", Bytes(full.begin(), full.end() - 1), "bad message", true},
      {"cut inside the numbers", Bytes(full.begin(), full.begin() + 80), "bad message", true},
      {"text without zero unit", unterminated, "bad message", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgRegisterServerReply head;
    // Starts as true so that the short bodies prove the decoder clears it.
    bool headRead = true;
    LoginServer ls;
    ls.ID = 99;  // untouched on failure
    auto err = DecodeRegisterReply(c.body, head, headRead, ls);
    EXPECT_EQ(headRead, c.headRead);
    // On failure only the error, the flag and the unchanged ID are checked; the field checks below
    // apply to whole replies.
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(ls.ID, 99u);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(head.GUID[0], 0xAB);
    EXPECT_EQ(ls.CenterServerPass, u"cpass");
    EXPECT_EQ(ls.DBServerIP, u"10.0.0.1");
    EXPECT_EQ(ls.ParentServerIP, u"10.0.0.2");
    EXPECT_EQ(ls.Command, u"cmd");
    EXPECT_EQ(ls.DBServerPass, u"dbpass");
    EXPECT_EQ(ls.ParentServerPass, u"");
    EXPECT_EQ(ls.IsChild, 1u);
    EXPECT_EQ(ls.ID, 4242u);
    EXPECT_EQ(ls.LogFilter, 3u);
    EXPECT_EQ(ls.KeepPingTimeOut, 30u);
    EXPECT_EQ(ls.MaxClient, 5000);
    EXPECT_EQ(ls.Port, 7000);
    EXPECT_EQ(ls.DBServerPort, 3306);
    EXPECT_EQ(ls.ParentServerPort, 9000);
    EXPECT_EQ(ls.LogServerIP, u"log");
    EXPECT_EQ(ls.LogServerPort, 514);
  }
}

TEST(CenterWire, ShortRecords) {
  // A null text means the reader must succeed at that size.
  struct Case {
    size_t size;
    const char* head;    // 17-byte parent reply
    const char* common;  // 14-byte notice
    const char* leave;   // 8-byte notice
  };
  const Case cases[] = {
      {0, "EOF", "EOF", "EOF"},
      {1, "unexpected EOF", "unexpected EOF", "unexpected EOF"},
      {8, "unexpected EOF", "unexpected EOF", nullptr},
      {13, "unexpected EOF", "unexpected EOF", nullptr},
      {14, "unexpected EOF", nullptr, nullptr},
      {17, nullptr, nullptr, nullptr},
      {40, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // One buffer goes to all three readers. Sizes 8, 14 and 17 are the exact minimums, one for
    // each reader, and 40 shows that extra bytes are accepted.
    Bytes b(c.size, 1);
    auto h = ReadRegisterReplyHead(b);
    auto cs = ReadCommonServer(b);
    auto lv = ReadLeavePlatform(b);
    // error() is read on success as well, where its text must be empty.
    EXPECT_EQ(h.error().Text(), c.head ? c.head : "") << c.size;
    EXPECT_EQ(cs.error().Text(), c.common ? c.common : "") << c.size;
    EXPECT_EQ(lv.error().Text(), c.leave ? c.leave : "") << c.size;
  }
  Bytes n;
  put32(n, 12);
  put32(n, 5);
  // Travels as 02 01 00 0A and is read back as 0x0A000102, whose highest byte is the first octet:
  // 10.0.1.2.
  put32(n, 0x0A000102);
  put16(n, 8080);
  auto s = ReadCommonServer(n);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, 12u);
  EXPECT_EQ(s->Type, 5u);
  EXPECT_EQ(Long2IP(s->IP), "10.0.1.2");
  EXPECT_EQ(s->Port, 8080);
}

TEST(CenterWire, Uint16Slice) {
  struct Case {
    Bytes buf;
    size_t start;
    std::u16string units;
    size_t used;
  };
  // Two zero bytes alone give a count of 0, since at least three must remain, while the same two
  // with one more byte give an empty text and a count of 2. The last row starts at 1 and still
  // counts 4, because the count is relative to start.
  const Case cases[] = {
      {{0x41, 0, 0, 0}, 0, u"A", 4},    {{0, 0}, 0, u"", 0},
      {{0, 0, 0xFF}, 0, u"", 2},        {{0x41, 0, 0x42}, 0, u"", 0},
      {{0x41, 0, 0x42, 0}, 0, u"", 0},  {{0x41, 0, 0, 0}, 9, u"", 0},
      {{9, 0x41, 0, 0, 0}, 1, u"A", 4},
  };
  for (const auto& c : cases) {
    auto [u, n] = GetUint16Slice(c.buf, c.start);
    EXPECT_EQ(u, c.units);
    EXPECT_EQ(n, c.used);
  }
}

TEST(CenterWire, RouteCommandBody) {
  // Builds a command body whose tail can be left out: no value for need omits the last field, and
  // zero = false omits the text's end.
  auto body = [](uint16_t id, std::u16string_view t, std::optional<uint16_t> need,
                 bool zero = true) {
    Bytes b;
    put16(b, id);
    for (char16_t c : t) put16(b, c);
    if (zero) put16(b, 0);
    if (need) put16(b, *need);
    return b;
  };
  struct Case {
    const char* name;
    Bytes b;
    const char* err;
    std::string text;
    bool hasNeed;
    uint16_t need;
  };
  // One byte is half of the need-reply field, so the text must still decode while the field counts
  // as absent.
  Bytes oneByteAfter = body(3, u"lua x", std::nullopt);
  oneByteAfter.push_back(1);
  // Only a body too short for the ID is an error. With the ID alone or an unterminated text the
  // read succeeds and the text is empty.
  const std::vector<Case> cases = {
      {"empty", {}, "EOF", "", false, 0},
      {"one byte", {1}, "unexpected EOF", "", false, 0},
      {"id only", {1, 0}, nullptr, "", false, 0},
      {"whole", body(7, u"lua ip=1", 1), nullptr, "lua ip=1", true, 1},
      {"no need-reply field", body(7, u"lua ip=1", std::nullopt), nullptr, "lua ip=1", false, 0},
      {"one byte of need-reply", oneByteAfter, nullptr, "lua x", false, 0},
      {"no zero unit", body(7, u"lua", std::nullopt, false), nullptr, "", false, 0},
      {"UTF-16 text", body(7, u"lua \u4E2D", 0), nullptr, "lua \xE4\xB8\xAD", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadRouteServerCommand(c.b);
    if (c.err) {
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->hasNeedReply, c.hasNeed);
    EXPECT_EQ(r->needReply, c.need);
  }
}

TEST(CenterWire, CommandReplyAndPassword) {
  Bytes r = NewRouteServerCommandReply(0x1234, std::string(300, 'z'));
  ASSERT_EQ(r.size(), 514u);
  EXPECT_EQ(r[0], 0x34);
  EXPECT_EQ(r[1], 0x12);
  // Unit index 255 fills offsets 512 and 513, the last of the record, so the 300 characters were
  // cut at 256.
  EXPECT_EQ(r[2 + 2 * 255], 'z');
  Bytes empty = NewRouteServerCommandReply(1, "");
  EXPECT_TRUE(std::all_of(empty.begin() + 2, empty.end(), [](uint8_t x) { return x == 0; }));

  EXPECT_EQ(ParentPassword(0, 0), "0000000000000000");
  EXPECT_EQ(ParentPassword(0x01020304, 0), "0000000004030201");
  // 0xFF ^ 0xFF00 is 0xFFFF, whose low bytes come first: ff ff 00 00 after the four zero bytes.
  EXPECT_EQ(ParentPassword(0xFF, 0xFF00), "00000000ffff0000");
}

TEST(CenterWire, UTF16Conversion) {
  EXPECT_EQ(ToUTF16("a\xF0\x9F\x98\x80"), std::u16string(u"a\U0001F600"));
  EXPECT_EQ(FromUTF16(u"a\U0001F600"), "a\xF0\x9F\x98\x80");
  // The literal is split because b is a hex digit and would otherwise be taken into the \xFF
  // escape.
  EXPECT_EQ(ToUTF16("\xFF"
                    "b"),
            std::u16string(u"\uFFFD"
                           "b"));
  // The lead byte asks for three bytes but only two remain, so it is replaced alone; the
  // continuation byte left over is then replaced too, which makes two U+FFFD.
  EXPECT_EQ(ToUTF16("\xE4\xB8"), std::u16string(u"\uFFFD\uFFFD"));
  // A high surrogate with nothing after it cannot form a pair, so the UTF-8 bytes of U+FFFD are
  // expected.
  EXPECT_EQ(FromUTF16(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brisend::center
