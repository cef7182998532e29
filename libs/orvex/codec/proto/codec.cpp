// The "proto" codec.
#include "libs/orvex/codec/proto/codec.h"

#include <google/protobuf/message_lite.h>

#include <limits>
#include <mutex>
#include <vector>

#include "libs/orvex/codec/proto/descriptor.h"
#include "libs/orvex/codec/proto/header.h"
#include "libs/orvex/tables.h"

namespace orvex::proto {
namespace {

// Size hints of runtime encodings, handed out one per call.
struct CachedProtoBuffer {
  uint32_t lastMarshaledSize = 16;
};
std::mutex g_pool_mu;
std::vector<CachedProtoBuffer> g_pool;

CachedProtoBuffer TakeBuffer() {
  std::lock_guard lk(g_pool_mu);
  if (g_pool.empty()) return {};
  auto b = g_pool.back();
  g_pool.pop_back();
  return b;
}
void GiveBuffer(CachedProtoBuffer b) {
  std::lock_guard lk(g_pool_mu);
  if (g_pool.size() < 1024) g_pool.push_back(b);
}

}  // namespace

utils::Error ProtoCodec::Decode(std::string_view data, const Reply& target) const {
  if (auto* m = std::get_if<Marshaler*>(&target); m && *m) {
    (*m)->Reset();
    return (*m)->Unmarshal(data);
  }
  if (auto* p = std::get_if<google::protobuf::MessageLite*>(&target); p && *p) {
    (*p)->Clear();
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !(*p)->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      return utils::Error(kErrRuntimeDecode);
    }
    return {};
  }
  return utils::Error(kErrNotMessage);
}

utils::Result<std::string> ProtoCodec::Encode(const Arg& value) const {
  if (auto* m = std::get_if<const Marshaler*>(&value); m && *m) return (*m)->Marshal();
  if (auto* p = std::get_if<const google::protobuf::MessageLite*>(&value); p && *p) {
    CachedProtoBuffer b = TakeBuffer();
    std::string out;
    out.reserve(b.lastMarshaledSize);
    if (!(*p)->AppendToString(&out)) {
      GiveBuffer(b);
      return utils::Error("proto: failed to encode message");
    }
    b.lastMarshaledSize = static_cast<uint32_t>(std::min<std::size_t>(out.size(), 0x7FFFFFFF));
    GiveBuffer(b);
    return out;
  }
  return utils::Error(kErrNotMessage);
}

std::unique_ptr<Message> ProtoCodec::NewMessage() const {
  auto m = std::make_unique<Message>();
  m->header = std::make_unique<Header>();
  return m;
}

const ProtoCodec& TheCodec() {
  static const ProtoCodec c;
  return c;
}

utils::Error Register() {
  (void)HeaderDescriptor();  // the runtime learns "proto.Header" at start
  return orvex::RegisterCodec(kCodecName, &TheCodec());
}

}  // namespace orvex::proto
