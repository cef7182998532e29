// Session-record pool and reply-channel registry.
#include "internal/server/node_context.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace brisend::server {
namespace {

// Records kept for reuse; beyond this, returned records are freed.
constexpr std::size_t kPoolCap = 4096;

// Records are made with make_shared, so a record and its count share one block, and only
// a record that nobody else holds goes back: one still read by a handler after its
// connection closed is freed by its last user instead (never reused while in use).
class Pool {
 public:
  NodeContextPtr Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        NodeContextPtr rec = std::move(free_.back());
        free_.pop_back();
        return rec;
      }
    }
    return std::make_shared<NodeContext>();
  }

  // Empties nc; keeps the record when nc was its only holder.
  void Put(NodeContextPtr& nc) {
    if (!nc) return;
    if (nc.use_count() == 1) {
      nc->Reset();
      std::lock_guard lk(mu_);
      if (free_.size() < kPoolCap) free_.push_back(std::move(nc));
    }
    nc.reset();
  }

  std::size_t Size() {
    std::lock_guard lk(mu_);
    return free_.size();
  }

 private:
  std::mutex mu_;
  std::vector<NodeContextPtr> free_;
};

Pool& NcPool() {
  static Pool* p = new Pool();  // never destroyed: records may come back during exit
  return *p;
}

// The reply slots, in shards chosen by the connection GUID: every login adds and removes a
// waiter and the parent link delivers to it, from every I/O loop at once, so one lock for
// all slots would serialise the loops. A shard's lock is held only for the lookup; queues
// are fed outside it.
class Registry {
 public:
  std::shared_ptr<pactline::ReplyQueue> New(const pactline::UUID& guid, std::uint16_t id,
                                            const boost::asio::any_io_executor& ex) {
    Shard& sh = shardOf(guid);
    std::lock_guard lk(sh.mu);
    return renew(sh, guid, id, ex).ReplyChan;
  }

  std::shared_ptr<ReplyWaiter> AddWaiter(const pactline::UUID& guid, std::uint16_t id,
                                         const boost::asio::any_io_executor& ex) {
    auto q = std::make_shared<ReplyWaiter>();
    q->Queue = std::make_shared<pactline::ReplyQueue>(ex, 1);
    Shard& sh = shardOf(guid);
    std::lock_guard lk(sh.mu);
    renew(sh, guid, id, ex).Waiters.push_back(q);
    return q;
  }

  void RemoveWaiter(const pactline::UUID& guid, std::uint16_t id,
                    const std::shared_ptr<ReplyWaiter>& q) {
    Shard& sh = shardOf(guid);
    std::lock_guard lk(sh.mu);
    auto it = sh.map.find(guid);
    if (it == sh.map.end()) return;
    for (auto& rc : it->second) {
      if (rc.MessageID == id) std::erase(rc.Waiters, q);
    }
  }

  // The oldest exchange not yet fed takes the reply; one already fed is skipped, one that
  // ended (its queue holds its own wake-up) refuses, and the next one is tried. Each try
  // marks its waiter under the lock and feeds it outside: a send may resume its receiver at
  // once, and the receiver then takes the lock to leave the list.
  Delivery Deliver(const pactline::UUID& guid, std::uint16_t id, const pactline::Message& m) {
    Delivery d;
    Shard& sh = shardOf(guid);
    for (bool first = true;; first = false) {
      std::shared_ptr<ReplyWaiter> w;
      std::shared_ptr<pactline::ReplyQueue> slot;
      {
        std::lock_guard lk(sh.mu);
        ReplyChannel* rc = find(sh, guid, id);
        if (!rc) return d;  // gone (or never there)
        if (first) {
          d.Found = true;
          d.Created = rc->Created;
          // Nobody waits: the reply stays in the slot until the next exchange renews it.
          if (rc->Waiters.empty()) slot = rc->ReplyChan;
        }
        for (auto& x : rc->Waiters) {
          if (!x->Taken.exchange(true)) {
            w = x;
            break;
          }
        }
      }
      if (slot) {
        d.Delivered = slot->try_send(boost::system::error_code{}, m);
        return d;
      }
      if (!w) return d;
      if (w->Queue->try_send(boost::system::error_code{}, m)) {
        d.Delivered = true;
        return d;
      }
    }
  }

  std::optional<ReplyChannel> Get(const pactline::UUID& guid, std::uint16_t id) {
    Shard& sh = shardOf(guid);
    std::lock_guard lk(sh.mu);
    if (ReplyChannel* rc = find(sh, guid, id)) return *rc;
    return std::nullopt;
  }

  void Del(const pactline::UUID& guid) {
    Shard& sh = shardOf(guid);
    std::lock_guard lk(sh.mu);
    sh.map.erase(guid);
  }

