// File descriptors of the hand-written records, added to the protobuf runtime's
// generated pool once, on first use (no static constructors), so that the runtime knows
// "proto.Header" and friends by name, as generated code would make it.
#pragma once

#include <string>

namespace google::protobuf {
class Descriptor;
class FileDescriptorProto;
}  // namespace google::protobuf

namespace orvex::proto {

// Adds the file to the generated pool unless a file of that name is there already.
void AddGeneratedFile(const google::protobuf::FileDescriptorProto& f);
// "proto.Header" from "header.proto" (registered on first call).
const google::protobuf::Descriptor* HeaderDescriptor();

}  // namespace orvex::proto
