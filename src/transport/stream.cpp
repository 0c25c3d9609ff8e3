/*
 * Supplies the fallback readable wait, which runs a stream's coroutine wait and posts the outcome,
 * and an exact-length read that repeats partial reads until the buffer is full.
 */
#include "transport/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace tuv::transport {

void Stream::async_wait_readable(ReadableHandler done) {
  auto ex = get_executor();
  asio::co_spawn(ex, wait_readable(), [ex, done = std::move(done)](std::exception_ptr e, error_code ec) mutable {
    if (e) ec = asio::error::operation_aborted;
    // posted: the wait may have ended at once, inside the caller
    asio::post(ex, [done = std::move(done), ec]() mutable { std::move(done)(ec); });
  });
}

asio::awaitable<IoResult> read_full(Stream& s, std::span<char> buf) {
  size_t got = 0;
  // An empty buffer succeeds without touching the stream.
  while (got < buf.size()) {
    auto r = co_await s.read_some(buf.subspan(got));
    got += r.n;
    if (r.ec) co_return IoResult{r.ec, got};
  }
  co_return IoResult{{}, got};
}

}  // namespace tuv::transport