 private:
  static constexpr unsigned kShardBits = 6;

  // A line of its own per shard, so loops working on different shards do not share one.
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<pactline::UUID, std::vector<ReplyChannel>, pactline::UUIDHash> map;
  };

  Shard& shardOf(const pactline::UUID& guid) {
    // The top bits of a multiplicative mix: the map's buckets use the hash's low bits.
    const std::uint64_t h = std::uint64_t{pactline::UUIDHash{}(guid)} * 0x9E3779B97F4A7C15ull;
    return shards_[h >> (64 - kShardBits)];
  }

  static ReplyChannel* find(Shard& sh, const pactline::UUID& guid, std::uint16_t id) {
    auto it = sh.map.find(guid);
    if (it == sh.map.end()) return nullptr;
    for (auto& rc : it->second)
      if (rc.MessageID == id) return &rc;
    return nullptr;
  }

  // The entry for (guid, id), made when missing; its slot emptied of a reply that came too
  // late for its waiter, its Created renewed. Under the shard's lock.
  static ReplyChannel& renew(Shard& sh, const pactline::UUID& guid, std::uint16_t id,
                             const boost::asio::any_io_executor& ex) {
    auto& list = sh.map[guid];
    for (auto& rc : list) {
      if (rc.MessageID != id) continue;
      while (rc.ReplyChan->try_receive([](boost::system::error_code, pactline::Message) {})) {
      }
      rc.Created = std::chrono::steady_clock::now();
      return rc;
    }
    ReplyChannel& rc = list.emplace_back();
    rc.Created = std::chrono::steady_clock::now();
    rc.MessageID = id;
    rc.ReplyChan = std::make_shared<pactline::ReplyQueue>(ex, 1);
    return rc;
  }

  std::array<Shard, std::size_t{1} << kShardBits> shards_;
};

Registry& Replies() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void NodeContext::Reset() {
  Version = 0;
  AppID = 0;
  ChannelID = 0;
  ClientType = 0;
  IP = 0;
  DeviceCode.fill(0);
}

NodeContextPtr NewNodeContext(const pactline::UUID& guid, std::uint64_t version,
                              std::uint32_t appID, std::uint32_t channelID,
                              std::uint16_t clientType, std::string host,
                              std::span<const std::uint8_t> deviceCode, bool isWebsocket,
                              std::uint32_t ip, std::optional<std::shared_ptr<asiox::Event>> done) {
  auto nc = NcPool().Get();
  nc->GUID = guid;
  nc->Version = version;
  nc->AppID = appID;
  nc->ChannelID = channelID;
  nc->ClientType = clientType;
  nc->Host = std::move(host);
  nc->IsWebsocket = isWebsocket;
  nc->IP = ip;
  if (done) nc->Done = std::move(*done);
  std::size_t n = std::min(deviceCode.size(), kDeviceCodeSize);
  std::copy_n(deviceCode.begin(), n, nc->DeviceCode.begin());
  return nc;
}

NodeContextPtr GetNodeContext() {
  return NcPool().Get();
}

void PutNodeContext(NodeContextPtr& nc) {
  NcPool().Put(nc);
}
void PutNodeContext(NodeContextPtr&& nc) {
  NcPool().Put(nc);
}

NodeContextPtr ContextOf(const pactline::Socket& s) {
  return s.GetContext<NodeContext>();
}

std::size_t PooledNodeContexts() {
  return NcPool().Size();
}

std::shared_ptr<pactline::ReplyQueue> NewReplyChannel(const pactline::UUID& guid,
                                                      std::uint16_t msgID,
                                                      const boost::asio::any_io_executor& ex) {
  return Replies().New(guid, msgID, ex);
}

std::optional<ReplyChannel> GetReplyChannel(const pactline::UUID& guid, std::uint16_t msgID) {
  return Replies().Get(guid, msgID);
}

void DelReplyChannel(const pactline::UUID& guid) {
  Replies().Del(guid);
}

std::shared_ptr<ReplyWaiter> AddReplyWaiter(const pactline::UUID& guid, std::uint16_t msgID,
                                            const boost::asio::any_io_executor& ex) {
  return Replies().AddWaiter(guid, msgID, ex);
}

void RemoveReplyWaiter(const pactline::UUID& guid, std::uint16_t msgID,
                       const std::shared_ptr<ReplyWaiter>& waiter) {
  Replies().RemoveWaiter(guid, msgID, waiter);
}

Delivery DeliverReplyChannel(const pactline::UUID& guid, std::uint16_t msgID,
                             const pactline::Message& reply) {
  return Replies().Deliver(guid, msgID, reply);
}

}  // namespace brisend::server
