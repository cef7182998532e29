// What the connection streams (TCP here, WebSocket in the client front end) put each
// connection on, chosen so that an idle connection holds as little as possible.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <new>

namespace pactline {

using ConnStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// One of a fixed set of strands of io, handed out in turn. Connections share them: a
// connection's handlers still never run at the same time, and a connection costs no strand
// of its own (about 100 bytes each). Handlers on these strands must not block, which holds
// for every I/O handler here. Any thread.
ConnStrand SharedStrand(boost::asio::io_context& io);

// The io_context under ex: ex itself, or under the strand ex wraps; null for other executors.
boost::asio::io_context* IoContextOf(const boost::asio::any_io_executor& ex);

// A strand for short handlers that must not run at once: the loop itself when ex is on a
// loop run by one thread, one of the shared strands when another io_context lies under ex
// (nothing allocated), else a strand of its own. Any thread.
boost::asio::any_io_executor StrandFor(const boost::asio::any_io_executor& ex);

// Moves a connection onto ex (its strand), as a socket of type Socket. A connection that
// cannot be moved is dropped: the socket returned is then closed.
template <class Socket, class Executor>
Socket MoveSocket(boost::asio::ip::tcp::socket s, const Executor& ex) {
  boost::system::error_code ec;
  if (!s.is_open()) return Socket(ex);
  auto proto = s.local_endpoint(ec).protocol();
  if (ec) return Socket(ex);
  auto fd = s.release(ec);
  if (ec) return Socket(ex);
  return Socket(ex, proto, fd);
}

// Allocates exactly what is asked with operator new. A connection's pending read wait lives
// as long as the connection is idle; from Asio's per-thread recycling cache it would often
// take a block left by a larger operation (an accept, a coroutine step) and keep all of it.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() noexcept = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace pactline
