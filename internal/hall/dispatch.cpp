// Dispatch: the hall and address for one login, from the weight group, the hash and the
// configured overrides. Reads the directory under its read lock and never changes it.
#include <mutex>

#include "internal/hall/hall.h"
#include "internal/pkg/log/log.h"

namespace brisend::hall {
namespace {

struct WeightGroup {
  int type;
  const char* label;
};

WeightGroup groupOf(int64_t weight) {
  if (weight > 100) return {GroupTypeUnknown, "unknown"};
  if (weight < 0) return {GroupTypeBlack, "black"};
  if (weight == 0) return {GroupTypeSaveMode, "safemode"};
  return {GroupTypeWhite, "white"};
}

bool hasAddr(const std::shared_ptr<Hall>& h) {
  return h && !h->IPs.empty();
}

template <class T>
const T& pick(const std::vector<T>& v, uint32_t hashVal) {
  return v[hashVal % v.size()];
}

}  // namespace

DispatchResult Directory::Dispatch(const pactline::UUID& guid, uint32_t userID, uint32_t svrID,
                                   int64_t weight, uint32_t hashVal, bool isWebsocket) const {
  std::shared_lock lk(mu_);
  DispatchResult r;
  r.hallID = svrID;
  bool found = false;  // the error text is made only when no hall was found
  const char* label = "";
  const Halls* chosen = nullptr;

  if (isWebsocket) {
    chosen = &group(GroupTypeMiniGame);
    if (svrID != 0) {
      if (auto it = hallList_.find(svrID); it != hallList_.end() && !it->second->IPs.empty()) {
        r.ip = it->second->IPs.front();
        r.port = it->second->Port;
        found = true;
      }
    } else if (!chosen->List.empty()) {
      r.hallID = pick(chosen->List, hashVal);
      auto it = chosen->Map.find(r.hallID);
      if (it != chosen->Map.end() && hasAddr(it->second)) {
        r.ip = it->second->IPs.front();
        r.port = it->second->Port;
        found = true;
      }
    }
  } else {
    WeightGroup wg = groupOf(weight);
    label = wg.label;
    chosen = &group(wg.type);
    if (svrID == 0 && !chosen->List.empty()) r.hallID = pick(chosen->List, hashVal);
    if (r.hallID != 0) {
      auto joinedRec = hallList_.find(r.hallID);
      if (joinedRec != hallList_.end()) {
        auto entry = chosen->Map.find(r.hallID);
        if (entry != chosen->Map.end()) {
          if (hasAddr(entry->second)) {
            r.ip = pick(entry->second->IPs, hashVal);
            r.port = joinedRec->second->Port;
            found = true;
          }
        } else if (svrID != 0 && !reconnectIPs_.empty()) {
          r.ip = pick(reconnectIPs_, hashVal);
          r.port = joinedRec->second->Port;
          found = true;
        }
      }
    }
  }

  // Configured overrides, applied whatever the directory found.
  const std::string* staticIP = &opts_.ip;
  const std::vector<uint16_t>* ports = &opts_.ports;
  if (isWebsocket && !opts_.innerIP.empty()) {
    staticIP = &opts_.innerIP;
    ports = &opts_.innerPorts;
  }
  if (!staticIP->empty()) {
    if (!ports->empty()) {
      r.ip = *staticIP;
      r.port = pick(*ports, hashVal);
      found = true;
    } else if (found) {
      r.ip = *staticIP;
    }
  }
  if (opts_.brandID == 3 && opts_.isTestUser && opts_.isTestUser(userID)) {
    r.ip = opts_.kqTestIP;
    r.port = opts_.kqTestPort;
  }

  if (!found) r.err = utils::Error("not available hall");
  // The fields are built only when the line is written.
  if (log::DebugEnabled())
    log::Debug("hall dispatch", {{"rid", guid.Int()},
                                 {"guid", guid.String()},
                                 {"userID", userID},
                                 {"hallID", r.hallID},
                                 {"weight", weight},
                                 {"hashVal", hashVal},
                                 {"isMinGame", isWebsocket},
                                 {"group", label},
                                 {"ip", r.ip},
                                 {"port", r.port},
                                 {"hallList", chosen->List}});
  return r;
}

}  // namespace brisend::hall
