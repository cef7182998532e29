// Header wire code: examples, decoding rules, error texts, and bytes cross-checked
// against the protobuf runtime.
#include "libs/orvex/codec/proto/header.h"

#include <gtest/gtest.h>

#include "libs/orvex/codec/proto/codec.h"
#include "wire_check.pb.h"

namespace orvex::proto {
namespace {

// Builds a byte string from integers. The explicit length keeps zero bytes, which a C string
// literal would end at.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Header, Examples) {
  Header h;
  EXPECT_EQ(h.Marshal(), "");
  h.Seq = 1;
  h.Type = 9;
  // 0x28 is Seq (5 << 3) with value 1 and 0x30 is Type (6 << 3) with value 9. The empty texts and
  // zero Status write nothing.
  EXPECT_EQ(h.Marshal(), B({0x28, 0x01, 0x30, 0x09}));
  EXPECT_EQ(h.Size(), 4u);
  Header m;
  m.SetMeta("k", "");
  // The entry length is 5: three bytes for key "k" and two for the empty value, which is still
  // written as 0x12 0x00.
  EXPECT_EQ(m.Marshal(), B({0x22, 0x05, 0x0A, 0x01, 0x6B, 0x12, 0x00}));

  Header e;
  // An error converts to true, so EXPECT_FALSE means success. Empty input is a valid header with
  // no fields set.
  EXPECT_FALSE(e.Unmarshal(""));
  EXPECT_EQ(e.Marshal(), "");
}

TEST(Header, RoundTripAndReset) {
  Header h;
  h.Service = "quorbname";
  h.Method = "GetName";
  h.Error = "boom";
  h.MetaData = {{"a", "1"}, {"b", ""}};
  // Needs 41 bits, so a six-byte varint, and would be lost if Seq were cut to 32 bits.
  h.Seq = 1ull << 40;
  h.Type = 11;
  h.Status = 2;
  std::string b = h.Marshal();
  ASSERT_EQ(b.size(), h.Size());
  Header d;
  // Stale values in the target show that a decode through the codec replaces, while Unmarshal
  // alone would merge and keep the unknown "x".
  d.Service = "old";
  d.Seq = 77;
  d.XXX_unrecognized = "x";
  // The codec clears the target first.
  ASSERT_FALSE(TheCodec().Decode(b, Reply(static_cast<Marshaler*>(&d))));
  EXPECT_EQ(d.Service, "quorbname");
  EXPECT_EQ(d.Method, "GetName");
  EXPECT_EQ(d.Error, "boom");
  EXPECT_EQ(d.MetaData, h.MetaData);
  EXPECT_EQ(d.Seq, h.Seq);
  EXPECT_EQ(d.Type, 11u);
  EXPECT_EQ(d.Status, 2u);
  EXPECT_EQ(d.XXX_unrecognized, "");
  // With empty input no field is there to overwrite the old ones, so only the clearing step can
  // empty the header.
  ASSERT_FALSE(TheCodec().Decode("", Reply(static_cast<Marshaler*>(&d))));
  EXPECT_EQ(d.Service, "");
  EXPECT_EQ(d.Seq, 0u);
  EXPECT_TRUE(d.MetaData.empty());
}

// Inputs that must be accepted, each with a check on the decoded header.
TEST(Header, DecodingRules) {
  struct Case {
    const char* name;
    std::string in;
    std::function<void(const Header&)> check;
  };
  std::vector<Case> cases = {
      {"unknown varint field kept and written after field 7", B({0x48, 0x05, 0x28, 0x02}),
       [](const Header& h) {
         EXPECT_EQ(h.Seq, 2u);
         EXPECT_EQ(h.XXX_unrecognized, B({0x48, 0x05}));
         // 0x48 is field 9 as a varint (9 << 3). It came before Seq in the input but is written
         // after it, since unknown bytes are appended last.
         EXPECT_EQ(h.Marshal(), B({0x28, 0x02, 0x48, 0x05}));
       }},
      {"type keeps low 32 bits", B({0x30, 0x8B, 0x80, 0x80, 0x80, 0x10}),  // 2^32 + 11
       [](const Header& h) { EXPECT_EQ(h.Type, 11u); }},
      {"later duplicate key wins",
       B({0x22, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, '1', 0x22, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01,
          '2'}),
       [](const Header& h) { EXPECT_EQ(h.GetMeta("k"), "2"); }},
      {"entry without value", B({0x22, 0x03, 0x0A, 0x01, 'k'}),
       [](const Header& h) {
         // A missing value still creates the key. GetMeta returns an empty text for an absent key
         // too, so only MetaIsExist tells the two apart.
         EXPECT_TRUE(h.MetaIsExist("k"));
         EXPECT_EQ(h.GetMeta("k"), "");
       }},
      {"entry with an extra field skipped", B({0x22, 0x05, 0x0A, 0x01, 'k', 0x18, 0x01}),
       [](const Header& h) { EXPECT_EQ(h.GetMeta("k"), ""); }},
      {"later scalar replaces", B({0x0A, 0x01, 'a', 0x0A, 0x01, 'b'}),
       [](const Header& h) { EXPECT_EQ(h.Service, "b"); }},
      {"nested group skipped", B({0x4B, 0x53, 0x54, 0x4C, 0x30, 0x01}),
       [](const Header& h) {
         // 0x4B opens group 9, 0x53 and 0x54 open and close group 10 inside it, and 0x4C closes
         // group 9. Reading Type afterwards proves that the skip ended on the right byte.
         EXPECT_EQ(h.Type, 1u);
         EXPECT_EQ(h.XXX_unrecognized, B({0x4B, 0x53, 0x54, 0x4C}));
       }},
      {"invalid utf-8 taken as is", B({0x1A, 0x02, 0xFF, 0xFE}),
       [](const Header& h) {
         EXPECT_EQ(h.Error, B({0xFF, 0xFE}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh header per case, because Unmarshal merges and values would carry over.
    Header h;
    auto err = h.Unmarshal(c.in);
    ASSERT_FALSE(err) << err.Text();
    c.check(h);
  }
}

TEST(Header, DecodingErrors) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The overflow case has eleven varint bytes where ten is the limit. The negative length is nine
  // 0xFF and 0x01, which is 2^64 - 1, or -1 as a signed number. 0x4E and 0x4F are unknown field 9
  // with wire types 6 and 7, so their error comes from skipping. In the last case 0x1C is an
  // end-group tag inside a map entry, which gets the skipper's text rather than the header's.
  std::vector<Case> cases = {
      {B({0x02}), "proto: Header: illegal tag 0 (wire type 2)"},
      {B({0x2A, 0x00}), "proto: wrong wireType = 2 for field Seq"},
      {B({0x08, 0x01}), "proto: wrong wireType = 0 for field Service"},
      {B({0x10, 0x01}), "proto: wrong wireType = 0 for field Method"},
      {B({0x18, 0x01}), "proto: wrong wireType = 0 for field Error"},
      {B({0x20, 0x01}), "proto: wrong wireType = 0 for field MetaData"},
      {B({0x35, 0, 0, 0, 0}), "proto: wrong wireType = 5 for field Type"},
      {B({0x39, 0, 0, 0, 0, 0, 0, 0, 0}), "proto: wrong wireType = 1 for field Status"},
      {B({0x0C}), "proto: Header: wiretype end group for non-group"},
      {B({0x28, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "proto: integer overflow"},
      {B({0x28}), "unexpected EOF"},
      {B({0x0A, 0x05, 'a'}), "unexpected EOF"},
      {B({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: negative length found during unmarshaling"},
      {B({0x4E}), "proto: illegal wireType 6"},
      {B({0x4F}), "proto: illegal wireType 7"},
      {B({0x4B, 0x50, 0x01}), "unexpected EOF"},
      {B({0x22, 0x02, 0x0A, 0x05}), "unexpected EOF"},  // entry cannot read past itself
      {B({0x4C}), "proto: Header: wiretype end group for non-group"},
      {B({0x49, 0x00}), "unexpected EOF"},
      {B({0x22, 0x02, 0x1C, 0x00}), "proto: unexpected end of group"},
  };
  for (const auto& c : cases) {
    Header h;
    auto err = h.Unmarshal(c.in);
    EXPECT_TRUE(err) << c.want;
    // The full text is compared, so changing any wording in the decoder or the wire helpers breaks
    // this test.
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(Header, Accessors) {
  Header h;
  EXPECT_EQ(h.GetMeta("x"), "");
  EXPECT_FALSE(h.MetaIsExist("x"));
  h.SetMeta("x", "1");
  EXPECT_EQ(h.GetMeta("x"), "1");
  h.SetMetaData({{"y", "2"}});
  // SetMetaData replaces the whole map, so "x" from the earlier SetMeta is gone.
  EXPECT_FALSE(h.MetaIsExist("x"));
  h.SetService("s");
  h.SetSeq(3);
  // The clone owns its own texts and map; the Reset of the source below must not reach it.
  auto c = h.Clone();
  EXPECT_EQ(c->GetService(), "s");
  EXPECT_EQ(c->GetSeq(), 3u);
  EXPECT_EQ(c->GetMeta("y"), "2");
  h.Reset();
  EXPECT_EQ(h.Size(), 0u);
  EXPECT_EQ(c->GetService(), "s");
  Header t;
  t.Service = "q\"n";
  t.Seq = 1;
  // The quote inside the name comes out escaped, and the unset fields leave no trace or extra
  // space.
  EXPECT_EQ(t.String(), "Service:\"q\\\"n\" Seq:1");
}

TEST(Header, BytesMatchRuntime) {
  Header h;
  h.Service = "quorbname";
  h.Method = "GetName";
  h.Error = "e";
  h.MetaData = {{"orvex_ignore_reply", "yes"}};
  // 300 takes two varint bytes, 0xAC 0x02, so the comparison covers a multi-byte number as well.
  h.Seq = 300;
  h.Type = 11;
  h.Status = 1;
  orvex_check::Header r;
  // The generated message acts as an independent reader of the hand-written bytes.
  ASSERT_TRUE(r.ParseFromString(h.Marshal()));
  EXPECT_EQ(r.service(), "quorbname");
  EXPECT_EQ(r.method(), "GetName");
  EXPECT_EQ(r.error(), "e");
  EXPECT_EQ(r.metadata().at("orvex_ignore_reply"), "yes");
  EXPECT_EQ(r.seq(), 300u);
  EXPECT_EQ(r.type(), 11u);
  EXPECT_EQ(r.status(), 1u);
  // One map entry: the orders agree, so the bytes must be identical.
  EXPECT_EQ(r.SerializeAsString(), h.Marshal());

  Header back;
  // The other direction: bytes written by the runtime are read by the hand-written decoder.
  ASSERT_FALSE(back.Unmarshal(r.SerializeAsString()));
  EXPECT_EQ(back.Marshal(), h.Marshal());
}

TEST(Codec, RuntimeMessagesAndErrors) {
  orvex_check::Data d;
  d.set_app("abc");
  auto enc = TheCodec().Encode(Arg(static_cast<const google::protobuf::MessageLite*>(&d)));
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc.value(), B({0x0A, 0x03, 'a', 'b', 'c'}));
  orvex_check::Data out;
  // A field that the input does not contain, to show that decoding clears runtime messages as
  // well.
  out.set_name("stale");
  ASSERT_FALSE(
      TheCodec().Decode(enc.value(), Reply(static_cast<google::protobuf::MessageLite*>(&out))));
  EXPECT_EQ(out.app(), "abc");
  EXPECT_EQ(out.name(), "");
  // Field 1 announces nine bytes and none follow. The parse failure is reported as the codec's own
  // fixed text.
  EXPECT_EQ(TheCodec()
                .Decode(B({0x0A, 0x09}), Reply(static_cast<google::protobuf::MessageLite*>(&out)))
                .Text(),
            kErrRuntimeDecode);
  // An empty Arg or Reply holds no message, so both calls must fail, even though empty input is
  // valid for a real target.
  EXPECT_TRUE(TheCodec().Encode(Arg()).error());
  EXPECT_TRUE(TheCodec().Decode("", Reply()));
  auto m = TheCodec().NewMessage();
  // A new message comes with a header already in place, so callers can fill it directly.
  ASSERT_TRUE(m->header);
  EXPECT_EQ(m->header->Size(), 0u);
  EXPECT_TRUE(m->Data.empty());
}

}  // namespace
}  // namespace orvex::proto

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

namespace orvex::proto {
namespace {

TEST(Header, RuntimeKnowsTheRecord) {
  // This call registers the file, so it must come before the direct pool lookup below.
  const auto* d = Header::Descriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->full_name(), "proto.Header");
  // The map counts as one field; its entry type is nested and adds none.
  EXPECT_EQ(d->field_count(), 7);
  EXPECT_EQ(d->file()->name(), "header.proto");
  ASSERT_NE(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
                "proto.Header.MetaDataEntry"),
            nullptr);
  EXPECT_TRUE(d->FindFieldByName("MetaData")->is_map());
  // The runtime, driven only by the registered descriptor, reads our bytes the same way.
  Header h;
  h.Service = "quorbname";
  h.Seq = 9;
  h.MetaData = {{"k", "v"}};
  // The factory owns the prototypes behind the messages it makes and must outlive them. Declared
  // before m, it is destroyed after it.
  google::protobuf::DynamicMessageFactory f;
  // New returns an object the caller owns, hence the unique_ptr.
  std::unique_ptr<google::protobuf::Message> m(f.GetPrototype(d)->New());
  ASSERT_TRUE(m->ParseFromString(h.Marshal()));
  EXPECT_EQ(m->GetReflection()->GetString(*m, d->FindFieldByName("Service")), "quorbname");
  EXPECT_EQ(m->GetReflection()->GetUInt64(*m, d->FindFieldByName("Seq")), 9u);
  // With a single map entry, iteration order cannot make the bytes differ.
  EXPECT_EQ(m->SerializeAsString(), h.Marshal());
}

}  // namespace
}  // namespace orvex::proto
