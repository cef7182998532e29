// Runtime descriptors of the hand-written records.
#include "libs/orvex/codec/proto/descriptor.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <deque>
#include <mutex>
#include <set>

namespace orvex::proto {
namespace gp = google::protobuf;

// Hands a file descriptor to the runtime at most once per file name. The lock covers both the name
// check and the hand-over, so two threads registering the same file cannot both add it. A repeated
// name returns silently, even if its content differs.
void AddGeneratedFile(const gp::FileDescriptorProto& f) {
  // Asking the pool first would mark a missing file as bad for good: keep our own list.
  static std::mutex mu;
  static std::set<std::string> added;
  std::lock_guard lk(mu);
  if (!added.insert(f.name()).second) return;
  // The runtime keeps a pointer to the bytes, not a copy: they live as long as the process.
  static std::deque<std::string> kept;
  // Growing a deque at its end leaves existing elements where they are, so pointers handed over
  // earlier stay valid. A vector could move the strings and leave the runtime with dangling data.
  const std::string& bytes = kept.emplace_back(f.SerializeAsString());
  gp::DescriptorPool::InternalAddGeneratedFile(bytes.data(), static_cast<int>(bytes.size()));
}

namespace {

void AddField(gp::DescriptorProto* m, const char* name, int number,
              gp::FieldDescriptorProto::Type t, const char* json) {
  auto* f = m->add_field();
  f->set_name(name);
  f->set_number(number);
  // In a proto3 file this label is what a plain singular field carries.
  f->set_label(gp::FieldDescriptorProto::LABEL_OPTIONAL);
  f->set_type(t);
  f->set_json_name(json);
}

}  // namespace

const gp::Descriptor* HeaderDescriptor() {
  // The static's initializer runs once, even when several threads call first; later calls only
  // return the pointer.
  static const gp::Descriptor* d = [] {
    gp::FileDescriptorProto f;
    f.set_name("header.proto");
    f.set_package("proto");
    f.set_syntax("proto3");
    auto* m = f.add_message_type();
    m->set_name("Header");
    AddField(m, "Service", 1, gp::FieldDescriptorProto::TYPE_STRING, "Service");
    AddField(m, "Method", 2, gp::FieldDescriptorProto::TYPE_STRING, "Method");
    AddField(m, "Error", 3, gp::FieldDescriptorProto::TYPE_STRING, "Error");
    auto* md = m->add_field();
    md->set_name("MetaData");
    md->set_number(4);
    md->set_label(gp::FieldDescriptorProto::LABEL_REPEATED);
    md->set_type(gp::FieldDescriptorProto::TYPE_MESSAGE);
    // The leading dot makes the name fully qualified. The nested type is added further down, which
    // is fine because names are resolved only when the runtime builds the file.
    md->set_type_name(".proto.Header.MetaDataEntry");
    md->set_json_name("MetaData");
    AddField(m, "Seq", 5, gp::FieldDescriptorProto::TYPE_UINT64, "Seq");
    AddField(m, "Type", 6, gp::FieldDescriptorProto::TYPE_UINT32, "Type");
    AddField(m, "Status", 7, gp::FieldDescriptorProto::TYPE_UINT32, "Status");
    auto* e = m->add_nested_type();
    e->set_name("MetaDataEntry");
    // Turns the repeated field into a map for the runtime, which expects the entry to be named
    // after the field plus "Entry", with key as 1 and value as 2.
    e->mutable_options()->set_map_entry(true);
    AddField(e, "key", 1, gp::FieldDescriptorProto::TYPE_STRING, "key");
    AddField(e, "value", 2, gp::FieldDescriptorProto::TYPE_STRING, "value");
    AddGeneratedFile(f);
    return gp::DescriptorPool::generated_pool()->FindMessageTypeByName("proto.Header");
  }();
  return d;
}

}  // namespace orvex::proto
