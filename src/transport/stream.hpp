#pragma once
// Stream: the one byte-stream interface of the data path. TCP sockets, KCP sessions,
// TLS, Snappy framing, the rate limiter, multiplexer streams and port-multiplexed
// connections all implement or decorate it, so the relay, the proxies and the bridge
// only ever see a Stream.
//
// Contract:
// - One read_some and one write may be outstanding at the same time (full duplex), from
//   any coroutines; close() may be called from anywhere, at any time, more than once.
// - read_some reads at least one byte, or fails; the end of the stream is
//   asio::error::eof.
// - write writes the whole buffer unless it fails (then n tells how much went out).
// - A deadline applies to operations running or started before it passes; a passed
//   deadline fails them with errc::timeout. Clearing (nullopt) removes it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tuv::transport {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct IoResult {
  error_code ec;
  size_t n = 0;
};

using ReadableHandler = asio::any_completion_handler<void(error_code)>;

// Whether two executors run on the same I/O context (so on one thread, where each
// context has one).
inline bool SameContext(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

class Stream {
 public:
  virtual ~Stream() = default;

  virtual asio::any_io_executor get_executor() = 0;
  virtual asio::awaitable<IoResult> read_some(std::span<char> buf) = 0;
  virtual asio::awaitable<IoResult> write(std::span<const char> buf) = 0;
  virtual void close() = 0;

  // Waits until a read would find data (or the stream's end or failure), without taking
  // anything. Lets a copy loop borrow its buffer only once data is there, so idle
  // connections hold none. Streams that cannot tell answer at once; the error, if any,
  // is for information only: read_some reports the stream's state.
  virtual asio::awaitable<error_code> wait_readable() { co_return error_code{}; }

  // The same wait without a coroutine: `done` runs once a read would find data, on an
  // executor of the stream's choosing (never inside this call). Sockets and multiplexer
  // streams wait with no more than a small handler, so an idle relay holds no coroutine
  // frame; other streams run wait_readable. One wait at a time; the caller keeps the
  // stream alive until `done` ran.
  virtual void async_wait_readable(ReadableHandler done);

  // Moves the stream's socket to the I/O context of `ex`, so that its completions run on
  // the thread of the work it is handed to (a relay on a multiplexer's context). Only
  // while no operation of the stream is pending and no other thread calls into it.
  // Streams without a socket of their own, or already there, ignore it.
  virtual void rehome(const asio::any_io_executor& ex) { (void)ex; }

  // The executor on which coroutines call this stream without a hop (a multiplexer
  // stream's); a relay of it runs there. Nothing for streams every executor may call.
  virtual std::optional<asio::any_io_executor> home_executor() { return std::nullopt; }

  // "ip:port" (IPv6 in brackets), as the peer and we see the connection.
  virtual std::string local_address() const = 0;
  virtual std::string remote_address() const = 0;

  virtual void set_read_deadline(Deadline d) = 0;
  virtual void set_write_deadline(Deadline d) = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace tuv::transport

namespace tuv::transport {

// Reads exactly buf.size() bytes. A stream that ends early fails with asio::error::eof
// and n tells how many bytes arrived.
asio::awaitable<IoResult> read_full(Stream& s, std::span<char> buf);

}  // namespace tuv::transport
