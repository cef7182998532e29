// Wire code of the name-service record.
#include "libs/namepb/data.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "libs/orvex/codec/proto/descriptor.h"
#include "libs/orvex/codec/proto/wire.h"

namespace namepb {

using orvex::proto::AppendBytesField;
using orvex::proto::ReadLength;
using orvex::proto::ReadVarint;
using orvex::proto::SizeVarint;
using orvex::proto::SkipField;

// Unknown bytes are dropped too; otherwise the next Marshal would write them out again.
void Data::Reset() {
  App.clear();
  Name.clear();
  XXX_unrecognized.clear();
}

// Must count exactly what Marshal writes: one tag byte, the length as a varint, then the text.
// "abc" takes 1 + 1 + 3 = 5 bytes; a text of 128 bytes needs a two-byte length and takes 131.
std::size_t Data::Size() const {
  std::size_t n = 0;
  if (!App.empty()) n += 1 + SizeVarint(App.size()) + App.size();
  if (!Name.empty()) n += 1 + SizeVarint(Name.size()) + Name.size();
  return n + XXX_unrecognized.size();
}

std::string Data::Marshal() const {
  std::string out;
  out.reserve(Size());
  // The tag is the field number times 8 plus wire type 2: 0x0A for field 1, 0x12 for field 2.
  if (!App.empty()) AppendBytesField(out, 0x0A, App);
  if (!Name.empty()) AppendBytesField(out, 0x12, Name);
  out.append(XXX_unrecognized);
  return out;
}

// Does not clear the record first: a repeated field replaces the earlier value, and unknown bytes
// are added to those already held. After an error, fields read up to that point stay set. Call
// Reset before reusing a record.
utils::Error Data::Unmarshal(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size()) {
    // Remembers where the tag starts, because an unknown field is skipped and stored together with
    // its tag.
    std::size_t pre = i;
    uint64_t wire = 0;
    if (auto e = ReadVarint(d, i, wire)) return e;
    // The narrowing can turn an oversized field number negative, which the check for field <= 0
    // then rejects.
    auto field = static_cast<int32_t>(wire >> 3);
    uint64_t wt = wire & 7;
    if (wt == 4) return utils::Error("proto: Data: wiretype end group for non-group");
    if (field <= 0)
      return utils::Error(fmt::format("proto: Data: illegal tag {} (wire type {})", field, wt));
    if (field == 1 || field == 2) {
      if (wt != 2)
        return utils::Error(fmt::format("proto: wrong wireType = {} for field {}", wt,
                                        field == 1 ? "App" : "Name"));
      std::size_t end = 0;
      if (auto e = ReadLength(d, i, end)) return e;
      (field == 1 ? App : Name) = std::string(d.substr(i, end - i));
      i = end;
      continue;
    }
    std::size_t n = 0;
    if (auto e = SkipField(d.substr(pre), n)) return e;
    XXX_unrecognized.append(d.substr(pre, n));
    i = pre + n;
  }
  return {};
}

std::string Data::String() const {
  std::string out;
  if (!App.empty()) out += "App:" + orvex::proto::QuoteText(App);
  if (!Name.empty())
    out += std::string(out.empty() ? "" : " ") + "Name:" + orvex::proto::QuoteText(Name);
  return out;
}

const google::protobuf::Descriptor* Data::Descriptor() {
  namespace gp = google::protobuf;
  // The static initialiser runs once, even when several threads arrive together, so the file is
  // added to the pool a single time.
  static const gp::Descriptor* d = [] {
    gp::FileDescriptorProto f;
    f.set_name("quorbname.proto");
    f.set_package("namepb");
    f.set_syntax("proto3");
    auto* m = f.add_message_type();
    m->set_name("Data");
    // Numbers follow the order of the list, so App gets 1 and Name gets 2, matching the tags used
    // by Marshal.
    int n = 1;
    for (const char* name : {"App", "Name"}) {
      auto* fd = m->add_field();
      fd->set_name(name);
      fd->set_number(n++);
      fd->set_label(gp::FieldDescriptorProto::LABEL_OPTIONAL);
      fd->set_type(gp::FieldDescriptorProto::TYPE_STRING);
      fd->set_json_name(name);
    }
    // Has to come before the lookup, which finds only types from files already added.
    orvex::proto::AddGeneratedFile(f);
    return gp::DescriptorPool::generated_pool()->FindMessageTypeByName("namepb.Data");
  }();
  return d;
}

void Register() {
  (void)Data::Descriptor();
}

}  // namespace namepb
