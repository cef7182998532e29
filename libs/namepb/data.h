// The name-service record `Data` of package "namepb" (file quorbname.proto): request and
// reply of "quorbname.GetName". Hand-written wire code with the framework's error texts.
//
//   1 App  string   (request: the asking server's application name)
//   2 Name string   (reply: the server name assigned to that application)
//   unknown fields are kept and written again after field 2.
#pragma once

#include <string>

#include "libs/orvex/message.h"

namespace google::protobuf {
class Descriptor;
}

namespace namepb {

inline constexpr const char* kErrInvalidLengthQuorbname =
    "proto: negative length found during unmarshaling";
inline constexpr const char* kErrIntOverflowQuorbname = "proto: integer overflow";
inline constexpr const char* kErrUnexpectedEndOfGroupQuorbname = "proto: unexpected end of group";

class Data final : public orvex::Marshaler {
 public:
  std::string App;
  std::string Name;
  std::string XXX_unrecognized;

  const std::string& GetApp() const { return App; }
  const std::string& GetName() const { return Name; }

  void Reset() override;
  std::size_t Size() const override;
  std::string Marshal() const override;
  utils::Error Unmarshal(std::string_view data) override;
  std::string String() const;
  // The runtime's descriptor of "namepb.Data" (file "quorbname.proto", added on first use).
  static const google::protobuf::Descriptor* Descriptor();
};

// Makes the runtime know "namepb.Data"; call once at start (Descriptor() also does it).
void Register();

}  // namespace namepb
