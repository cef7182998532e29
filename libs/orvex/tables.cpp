// Registration tables of the RPC framework.
#include "libs/orvex/tables.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

namespace orvex {
namespace {

// Holds the process-wide name tables for codecs, protocols and transporters behind one mutex. The
// Register functions refuse a name already present and remember the first one added to each table;
// the getters look a name up under the same lock and hand back a pointer or a copy. Nothing is
// ever removed, so a pointer obtained once stays in its table.
struct Tables {
  std::mutex mu;  // registration runs before tasks start; the lock keeps tests honest
  std::map<std::string, const Codec*> codecs;
  std::map<std::string, Protocol*> protocols;
  std::map<std::string, TransporterCreater> transporterCreaters;
  std::map<std::string, ServerTransporterCreater> serverTransporterCreaters;
  std::map<std::string, std::unique_ptr<MessagePool>> messagePools;
  std::string firstCodecName, firstProtocolName, firstTransporterName;
};

// Built on first use, so registration does not depend on the order in which static objects are
// initialised.
Tables& T() {
  static Tables t;
  return t;
}

}  // namespace

// Also creates the codec's message pool, so both tables share the same names. The codec is kept as
// a raw pointer and must outlive its use through the tables.
utils::Error RegisterCodec(const std::string& name, const Codec* c) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  if (t.codecs.count(name)) return utils::Error(fmt::format("codec {} already exist", name));
  // Must be tested before the insertion below, which makes the table non-empty.
  if (t.codecs.empty()) t.firstCodecName = name;
  t.codecs[name] = c;
  t.messagePools[name] = std::make_unique<DefaultMessagePool>(c);
  return {};
}

utils::Error RegisterProtocol(const std::string& name, Protocol* p) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  if (t.protocols.count(name)) return utils::Error(fmt::format("protocol {} already exist", name));
  if (t.protocols.empty()) t.firstProtocolName = name;
  t.protocols[name] = p;
  return {};
}

utils::Error RegisterTransporter(const std::string& name, TransporterCreater client,
                                 ServerTransporterCreater server) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  // Checking the client table is enough, because both tables are filled together.
  if (t.transporterCreaters.count(name))
    return utils::Error(fmt::format("transporter {} already exist", name));
  if (t.transporterCreaters.empty()) t.firstTransporterName = name;
  t.transporterCreaters[name] = std::move(client);
  t.serverTransporterCreaters[name] = std::move(server);
  return {};
}

const Codec* GetCodec(const std::string& name) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  auto it = t.codecs.find(name);
  return it == t.codecs.end() ? nullptr : it->second;
}

Protocol* GetProtocol(const std::string& name) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  auto it = t.protocols.find(name);
  return it == t.protocols.end() ? nullptr : it->second;
}

// Returns a copy, so the caller can invoke it after the lock is released.
TransporterCreater GetTransporter(const std::string& name) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  auto it = t.transporterCreaters.find(name);
  return it == t.transporterCreaters.end() ? TransporterCreater() : it->second;
}

ServerTransporterCreater GetServerTransporter(const std::string& name) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  auto it = t.serverTransporterCreaters.find(name);
  return it == t.serverTransporterCreaters.end() ? ServerTransporterCreater() : it->second;
}

// The table keeps ownership; callers must not delete the pool.
MessagePool* GetMessagePool(const std::string& codecName) {
  auto& t = T();
  std::lock_guard lk(t.mu);
  auto it = t.messagePools.find(codecName);
  return it == t.messagePools.end() ? nullptr : it->second.get();
}

std::unique_ptr<MessagePool> NewFakedMessagePool(const std::string& codecName) {
  // GetCodec takes and releases the lock itself; holding it here would deadlock.
  const Codec* c = GetCodec(codecName);
  if (!c) return nullptr;
  return std::make_unique<FakedMessagePool>(c);
}

// Returned by value, so the string is copied while the lock is held.
std::string FirstCodecName() {
  std::lock_guard lk(T().mu);
  return T().firstCodecName;
}
std::string FirstProtocolName() {
  std::lock_guard lk(T().mu);
  return T().firstProtocolName;
}
std::string FirstTransporterName() {
  std::lock_guard lk(T().mu);
  return T().firstTransporterName;
}

}  // namespace orvex
