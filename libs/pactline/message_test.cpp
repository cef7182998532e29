// Writer and reader of the message protocol.
#include <gtest/gtest.h>

#include <numeric>

#include "libs/pactline/message.h"

namespace pactline {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Deterministic bytes: 3, 10, 17 and so on, modulo 256. Since 7 is odd, the values repeat only
// after 256 bytes, so a shifted or misordered piece shows up in a comparison.
Bytes Body(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// ToServer is 300 because it needs both bytes of its field, which exposes a wrong byte order. The
// GUID runs from 0x10 to 0x1F, so misplaced bytes are visible.
MsgBaseRoute Route() {
  MsgBaseRoute r;
  std::iota(r.GUID.bytes.begin(), r.GUID.bytes.end(), 0x10);
  r.FromServer = 4;
  r.ToServer = 300;
  r.ServerType = 3;
  r.Reserved = 0;
  return r;
}

// Feeds input in chunks the way a read loop does: append, then Decode until nothing is taken.
struct Reader {
  // Must live as long as the Reader, since a split message may be spread over many Feed calls.
  DecodeState st;
  // Bytes received but not yet taken by Decode; empty once the input ended on a packet boundary.
  Bytes buf;
  std::vector<Message> msgs;
  utils::Error err;
  void Feed(std::span<const std::uint8_t> chunk) {
    buf.insert(buf.end(), chunk.begin(), chunk.end());
    std::size_t pos = 0;
    // Decode takes at most one packet per call, so the loop repeats until it asks for more bytes
    // or fails. A step may consume bytes without producing a message, for example for a piece of a
    // split message.
    while (!err) {
      auto r = Decode(st, std::span<const std::uint8_t>(buf).subspan(pos));
      if (r.err) err = r.err;
      if (r.consumed == 0) break;
      pos += r.consumed;
      if (r.msg) msgs.push_back(std::move(*r.msg));
    }
    // Erases once after the loop, because the spans passed to Decode point into buf.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  // Makes every possible cut in the stream occur, including cuts inside headers and trailers.
  void FeedByteByByte(std::span<const std::uint8_t> in) {
    for (auto b : in) Feed(std::span(&b, 1));
  }
};

// A failed Encode is recorded as a test failure and yields no bytes, so the caller can carry on
// without touching a missing value.
Bytes Wire(const Message& m) {
  auto r = m.Encode();
  EXPECT_TRUE(r) << r.error().Text();
  return r ? r.value() : Bytes{};
}

// Builds a packet by hand, so it can contradict itself: len is only the number written into the
// header, while total is the number of bytes really present.
Bytes Packet(std::uint16_t len, std::uint16_t id, std::uint8_t flag, std::uint8_t offset,
             std::size_t total = 0) {
  Bytes p{std::uint8_t(len),
          std::uint8_t(len >> 8),
          std::uint8_t(id),
          std::uint8_t(id >> 8),
          0,
          flag,
          0,
          offset};
  // Never shorter than the 8 header bytes; everything after them is the filler 0xAB.
  p.resize(std::max<std::size_t>(total, 8), 0xAB);
  return p;
}

TEST(Encode, EmptyAndOneByteBodies) {
  // The default request bits 0x0E gain 0x40 for packed. With no body there is nothing to mask, so
  // Mask stays 0.
  EXPECT_EQ(Wire(NewMessage(0x1234)), (Bytes{8, 0, 0x34, 0x12, 0, 0x4E, 0, 8}));
  Message m = NewMessage(9);
  m.SetBody(Bytes{0x5A});
  Bytes w = Wire(m);
  ASSERT_EQ(w.size(), 9u);
  EXPECT_EQ(w[0], 9);
  // 0x0E | 0x40 = 0x4E, less the compress bit 0x08, because bodies are sent uncompressed.
  EXPECT_EQ(w[5], 0x46);
  // The mask changes only after the first byte (by 0), so Mask is the start value m and the
  // byte on the wire is PackMix[0x5A] ^ m.
  EXPECT_EQ(w[8], PackMixTable()[0x5A] ^ w[4]);
  // Encoding leaves the message as it was.
  EXPECT_EQ(m.GetBody(), Bytes{0x5A});
  // The request bits must survive, or a second Encode of the same message would start from a
  // different header.
  EXPECT_EQ(m.GetHeader().Flag, 0x0E);
}

// Tests both sides of the 8192-byte limit, with and without a route. A routed body of 8161 bytes
// makes pieces of 6000 and 2161; adding 32 + 28 bytes to each gives 6060 and 2221.
TEST(Encode, SplitsLargeBodies) {
  struct Case {
    std::size_t body;
    bool routed;
    std::vector<std::size_t> lens;  // Len of each packet
  } cases[] = {
      {8184, false, {8192}},
      {8185, false, {6036, 2221}},
      {8160, true, {8192}},
      {8161, true, {6060, 2221}},
      {20000, false, {6036, 6036, 6036, 2036}},
  };
  for (const auto& c : cases) {
    Message m = NewMessage(77);
    m.SetBody(Body(c.body));
    if (c.routed) m.SetRoute(Route());
    Bytes w = Wire(m);
    std::size_t pos = 0;
    UUID guid;
    for (std::size_t i = 0; i < c.lens.size(); ++i) {
      // An assertion rather than an expectation, since the header read that follows would
      // otherwise run past the buffer.
      ASSERT_LE(pos + 8, w.size());
      MsgHeader h = ReadHeader(std::span<const std::uint8_t, 8>(w.data() + pos, 8));
      EXPECT_EQ(h.Len, c.lens[i]) << c.body << " packet " << i;
      EXPECT_EQ(h.Offset, c.routed ? 32 : 8);
      const bool split = c.lens.size() > 1;
      // A route adds 0x10 to 0x46, giving 0x56, and a split adds 0x01.
      EXPECT_EQ(h.Flag, (c.routed ? 0x56 : 0x46) | (split ? 0x01 : 0));
      if (c.routed) {
        EXPECT_EQ(ReadRoute(std::span<const std::uint8_t, 24>(w.data() + pos + 8, 24)), Route());
      }
      if (split) {
        auto s = ReadSubEnd(std::span<const std::uint8_t, 28>(w.data() + pos + h.Len - 28, 28));
        // The GUID is generated for each message, so the first packet's value serves as the
        // reference for the rest.
        if (i == 0) guid = s.GUID;
        EXPECT_EQ(s.GUID, guid);
        EXPECT_FALSE(s.GUID.IsZero());
        EXPECT_EQ(s.Index, i);
        // Both sizes agree because neither substitution nor masking changes the body's length.
        EXPECT_EQ(s.MessageSize, c.body + h.Offset);
        EXPECT_EQ(s.RealSize, c.body + h.Offset);
      }
      pos += h.Len;
    }
    // Proves that no bytes follow the last expected packet.
    EXPECT_EQ(pos, w.size());
  }
}

// The limit applies to body plus offset: 65527 + 8 and 65503 + 32 both reach exactly 65535, and
// one byte more is refused.
TEST(Encode, RefusesMessagesTooLargeForTheLength) {
  struct Case {
    std::size_t body;
    bool routed;
    bool ok;
  } cases[] = {
      {65527, false, true}, {65528, false, false}, {65503, true, true}, {65504, true, false}};
  for (const auto& c : cases) {
    Message m = NewMessage(1);
    m.SetBody(Body(c.body));
    if (c.routed) m.SetRoute(Route());
    auto r = m.Encode();
    EXPECT_EQ(bool(r), c.ok) << c.body;
    if (!r) {
      EXPECT_EQ(r.error().Text(), "message too large");
    }
  }
}

TEST(Decode, RoundTripsWholeAndByteByByte) {
  for (std::size_t n : {0u, 1u, 255u, 8184u, 8185u, 30000u, 65527u}) {
    for (bool routed : {false, true}) {
      // 65527 + 32 exceeds 65535, so Encode would refuse this combination.
      if (routed && n == 65527u) continue;
      Message m = NewMessage(0x54EE);
      m.SetBody(Body(n));
      if (routed) m.SetRoute(Route());
      Bytes w = Wire(m);
      // The same wire twice: a second message after a finished reassembly.
      Bytes two = w;
      two.insert(two.end(), w.begin(), w.end());
      for (bool slow : {false, true}) {
        // Byte-by-byte feeding calls Decode at least once per byte, so large bodies are left out;
        // 8185 still covers a split message.
        if (slow && n > 9000) continue;
        Reader r;
        slow ? r.FeedByteByByte(two) : r.Feed(two);
        ASSERT_FALSE(r.err) << r.err.Text();
        ASSERT_EQ(r.msgs.size(), 2u) << "n=" << n << " routed=" << routed << " slow=" << slow;
        for (const auto& got : r.msgs) {
          EXPECT_EQ(got.GetBody(), m.GetBody());
          EXPECT_EQ(got.GetMessageID(), 0x54EE);
          EXPECT_EQ(got.GetRoute().has_value(), routed);
          if (routed) {
            EXPECT_EQ(*got.GetRoute(), Route());
          }
          EXPECT_EQ(got.GetHeader().Offset, routed ? 32 : 8);
        }
        // Leftover bytes would mean that a Len was counted wrongly even though both messages
        // arrived.
        EXPECT_TRUE(r.buf.empty());
      }
    }
  }
}

// The received header already has the packed bit. If Encode kept it, PackBody would leave the body
// plain under a header that calls it packed, and the next reader would garble it.
TEST(Decode, ReencodingAReceivedMessageKeepsItsBody) {
  Message m = NewMessage(5);
  m.SetBody(Body(300));
  Reader r;
  r.Feed(Wire(m));
  ASSERT_EQ(r.msgs.size(), 1u);
  Message again = r.msgs[0];  // header with 0x46 as received
  Reader r2;
  r2.Feed(Wire(again));
  r2.Feed(Wire(again));
  ASSERT_EQ(r2.msgs.size(), 2u);
  EXPECT_EQ(r2.msgs[0].GetBody(), m.GetBody());
  EXPECT_EQ(r2.msgs[1].GetBody(), m.GetBody());
}

TEST(Decode, EmptyBodyReadsEmptyWhateverItsFlags) {
  // Several of these flags ask for decompression, and zero bytes are not a valid zlib stream; the
  // reader must return before trying.
  for (std::uint8_t flag : {0x4E, 0x4A, 0x48, 0x40, 0x0E}) {
    Reader r;
    r.Feed(Packet(8, 3, flag, 8));
    ASSERT_EQ(r.msgs.size(), 1u) << int(flag);
    EXPECT_TRUE(r.msgs[0].GetBody().empty());
  }
}

TEST(Decode, RouteSetMessagesCarryARouteHeader) {
  // The registration lasts for the rest of the process, so tests that run later must not use this
  // ID for packets without a route.
  RegisterRouteMsg(0x550C);
  Bytes p = Packet(40, 0x550C, 0x00, 8, 40);  // flags and offset say nothing of a route
  // Numbered route bytes let the check on GUID byte 15 confirm that the route starts right after
  // the header.
  for (int i = 0; i < 24; ++i) p[8 + i] = std::uint8_t(i);
  for (int i = 32; i < 40; ++i) p[i] = std::uint8_t(0xC0 + i);
  Reader r;
  r.Feed(p);
  ASSERT_EQ(r.msgs.size(), 1u);
  ASSERT_TRUE(r.msgs[0].GetRoute());
  EXPECT_EQ(r.msgs[0].GetRoute()->GUID.bytes[15], 15);
  // The body starts at 32 although the header says 8: a registered ID makes the reader replace
  // Offset.
  EXPECT_EQ(r.msgs[0].GetBody(), Bytes(p.begin() + 32, p.end()));
}

// Separates three outcomes: a fatal framing error, a dropped header, and a wait for more input.
// The split case fails because 30 is less than 8 + 28, and the routed one because 20 is less than
// 32.
TEST(Decode, BadHeaders) {
  struct Case {
    const char* name;
    Bytes input;
    bool fatal;
    std::size_t consumed;
  } cases[] = {
      {"len below offset", Packet(5, 1, 0x40, 8), true, 0},
      {"offset inside header", Packet(12, 1, 0x40, 3, 12), true, 0},
      {"offset zero", Packet(12, 1, 0x40, 0, 12), true, 0},
      {"routed len below 32", Packet(20, 1, 0x80, 8, 32), true, 0},
      {"split too short for trailer", Packet(30, 1, 0x41, 8, 30), true, 0},
      {"len zero drops 8 bytes", Packet(0, 1, 0x40, 8, 12), false, 8},
      {"partial header waits", Bytes{9, 0, 1}, false, 0},
      {"partial packet waits", Packet(100, 1, 0x40, 8, 50), false, 0},
  };
  for (const auto& c : cases) {
    DecodeState st;
    auto r = Decode(st, c.input);
    EXPECT_EQ(bool(r.err), c.fatal) << c.name;
    if (r.err) {
      EXPECT_EQ(r.err.Text(), "message header length error") << c.name;
    }
    // Fatal errors also report 0 here, so a caller has to look at err before it takes 0 as a
    // request to wait.
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
    EXPECT_FALSE(r.msg) << c.name;
  }
}

// Packets of a split message with the given trailer, body bytes `fill`.
Bytes SplitPacket(const UUID& guid, std::uint32_t msgSize, std::uint32_t index, std::size_t n,
                  std::uint8_t fill) {
  // Without the packed bit, the reader passes the fill bytes through unchanged, so the expected
  // body can be written out directly.
  MsgHeader h{std::uint16_t(8 + n + 28), 42, 0, 0x01, 0, 8};  // not packed: body as is
  Bytes p = ToBytes(h);
  p.insert(p.end(), n, fill);
  MessageSubEndHeader s{guid, msgSize, msgSize, index};
  Bytes t = ToBytes(s);
  p.insert(p.end(), t.begin(), t.end());
  return p;
}

TEST(Decode, SplitPacketsThatDoNotBelongAreSkipped) {
  // Two GUIDs differing in one byte stand for two messages; neither may be all zero, which is the
  // reader's idle mark.
  UUID a, b;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  Reader r;
  r.Feed(SplitPacket(b, 8 + 10, 1, 5, 0xEE));  // no reassembly in progress
  // Opens a 10-byte reassembly and fills half of it. The foreign and unusable packets that follow
  // must neither add to it nor reset it.
  r.Feed(SplitPacket(a, 8 + 10, 0, 5, 0x11));
  r.Feed(SplitPacket(b, 8 + 10, 1, 5, 0xEE));  // another message's packet
  r.Feed(SplitPacket(a, 0, 1, 5, 0xEE));       // unusable trailer
  r.Feed(SplitPacket(a, 70000, 1, 5, 0xEE));   // larger than a length can say
  ASSERT_TRUE(r.msgs.empty());
  r.Feed(SplitPacket(a, 8 + 10, 1, 5, 0x22));
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.msgs.size(), 1u);
  Bytes want(5, 0x11);
  want.insert(want.end(), 5, 0x22);
  EXPECT_EQ(r.msgs[0].GetBody(), want);
  // The last packet's own Len was 8 + 5 + 28 = 41; the delivered header holds 8 + 10 instead.
  EXPECT_EQ(r.msgs[0].GetHeader().Len, 18);
  // A packet that overruns the message drops the reassembly.
  Reader o;
  // Size 14 less Offset 8 leaves room for 6 bytes. After 5 of them, another 5 do not fit into the
  // remaining 1, so the message is dropped. The single byte sent next would have fitted, but must
  // not revive it.
  o.Feed(SplitPacket(a, 8 + 6, 0, 5, 1));
  o.Feed(SplitPacket(a, 8 + 6, 1, 5, 2));
  o.Feed(SplitPacket(a, 8 + 6, 2, 1, 3));
  EXPECT_TRUE(o.msgs.empty());
  EXPECT_TRUE(o.st.lastGuid.IsZero());
}

TEST(Decode, CorruptZlibBodyIsSkipped) {
  // The 0xAB filler cannot open a zlib stream: its low four bits are 11, where the format requires
  // 8 for deflate.
  Bytes p = Packet(8 + 6, 7, 0x48, 8, 8 + 6);  // packed + compressed, not a zlib stream
  Message m = NewMessage(8);
  Bytes next = Wire(m);
  p.insert(p.end(), next.begin(), next.end());
  Reader r;
  r.Feed(p);
  ASSERT_FALSE(r.err);
  // Only the packet behind the corrupt one arrives, which shows that the reader skipped by Len and
  // stayed in step.
  ASSERT_EQ(r.msgs.size(), 1u);
  EXPECT_EQ(r.msgs[0].GetMessageID(), 8);
}

// An encoder separate from the decoder under test. Each group of 3 bytes becomes 4 characters, and
// a final group of 1 or 2 bytes is filled up with two or one '='.
std::string B64(const Bytes& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t v = in[i] << 16;
    if (i + 1 < in.size()) v |= in[i + 1] << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? a[v & 63] : '=';
  }
  return out;
}

// Only a view: the string must outlive its use. A temporary passed inside a Feed call lives until
// that call returns.
std::span<const std::uint8_t> S(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DecodeBase64, WaitsForTheRestOfTheText) {
  Message m = NewMessage(9);
  m.SetBody(Body(12));  // 20 bytes on the wire: 28 characters
  std::string text = B64(Wire(m));
  ASSERT_EQ(text.size(), 28u);
  // 24 characters give 18 whole bytes, enough for the header but short of Len 20. 25 ends inside a
  // group of four, and 3 and 1 do not complete even one.
  for (std::size_t cut : {24u, 25u, 3u, 1u}) {
    Reader r;
    r.st.dataType = WBDT_BASE64;
    r.Feed(S(text.substr(0, cut)));
    EXPECT_TRUE(r.msgs.empty());
    EXPECT_EQ(r.buf.size(), cut) << "kept while every character is in the alphabet";
    r.Feed(S(text.substr(cut)));
    ASSERT_EQ(r.msgs.size(), 1u) << cut;
    EXPECT_EQ(r.msgs[0].GetBody(), m.GetBody());
    EXPECT_TRUE(r.buf.empty());
  }
  Reader slow;
  slow.st.dataType = WBDT_BASE64;
  // The text ends in one '=', so the last two bytes appear only with the final character, and the
  // message arrives exactly once.
  slow.FeedByteByByte(S(text));
  ASSERT_EQ(slow.msgs.size(), 1u);
}

TEST(DecodeBase64, DiscardsBadText) {
  Message big = NewMessage(1);
  // Split into two packets, this is 8272 bytes or 11032 characters. That passes the decoder's
  // check on text length (11180) and fails only when the decoded bytes exceed 8192.
  big.SetBody(Body(8200));
  Message tooLong = NewMessage(1);
  tooLong.SetBody(Body(8185));  // the first packet alone decodes fine; the rest overflows
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not base64", "CAAJAABOAAg*"},
      {"padding in the middle", "CA==CAAJ"},
      {"too long", B64(Wire(big))},
      {"short and closed", "CAAJ=="},
      {"len above 8192", B64(Packet(9000, 1, 0x40, 8, 12))},
      {"len zero", B64(Packet(0, 1, 0x40, 8))},
      {"line breaks forever", std::string(20000, '\n')},
  };
  for (const auto& c : cases) {
    DecodeState st;
    st.dataType = WBDT_BASE64;
    auto r = Decode(st, S(c.text));
    EXPECT_FALSE(r.err) << c.name;
    EXPECT_FALSE(r.msg) << c.name;
    // Taking the whole text is what gets rid of it; with 0 the caller would keep it and meet the
    // same bad text again.
    EXPECT_EQ(r.consumed, c.text.size()) << c.name;
  }
}

