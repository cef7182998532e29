// The hall directory: the hall servers this login server may send clients to, the five
// address groups `Dispatch` picks from, operator locks and the reconnect addresses.
//
// Sources: the configuration (mini-game hall IDs, overrides), the IP-group service once at
// start (`Fetch`), the center's notices (`JoinIn`, `Leave`) and operator commands (`AddIP`,
// `RemoveIP`, `SetReconnectIP`, `Lock`, `Unlock`).
//
// Invariants kept under the lock, which `Dispatch` relies on:
//   - every group list is ascending and holds each ID at most once;
//   - every ID in a group list is joined, not locked, and has an entry in that group's map;
//   - in the four address groups that entry holds at least one address.
//
// Every operation may be called from any thread; each takes the directory's lock itself.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libs/pactline/uuid.h"
#include "libs/utils/error.h"

namespace brisend::hall {

inline constexpr int GroupTypeSaveMode = 1;
inline constexpr int GroupTypeUnknown = 2;
inline constexpr int GroupTypeWhite = 3;
inline constexpr int GroupTypeBlack = 4;
inline constexpr int GroupTypeMiniGame = 5;

// One hall: its addresses and port. In `hallList` the one address of its join notice; in an
// address group the addresses for clients of that group (port unused there).
struct Hall {
  std::vector<std::string> IPs;
  uint16_t Port = 0;
};

// One group: the halls Dispatch may pick (`List`) and the per-hall records (`Map`). In the
// mini-game group a map entry is null until that hall joins, then it shares the joined record.
struct Halls {
  std::vector<uint32_t> List;
  std::unordered_map<uint32_t, std::shared_ptr<Hall>> Map;
};

// The configured overrides and settings the directory reads.
struct Options {
  std::vector<uint32_t> miniGameIDs;  // expansion of `ids` of section hall
  std::string ip;                     // static hall address
  std::vector<uint16_t> ports;        // static hall ports
  std::string innerIP;                // the same for mini-game (WebSocket) clients
  std::vector<uint16_t> innerPorts;
  std::string kqTestIP;  // test hall for test users of brand 3
  uint16_t kqTestPort = 0;
  int brandID = 0;
  int deployType = 0;      // 1: no IP-group fetch
  std::string ipGroupURL;  // template with one placeholder for the login-server ID
  std::function<bool(uint32_t)> isTestUser;  // absent: nobody is a test user
};

// What Dispatch picked.
struct DispatchResult {
  uint32_t hallID = 0;
  std::string ip;
  uint16_t port = 0;
  utils::Error err;
};

// A copy of the state, for diagnostics and tests.
struct Snapshot {
  std::unordered_map<uint32_t, Hall> hallList;
  std::unordered_set<uint32_t> hallLocked;
  std::array<Halls, 5> groups;  // index = group type - 1; map entries are copies
  std::vector<std::string> reconnectIPs;
};

// Fetches a URL with a deadline; returns the body of a 200 answer or an error.
using Getter = std::function<utils::Result<std::string>(const std::string& url)>;

class Directory {
 public:
  Directory() = default;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Stores the options and enters the mini-game hall IDs (entries pointing to nothing).
  void Init(Options opts);

  // Who is a test user (the environment's test-user set); checked by Dispatch.
  void SetTestUserCheck(std::function<bool(uint32_t)> f);

  // Loads the address groups from the IP-group service for login server `id` (skipped when
  // deploy_type is 1). The request runs before the lock is taken.
  utils::Error Fetch(uint32_t id, const Getter& get);
  // The merge step of Fetch over one answer body.
  utils::Error MergeIPGroups(std::string_view body);

  void JoinIn(uint32_t id, const std::string& ip, uint16_t port);
  void Leave(uint32_t id);
  void Lock(uint32_t id);
  void Unlock(uint32_t id);
  utils::Error AddIP(const std::string& ip, uint32_t id, int64_t group);
  utils::Error RemoveIP(const std::string& ip, uint32_t id, int64_t group);
  void SetReconnectIP(const std::string& key, const std::string& ip);

  // Picks the hall and address for one login. `guid` is the client connection's GUID (only
  // logged), `svrID` the hall the user server named (0: choose), `hashVal` spreads clients.
  DispatchResult Dispatch(const pactline::UUID& guid, uint32_t userID, uint32_t svrID,
                          int64_t weight, uint32_t hashVal, bool isWebsocket) const;

  Snapshot Copy() const;

 private:
  Halls& group(int type) { return groups_[type - 1]; }
  const Halls& group(int type) const { return groups_[type - 1]; }
  bool joined(uint32_t id) const { return hallList_.count(id) != 0; }
  bool locked(uint32_t id) const { return hallLocked_.count(id) != 0; }
  // Enters a joined, unlocked hall into every group whose map holds it with an address.
  void enterLists(uint32_t id);
  void leaveLists(uint32_t id);

  mutable std::shared_mutex mu_;
  Options opts_;
  std::unordered_map<uint32_t, std::shared_ptr<Hall>> hallList_;
  std::unordered_set<uint32_t> hallLocked_;
  std::array<Halls, 5> groups_;
  std::vector<std::string> reconnectIPs_;
};

// The process's directory.
Directory& Default();

// One blocking GET with a deadline (a status other than 200 is an error whose text is the
// status line). Runs on the calling thread: start-up, never an I/O thread.
Getter HTTPGetter(std::chrono::milliseconds deadline = std::chrono::seconds(4));

// The options the configuration gives (test users are checked by the environment).
Options OptionsFromConfig();

// Package functions on the process's directory.
void Init();  // reads the configuration
void Init(Options opts);
// The process start wires the environment's test-user check here (env::IsTestUser).
void SetTestUserCheck(std::function<bool(uint32_t)> f);
utils::Error Fetch(uint32_t id);  // GET with a 4-second deadline
void JoinIn(uint32_t id, const std::string& ip, uint16_t port);
void Leave(uint32_t id);
void Lock(uint32_t id);
void Unlock(uint32_t id);
utils::Error AddIP(const std::string& ip, uint32_t id, int64_t group);
utils::Error RemoveIP(const std::string& ip, uint32_t id, int64_t group);
void SetReconnectIP(const std::string& key, const std::string& ip);
DispatchResult Dispatch(const pactline::UUID& guid, uint32_t userID, uint32_t svrID, int64_t weight,
                        uint32_t hashVal, bool isWebsocket);

}  // namespace brisend::hall
