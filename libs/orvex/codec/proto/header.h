// The RPC frame header, a proto3 record of package "proto" (file header.proto), with a
// hand-written encoder and decoder so that its error texts and field rules are exact.
//
//   1 Service  string     2 Method string     3 Error string
//   4 MetaData map<string,string> (entries: 1 key, 2 value)
//   5 Seq uint64          6 Type uint32       7 Status uint32
//   unknown fields are kept and written again after field 7.
//
// A Header belongs to one message and is used by one task at a time.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "libs/orvex/message.h"

namespace google::protobuf {
class Descriptor;
}

namespace orvex::proto {

class Header final : public orvex::Header {
 public:
  std::string Service;
  std::string Method;
  std::string Error;
  std::map<std::string, std::string> MetaData;
  uint64_t Seq = 0;
  uint32_t Type = 0;
  uint32_t Status = 0;
  std::string XXX_unrecognized;

  std::unique_ptr<orvex::Header> Clone() const override { return std::make_unique<Header>(*this); }
  const std::string& GetError() const override { return Error; }
  std::string GetMeta(const std::string& key) const override;
  const std::map<std::string, std::string>& GetMetaData() const override { return MetaData; }
  const std::string& GetMethod() const override { return Method; }
  uint64_t GetSeq() const override { return Seq; }
  const std::string& GetService() const override { return Service; }
  uint32_t GetStatus() const override { return Status; }
  uint32_t GetType() const override { return Type; }
  bool MetaIsExist(const std::string& key) const override { return MetaData.count(key) != 0; }
  void SetError(std::string v) override { Error = std::move(v); }
  void SetMeta(const std::string& key, std::string value) override {
    MetaData[key] = std::move(value);
  }
  void SetMetaData(std::map<std::string, std::string> m) override { MetaData = std::move(m); }
  void SetMethod(std::string v) override { Method = std::move(v); }
  void SetSeq(uint64_t v) override { Seq = v; }
  void SetService(std::string v) override { Service = std::move(v); }
  void SetStatus(uint32_t v) override { Status = v; }
  void SetType(uint32_t v) override { Type = v; }

  void Reset() override;
  std::size_t Size() const override;
  std::string Marshal() const override;
  // Writes exactly Size() bytes at the end of buf[0, len); returns the count written,
  // or -1 when the buffer is too small.
  long MarshalToSizedBuffer(char* buf, std::size_t len) const;
  long MarshalTo(char* buf, std::size_t len) const {
    return MarshalToSizedBuffer(buf, Size() <= len ? Size() : len);
  }
  utils::Error Unmarshal(std::string_view data) override;
  // One line in the compact text format, for logs.
  std::string String() const;
  // The runtime's descriptor of "proto.Header".
  static const google::protobuf::Descriptor* Descriptor();
};

}  // namespace orvex::proto
