// Core types of the RPC framework that need no I/O: header values, the error kinds a
// remote answer carries, the record interface codecs work on, Message and its pools,
// the Codec interface and the connection status flags. Pure: no Asio in here.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/utils/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace orvex {

// Header `Type` values.
inline constexpr uint32_t MessageTypeUnknown = 0;
inline constexpr uint32_t MessageTypeReserved1 = 1;
inline constexpr uint32_t MessageTypeReserved2 = 2;
inline constexpr uint32_t MessageTypeReserved3 = 3;
inline constexpr uint32_t MessageTypeReserved4 = 4;
inline constexpr uint32_t MessageTypeReserved5 = 5;
inline constexpr uint32_t MessageTypeReserved6 = 6;
inline constexpr uint32_t MessageTypeReserved7 = 7;
inline constexpr uint32_t MessageTypeReserved8 = 8;
inline constexpr uint32_t MessageTypeHeartbeat = 9;
inline constexpr uint32_t MessageTypeReserved10 = 10;
inline constexpr uint32_t MessageTypeRequest = 11;
inline constexpr uint32_t MessageTypeResponse = 12;

// Header `Status` values: the class of a failed call.
inline constexpr uint32_t StatusOK = 0;
inline constexpr uint32_t StatusSystemError = 1;
inline constexpr uint32_t StatusUserError = 2;

// An error value that also says whether it is a remote error and of which class.
// It converts to and from utils::Error; the text of a remote error is the remote text.
class Error : public utils::Error {
 public:
  enum class Level : uint8_t { Local, System, User };
  Error() = default;
  Error(const utils::Error& e) : utils::Error(e) {}  // NOLINT: implicit by design
  Error(utils::Error e, Level l) : utils::Error(std::move(e)), level_(l) {}
  bool IsSystemLevel() const { return Failed() && level_ == Level::System; }
  bool IsUserLevel() const { return Failed() && level_ == Level::User; }

 private:
  Level level_ = Level::Local;
};

// A remote error reported with Status 1, and any other reported remote error.
inline Error NewSystemLevelError(std::string s) {
  return Error(utils::Error(std::move(s)), Error::Level::System);
}
inline Error NewUserLevelError(std::string s) {
  return Error(utils::Error(std::move(s)), Error::Level::User);
}

// End of stream between two frames, and a stream that ended inside a piece.
inline const utils::Error& ErrEOF() {
  static const utils::Error e("EOF");
  return e;
}
inline const utils::Error& ErrUnexpectedEOF() {
  static const utils::Error e("unexpected EOF");
  return e;
}

// A record that encodes and decodes itself (the header and the name-service record).
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual std::size_t Size() const = 0;
  virtual std::string Marshal() const = 0;
  // Decodes into the fields as they stand; callers Reset first.
  virtual utils::Error Unmarshal(std::string_view data) = 0;
  virtual void Reset() = 0;
};

// A call argument that is already encoded: its bytes go out unchanged.
struct BroadcastArg {
  std::string data;
};

// What a call sends and what it fills. The caller keeps the pointed-to records alive
// until the call returns.
using Arg = std::variant<std::monostate, const Marshaler*, const google::protobuf::MessageLite*,
                         const BroadcastArg*>;
using Reply = std::variant<std::monostate, Marshaler*, google::protobuf::MessageLite*>;

// The header of a frame, as the framework sees it; the codec supplies the concrete record.
class Header : public Marshaler {
 public:
  virtual std::unique_ptr<Header> Clone() const = 0;
  virtual const std::string& GetError() const = 0;
  virtual std::string GetMeta(const std::string& key) const = 0;
  virtual const std::map<std::string, std::string>& GetMetaData() const = 0;
  virtual const std::string& GetMethod() const = 0;
  virtual uint64_t GetSeq() const = 0;
  virtual const std::string& GetService() const = 0;
  virtual uint32_t GetStatus() const = 0;
  virtual uint32_t GetType() const = 0;
  virtual bool MetaIsExist(const std::string& key) const = 0;
  virtual void SetError(std::string v) = 0;
  virtual void SetMeta(const std::string& key, std::string value) = 0;
  virtual void SetMetaData(std::map<std::string, std::string> m) = 0;
  virtual void SetMethod(std::string v) = 0;
  virtual void SetSeq(uint64_t v) = 0;
  virtual void SetService(std::string v) = 0;
  virtual void SetStatus(uint32_t v) = 0;
  virtual void SetType(uint32_t v) = 0;
};

// One frame's content: its header and the encoded body.
struct Message {
  std::unique_ptr<Header> header;
  std::string Data;
  Header* operator->() { return header.get(); }
  const Header* operator->() const { return header.get(); }
  // Resets the header and empties Data, keeping its storage.
  void Reset() {
    if (header) header->Reset();
    Data.clear();
  }
};

// Turns headers, arguments and results into bytes and back. Any thread.
class Codec {
 public:
  virtual ~Codec() = default;
  // Clears the target first.
  virtual utils::Error Decode(std::string_view data, const Reply& target) const = 0;
  virtual utils::Result<std::string> Encode(const Arg& value) const = 0;
  virtual std::unique_ptr<Message> NewMessage() const = 0;
};

// Pools of messages for one codec. Any thread.
class MessagePool {
 public:
  virtual ~MessagePool() = default;
  virtual std::unique_ptr<Message> Clone(const Message& m) = 0;
  virtual std::unique_ptr<Message> Get() = 0;
  virtual void Put(std::unique_ptr<Message> m) = 0;
};

// Keeps reset messages for reuse.
class DefaultMessagePool : public MessagePool {
 public:
  explicit DefaultMessagePool(const Codec* c) : c_(c) {}
  std::unique_ptr<Message> Clone(const Message& m) override {
    auto n = Get();
    n->header = m.header->Clone();
    return n;
  }
  std::unique_ptr<Message> Get() override {
    {
      std::lock_guard lk(mu_);
      if (!p_.empty()) {
        auto m = std::move(p_.back());
        p_.pop_back();
        return m;
      }
    }
    return c_->NewMessage();
  }
  void Put(std::unique_ptr<Message> m) override {
    if (!m) return;
    m->Reset();
    std::lock_guard lk(mu_);
    if (p_.size() < 4096) p_.push_back(std::move(m));
  }

 private:
  const Codec* c_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Message>> p_;
};

// Makes a new message each time and keeps nothing.
class FakedMessagePool : public MessagePool {
 public:
  explicit FakedMessagePool(const Codec* c) : c_(c) {}
  std::unique_ptr<Message> Clone(const Message& m) override {
    auto n = c_->NewMessage();
    n->header = m.header->Clone();
    return n;
  }
  std::unique_ptr<Message> Get() override { return c_->NewMessage(); }
  void Put(std::unique_ptr<Message>) override {}

 private:
  const Codec* c_;
};

// Connection status: active, closing, closed; never back to active. Any thread.
inline constexpr int32_t StatusActive = 0;
inline constexpr int32_t StatusClosing = 1;
inline constexpr int32_t StatusClosed = 2;
class Status {
 public:
  bool IsActive() const { return v_.load() == StatusActive; }
  bool IsClosing() const { return v_.load() > StatusActive; }
  bool IsClosed() const { return v_.load() == StatusClosed; }
  void ToClosing() { v_.store(StatusClosing); }
  void ToClosed() { v_.store(StatusClosed); }
  // Moves active to closing; false when it already was closing or closed.
  bool TryClosing() {
    int32_t a = StatusActive;
    return v_.compare_exchange_strong(a, StatusClosing);
  }

 private:
  std::atomic<int32_t> v_{StatusActive};
};

}  // namespace orvex
