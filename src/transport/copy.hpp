#pragma once
// The copy loop shared by the server's relay and the device daemon: bytes from one
// stream to another through a pooled buffer that is borrowed only while data flows, so
// an idle connection holds no copy buffer. A burst starts with a small 2 KiB buffer and
// moves to a 32 KiB one only when a read fills it, so the many connections that carry a
// few bytes at a time (interactive sessions, requests and answers of a few hundred bytes)
// never touch the large buffers, and a wave of them leaves no megabytes behind.

#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/system/error_code.hpp>

#include "transport/buffer_pool.hpp"
#include "transport/stream.hpp"

namespace tuv::transport {

inline constexpr size_t kCopyBufferSize = 32768;
inline constexpr size_t kSmallCopyBufferSize = 2048;

// The process-wide pools of 32 KiB and of 2 KiB copy buffers.
transport::BufferPool& CopyBuff();
transport::BufferPool& SmallCopyBuff();

// Errors of the copy loop itself (the streams' own errors pass through unchanged).
enum class CopyErrc { short_write = 1, empty_read = 2 };
const boost::system::error_category& copy_category();
inline error_code make_error_code(CopyErrc e) { return {static_cast<int>(e), copy_category()}; }

struct CopyResult {
  int64_t written = 0;  // bytes the destination took
  error_code ec;        // always set: end of stream (asio::error::eof) included
};

// Copies src to dst until a read or a write fails. A write that takes fewer bytes than
// were read ends the copy with "short write".
asio::awaitable<CopyResult> CopyBuffer(Stream& dst, Stream& src);

// Both directions of a pair: a to b and b to a, each through CopyBuffer. When either
// direction ends, both streams are closed, so the other one ends too; nothing is
// cancelled from outside. Returns the a-to-b result first.
asio::awaitable<std::pair<CopyResult, CopyResult>> CopyBothWays(StreamPtr a, StreamPtr b);

// The same without waiting: done gets the a-to-b and the b-to-a result once both
// directions have ended (on done's associated executor). Lets a caller that has nothing
// left to do end at once. Between bursts of data a direction is no coroutine, only a
// readiness wait of its source (Stream::async_wait_readable), so an idle pair holds no
// buffer and no coroutine frame. `fallback` is where the pair runs unless one stream has
// an executor of its own (a multiplexer's).
using CopyDone = asio::any_completion_handler<void(CopyResult, CopyResult)>;
void StartCopyBothWays(StreamPtr a, StreamPtr b, const asio::any_io_executor& fallback, CopyDone done);

}  // namespace tuv::transport

template <>
struct boost::system::is_error_code_enum<tuv::transport::CopyErrc> : std::true_type {};
