// The "proto" codec: records that encode themselves use their own methods, any other
// Protocol Buffers message goes through the runtime with a pooled size hint.
#pragma once

#include "libs/orvex/message.h"
#include "libs/utils/error.h"

namespace orvex::proto {

inline constexpr const char* kCodecName = "proto";
inline constexpr const char* kErrRuntimeDecode = "proto: cannot parse invalid wire-format data";
inline constexpr const char* kErrNotMessage = "proto: value is not a protocol buffers message";

class ProtoCodec final : public orvex::Codec {
 public:
  utils::Error Decode(std::string_view data, const Reply& target) const override;
  utils::Result<std::string> Encode(const Arg& value) const override;
  std::unique_ptr<Message> NewMessage() const override;
};

// The process's codec value.
const ProtoCodec& TheCodec();

// Registers the codec under "proto"; call once at start, before any connection.
utils::Error Register();

}  // namespace orvex::proto
