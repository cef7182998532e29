// The context of one call: how long to wait for the answer, an optional cancel event and
// values under ContextKey names. A copyable value; the caller builds it per call.
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "libs/asio_impl/event.h"

namespace orvex {

using ContextKey = std::string;
inline const ContextKey ContextKeyServiceAddr = "orvex_service_addr";  // std::string host:port
inline const ContextKey ContextKeyIgnoreReply = "orvex_ignore_reply";  // any value
inline const ContextKey ContextKeyMetaData = "orvex_meta_data";        // std::map<string,string>

using MetaMap = std::map<std::string, std::string>;

struct Context {
  // Bounds the wait for the answer, counted from when the request is queued (a dial to a
  // new instance runs first, unbounded by it). Unset: wait for the answer or the end of
  // the connection.
  std::optional<std::chrono::steady_clock::duration> timeout;
  // Absolute deadline; the earlier of the two applies.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set to cancel the wait (the call then ends with "client request timeout").
  std::shared_ptr<asiox::Event> cancel;
  std::map<ContextKey, std::any> values;

  Context& WithTimeout(std::chrono::steady_clock::duration d) {
    timeout = d;
    return *this;
  }
  Context& WithValue(const ContextKey& k, std::any v) {
    values[k] = std::move(v);
    return *this;
  }
  const std::any* Value(const ContextKey& k) const {
    auto it = values.find(k);
    return it == values.end() ? nullptr : &it->second;
  }
  bool HasEnd() const { return timeout || deadline || cancel; }
};

}  // namespace orvex
