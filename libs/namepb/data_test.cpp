// Name-service record: examples, decoding rules and errors, runtime cross-check.
#include "libs/namepb/data.h"

#include <gtest/gtest.h>

#include "wire_check.pb.h"

namespace namepb {
namespace {

// Taking int values lets the tests list bytes above 0x7F without narrowing errors, and zero bytes
// without ending the string.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Data, Examples) {
  Data req;
  EXPECT_EQ(req.Marshal(), "");  // empty App: empty body
  req.App = "abc";
  EXPECT_EQ(req.Marshal(), B({0x0A, 0x03, 0x61, 0x62, 0x63}));
  Data rep;
  rep.Name = "xyz";
  EXPECT_EQ(rep.Marshal(), B({0x12, 0x03, 0x78, 0x79, 0x7A}));
  EXPECT_EQ(rep.Size(), 5u);
}

TEST(Data, Decoding) {
  Data d;
  // Unmarshal returns an error that tests true on failure, so ASSERT_FALSE means success. Empty
  // input is a valid record.
  ASSERT_FALSE(d.Unmarshal(""));
  EXPECT_EQ(d.GetName(), "");
  // Both fields and an unknown one: decodes, unknown bytes kept and written again.
  std::string in = B({0x0A, 0x01, 'a', 0x12, 0x01, 'n', 0x48, 0x07});
  // The byte 0x48 is 9 * 8 + 0, an unknown field 9 holding the varint 7.
  ASSERT_FALSE(d.Unmarshal(in));
  EXPECT_EQ(d.App, "a");
  EXPECT_EQ(d.Name, "n");
  EXPECT_EQ(d.Marshal(), in);

  struct Case {
    std::string in;
    const char* want;
  };
  // Tags split into number and wire type: 0x10 is field 2 type 0, 0x02 is field 0 type 2, 0x0C is
  // field 1 type 4, and 0x4E is field 9 type 6. The text case announces four bytes and has one.
  // The first long length runs to eleven bytes, where a 64-bit varint has at most ten; the second
  // is ten bytes long and reads as -1 when signed.
  std::vector<Case> cases = {
      {B({0x10, 0x01}), "proto: wrong wireType = 0 for field Name"},
      {B({0x08, 0x01}), "proto: wrong wireType = 0 for field App"},
      {B({0x02}), "proto: Data: illegal tag 0 (wire type 2)"},
      {B({0x0C}), "proto: Data: wiretype end group for non-group"},
      {B({0x12, 0x04, 'x'}), "unexpected EOF"},
      {B({0x4E}), "proto: illegal wireType 6"},
      {B({0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       kErrIntOverflowQuorbname},
      {B({0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       kErrInvalidLengthQuorbname},
  };
  for (const auto& c : cases) {
    // A new record for each case, as Unmarshal keeps what an earlier call stored.
    Data x;
    EXPECT_EQ(x.Unmarshal(c.in).Text(), c.want);
  }
}

TEST(Data, BytesMatchRuntime) {
  orvex_check::Extra e;
  e.set_app("app");
  e.set_name("srv-1");
  // These three fields are unknown to Data and must come through as raw bytes.
  e.set_more(5);
  e.set_f(7);
  e.set_b("zz");
  std::string wire = e.SerializeAsString();
  Data d;
  ASSERT_FALSE(d.Unmarshal(wire));
  EXPECT_EQ(d.App, "app");
  EXPECT_EQ(d.Name, "srv-1");
  EXPECT_EQ(d.Marshal(),
            wire);  // unknown fields come back after field 2, as the runtime wrote them

  orvex_check::Data r;
  // Leaves just App and Name, so both encoders are compared on the declared fields alone.
  d.XXX_unrecognized.clear();
  ASSERT_TRUE(r.ParseFromString(d.Marshal()));
  EXPECT_EQ(r.SerializeAsString(), d.Marshal());
}

}  // namespace
}  // namespace namepb

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

namespace namepb {
namespace {

TEST(Data, RuntimeKnowsTheRecord) {
  Register();
  const auto* d = Data::Descriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->full_name(), "namepb.Data");
  EXPECT_EQ(d->file()->name(), "quorbname.proto");
  // Builds a message from the descriptor alone, without a generated class. The factory must
  // outlive its messages, so it is declared before m and destroyed after it.
  google::protobuf::DynamicMessageFactory f;
  std::unique_ptr<google::protobuf::Message> m(f.GetPrototype(d)->New());
  Data x;
  x.App = "abc";
  x.Name = "xyz";
  ASSERT_TRUE(m->ParseFromString(x.Marshal()));
  EXPECT_EQ(m->GetReflection()->GetString(*m, d->FindFieldByName("Name")), "xyz");
  EXPECT_EQ(m->SerializeAsString(), x.Marshal());
}

}  // namespace
}  // namespace namepb
