#include "internal/env/redis/asio_adapter.h"

#include <boost/asio/posix/descriptor_base.hpp>
#include <boost/asio/post.hpp>

namespace brisend::env::redis {

namespace asio = boost::asio;

AsioAdapter::AsioAdapter(redisAsyncContext* ac, const asio::any_io_executor& strand)
    : ac_(ac), sd_(strand, ac->c.fd) {}

void AsioAdapter::Attach(redisAsyncContext* ac, const asio::any_io_executor& strand) {
  auto a = std::make_shared<AsioAdapter>(ac, strand);
  a->self_ = a;
  ac->ev.data = a.get();
  ac->ev.addRead = &AddRead;
  ac->ev.delRead = &DelRead;
  ac->ev.addWrite = &AddWrite;
  ac->ev.delWrite = &DelWrite;
  ac->ev.cleanup = &Cleanup;
}

void AsioAdapter::ArmRead() {
  if (readArmed_ || !ac_) return;
  readArmed_ = true;
  sd_.async_wait(asio::posix::descriptor_base::wait_read,
                 [self = shared_from_this()](const boost::system::error_code& ec) {
                   self->readArmed_ = false;
                   if (ec || !self->ac_ || !self->reading_) return;
                   redisAsyncHandleRead(self->ac_);  // may free the context (ac_ = null)
                   if (self->ac_ && self->reading_) self->ArmRead();
                 });
}

void AsioAdapter::ArmWrite() {
  if (writeArmed_ || !ac_) return;
  writeArmed_ = true;
  sd_.async_wait(asio::posix::descriptor_base::wait_write,
                 [self = shared_from_this()](const boost::system::error_code& ec) {
                   self->writeArmed_ = false;
                   if (ec || !self->ac_ || !self->writing_) return;
                   self->flushing_ = true;
                   redisAsyncHandleWrite(self->ac_);
                   self->flushing_ = false;
                   if (self->ac_ && self->writing_) self->ArmWrite();
                 });
}

void AsioAdapter::PostFlush() {
  if (flushPosted_ || writeArmed_ || !ac_) return;
  flushPosted_ = true;
  asio::post(sd_.get_executor(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    if (!self->ac_ || !self->writing_ || self->writeArmed_) return;
    // What the socket does not take now makes hiredis ask again (AddWrite while flushing):
    // that output waits for writability.
    self->flushing_ = true;
    redisAsyncHandleWrite(self->ac_);  // may free the context (ac_ = null)
    self->flushing_ = false;
  });
}

void AsioAdapter::AddRead(void* p) {
  auto* a = static_cast<AsioAdapter*>(p);
  a->reading_ = true;
  a->ArmRead();
}
void AsioAdapter::DelRead(void* p) {
  static_cast<AsioAdapter*>(p)->reading_ = false;
}
void AsioAdapter::AddWrite(void* p) {
  auto* a = static_cast<AsioAdapter*>(p);
  a->writing_ = true;
  // Until connected, writability is what says the connect finished.
  if (a->flushing_ || !a->ac_ || !(a->ac_->c.flags & REDIS_CONNECTED)) {
    a->ArmWrite();
  } else {
    a->PostFlush();
  }
}
void AsioAdapter::DelWrite(void* p) {
  static_cast<AsioAdapter*>(p)->writing_ = false;
}

void AsioAdapter::Cleanup(void* p) {
  auto* a = static_cast<AsioAdapter*>(p);
  a->ac_ = nullptr;
  a->reading_ = a->writing_ = false;
  boost::system::error_code ec;
  a->sd_.cancel(ec);
  (void)a->sd_.release();           // hiredis closes the socket itself
  auto keep = std::move(a->self_);  // may be the last owner; pending waits hold their own
}

}  // namespace brisend::env::redis