TEST(PackMix, InstallsOnlyValidPairs) {
  // Copies, not references: the accessors return the live tables, which this test replaces.
  const auto oldPack = PackMixTable();
  const auto oldUnpack = UnpackMixTable();
  std::vector<int> p(256), u(256);
  // A shift by one with its matching reverse: p[0] = 1, so u[1] must be ~0 = 255.
  for (int x = 0; x < 256; ++x) p[x] = (x + 1) % 256;
  for (int x = 0; x < 256; ++x) u[p[x]] = (~x) & 0xFF;
  std::vector<int> shortP(p.begin(), p.end() - 1), longP(p);
  longP.push_back(0);
  EXPECT_EQ(SetPackMix(shortP, u).Text(),
            "invalid pack_mix configs, both encode and decode table must be of 256 bytes");
  EXPECT_TRUE(SetPackMix(p, longP));
  std::vector<int> wrong = u;
  // Still 256 valid bytes, but two entries no longer reverse p, so only the pair check can refuse
  // it.
  std::swap(wrong[0], wrong[1]);
  EXPECT_TRUE(SetPackMix(p, wrong));
  EXPECT_EQ(PackMixTable(), oldPack) << "a refused pair changes nothing";
  // A returned Error that tests false means success.
  ASSERT_FALSE(SetPackMix(p, u));
  EXPECT_EQ(PackMixTable()[0], 1);
  Message m = NewMessage(3);
  m.SetBody(Body(1000));
  Reader r;
  r.Feed(Wire(m));
  ASSERT_EQ(r.msgs.size(), 1u);
  EXPECT_EQ(r.msgs[0].GetBody(), m.GetBody());
  // The tables are process-wide, so the old pair is put back for whichever test runs next.
  ASSERT_FALSE(
      SetPackMix(std::span<const std::uint8_t>(oldPack), std::span<const std::uint8_t>(oldUnpack)));
}

