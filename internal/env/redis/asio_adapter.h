// Runs a hiredis async context on an Asio strand: hiredis's event hooks (addRead, delRead,
// addWrite, delWrite, cleanup) become async_wait calls on the context's socket.
// Strand only: every hiredis call and every hook runs on the strand given to Attach.
// Once connected, output is written from a task posted to the strand (the socket is nearly
// always writable, and commands submitted in the same turn go out in one write); only output
// the socket did not take waits for writability.
#pragma once

#include <hiredis/async.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>

namespace brisend::env::redis {

class AsioAdapter : public std::enable_shared_from_this<AsioAdapter> {
 public:
  // Hooks the context's events to `strand`. The adapter lives until hiredis calls cleanup
  // (when the context is freed); the socket stays owned by hiredis.
  static void Attach(redisAsyncContext* ac, const boost::asio::any_io_executor& strand);

  AsioAdapter(redisAsyncContext* ac, const boost::asio::any_io_executor& strand);

 private:
  static void AddRead(void* p);
  static void DelRead(void* p);
  static void AddWrite(void* p);
  static void DelWrite(void* p);
  static void Cleanup(void* p);
  void ArmRead();
  void ArmWrite();
  void PostFlush();

  redisAsyncContext* ac_;
  boost::asio::posix::stream_descriptor sd_;
  bool reading_ = false, writing_ = false;
  bool readArmed_ = false, writeArmed_ = false;
  bool flushPosted_ = false, flushing_ = false;
  std::shared_ptr<AsioAdapter> self_;  // held until cleanup
};

}  // namespace brisend::env::redis
