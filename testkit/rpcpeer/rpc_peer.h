// A fake RPC peer for tests: a TCP listener on 127.0.0.1 (port chosen by the system) that
// speaks the real frame format and serves "quorbname.GetName" (reply Name = prefix + App)
// and heartbeats. Scriptable from the test thread: answer with an error, hold answers,
// close a connection when a request arrives, send a broken frame or body. Runs its own
// I/O thread. All methods are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/orvex/codec/proto/header.h"

namespace testkit {

class RpcPeer {
 public:
  enum class Mode {
    Answer,          // answer every request
    Hold,            // keep requests unanswered until ReleaseHeld
    CloseOnRequest,  // close the connection when a request arrives
    BadMagic,        // answer a request with bytes that are not a frame
    BadBody,         // answer with a body that is not a valid record
    Silent,          // read requests and never answer (heartbeats included)
  };

  RpcPeer();
  ~RpcPeer();
  RpcPeer(const RpcPeer&) = delete;
  RpcPeer& operator=(const RpcPeer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetMode(Mode m);
  void SetNamePrefix(std::string p);
  // Answer requests with this error text and status (empty text: answer normally).
  void SetReplyError(std::string text, uint32_t status);
  // Answer every held request now (in arrival order).
  void ReleaseHeld();
  // Closes every open connection.
  void CloseAll();

  int Requests() const { return requests_.load(); }
  int Heartbeats() const { return heartbeats_.load(); }
  int Connections() const { return connections_.load(); }
  int Held();
  std::vector<orvex::proto::Header> Seen();

  // Waits (up to 20 s) until pred() holds; false on time-out.
  bool WaitFor(const std::function<bool()>& pred);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0}, heartbeats_{0}, connections_{0};
  friend struct Impl;
};

}  // namespace testkit
