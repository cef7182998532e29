// The request of one channel login as a verifier reads it: the caller's session record, the
// path segments of the login URI and the query parameters (several values per name).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/node_context.h"

namespace brisend::thirdparty {

struct Params {
  // The caller's session record (shared: it stays valid while the request uses it).
  server::NodeContextPtr NodeContext;
  std::vector<std::string> URIParams;
  std::map<std::string, std::vector<std::string>, std::less<>> RawParams;

  // The session record; an all-zero one when none is set.
  const server::NodeContext& Node() const {
    static const server::NodeContext kEmpty{};
    return NodeContext ? *NodeContext : kEmpty;
  }
  // The first value of key; empty when the key is absent or has no value.
  std::string Get(std::string_view key) const {
    auto it = RawParams.find(key);
    if (it == RawParams.end() || it->second.empty()) return {};
    return it->second.front();
  }
  // key holds value alone.
  void Set(std::string_view key, std::string value) {
    auto& v = RawParams[std::string(key)];
    v.clear();
    v.push_back(std::move(value));
  }
  void Add(std::string_view key, std::string value) {
    RawParams[std::string(key)].push_back(std::move(value));
  }
  void Del(std::string_view key) {
    auto it = RawParams.find(key);
    if (it != RawParams.end()) RawParams.erase(it);
  }
};

}  // namespace brisend::thirdparty