TEST(Heartbeat, BodyAndHelpers) {
  MsgHeart h = NewMsgHeartAt(1700000000250, 1);
  EXPECT_EQ(h.TimeStamp, 1700000000u);
  EXPECT_EQ(h.DelayTime, 3487917330u);
  EXPECT_EQ(h.ToBytes().size(), 8u);
  EXPECT_EQ((MsgHeart{0x04030201, 0}.ToBytes()), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(GetUint32(Bytes{1, 2, 3, 4, 5}, 1), 0x05040302u);
  // Only 3 bytes follow position 2, one too few for a number.
  EXPECT_EQ(GetUint32(Bytes{1, 2, 3, 4, 5}, 2), 0u);
  EXPECT_EQ(GetUint32(Bytes{1}, 9), 0u);
  EXPECT_EQ(ToBytes(), Bytes{0});
  EXPECT_EQ(ToBytes(std::uint16_t{0x0102}), (Bytes{2, 1}));
  const std::uint16_t units[] = {'a', 0, 0xD83D, 0xDE00, 0x4E2D};
  // The length is given because the text contains a zero byte: 1 + 1 + 4 + 3 = 9 bytes for the
  // four characters.
  EXPECT_EQ(Uint16SliceToBytes(units, 0), std::string("a\0\xF0\x9F\x98\x80\xE4\xB8\xAD", 9));
  EXPECT_EQ(Uint16SliceToBytes({}, 0), "");
  MsgBaseRoute rt = Route();
  rt.Swap();
  EXPECT_EQ(rt.FromServer, 300);
  EXPECT_EQ(rt.ToServer, 4);
}

}  // namespace
}  // namespace pactline
