#include "transport/copy.hpp"

#include <atomic>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

namespace tuv::transport {

namespace {

class CopyCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tuv.copy"; }
  std::string message(int ev) const override {
    switch (static_cast<CopyErrc>(ev)) {
      case CopyErrc::short_write:
        return "short write";
      case CopyErrc::empty_read:
        return "read returned no data";
    }
    return "copy error";
  }
};

// Idle copy buffers kept for reuse: 4 MiB of large ones (a busy transfer keeps its own
// buffer, so these only serve the next burst) and 2 MiB of small ones.
constexpr size_t kCopyBuffersKept = 128;
constexpr size_t kSmallCopyBuffersKept = 1024;

}  // namespace

const boost::system::error_category& copy_category() {
  static const CopyCategory cat;
  return cat;
}

transport::BufferPool& CopyBuff() {
  static transport::BufferPool pool(kCopyBufferSize, kCopyBuffersKept);
  return pool;
}

transport::BufferPool& SmallCopyBuff() {
  static transport::BufferPool pool(kSmallCopyBufferSize, kSmallCopyBuffersKept);
  return pool;
}

asio::awaitable<CopyResult> CopyBuffer(Stream& dst, Stream& src) {
  transport::PooledBuffer buf;
  CopyResult out;
  for (;;) {
    if (!buf.data()) {
      // An idle connection holds no buffer: borrow one only once data is there, a small
      // one first.
      (void)co_await src.wait_readable();
      buf = SmallCopyBuff().Get();
    }
    auto rd = co_await src.read_some(buf.span());
    if (rd.n > 0) {
      auto wr = co_await dst.write(std::span<const char>(buf.data(), rd.n));
      out.written += static_cast<int64_t>(wr.n);
      if (wr.ec) {
        out.ec = wr.ec;
        break;
      }
      if (wr.n < rd.n) {
        out.ec = make_error_code(CopyErrc::short_write);
        break;
      }
    }
    if (rd.ec) {
      out.ec = rd.ec;
      break;
    }
    if (rd.n == 0) {  // a stream breaking its contract must not make us spin
      out.ec = make_error_code(CopyErrc::empty_read);
      break;
    }
    // A short read means the source is drained for now: give the buffer back while
    // waiting. A full small read means a bulk transfer: the large buffer from now on.
    // Full large reads keep theirs, so a busy transfer never returns to the pool.
    if (rd.n < buf.size()) buf = transport::PooledBuffer();
    else if (buf.size() < kCopyBufferSize) buf = CopyBuff().Get();
  }
  co_return out;
}

namespace {

// Where both directions run: on the home executor of a stream that has one (a
// multiplexer stream), whose operations are then plain calls instead of a hop there
// and back.
asio::any_io_executor relay_executor(Stream& a, Stream& b, const asio::any_io_executor& fallback) {
  for (Stream* s : {&b, &a})
    if (auto ex = s->home_executor()) return *ex;
  return fallback;
}

// The two directions of one pair; the last to end hands both results on.
struct BothWays {
  explicit BothWays(CopyDone d) : done(std::move(d)) {}

  CopyResult result[2];
  std::atomic<int> left{2};
  CopyDone done;  // moved in once, never assigned (Boost 1.81's move assignment recurses)

  // The end of one direction closes both streams, which ends the other direction. The
  // handler holds the streams the direction's coroutine refers to.
  auto on_end(int i, StreamPtr dst, StreamPtr src, const std::shared_ptr<BothWays>& self) {
    return [self, i, dst = std::move(dst), src = std::move(src)](std::exception_ptr e, CopyResult r) {
      src->close();
      dst->close();
      if (e) r.ec = make_error_code(asio::error::operation_aborted);
      self->result[i] = r;
      if (self->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto ex = asio::get_associated_executor(self->done);
        asio::dispatch(ex, [self] { std::move(self->done)(self->result[0], self->result[1]); });
      }
    };
  }
};

}  // namespace

void StartCopyBothWays(StreamPtr a, StreamPtr b, const asio::any_io_executor& fallback, CopyDone done) {
  const auto ex = relay_executor(*a, *b, fallback);
  // A socket accepted on another context follows: the pair then runs on one thread.
  a->rehome(ex);
  b->rehome(ex);
  auto both = std::make_shared<BothWays>(std::move(done));
  asio::co_spawn(ex, CopyBuffer(*b, *a), both->on_end(0, b, a, both));
  asio::co_spawn(ex, CopyBuffer(*a, *b), both->on_end(1, a, b, both));
}

asio::awaitable<std::pair<CopyResult, CopyResult>> CopyBothWays(StreamPtr a, StreamPtr b) {
  // No coroutine of its own: the caller waits on the pair's completion directly.
  auto start = [a = std::move(a), b = std::move(b)](auto handler) mutable {
    const auto ex = asio::get_associated_executor(handler);
    CopyDone done(asio::bind_executor(ex, [h = std::move(handler)](CopyResult ab, CopyResult ba) mutable {
      std::move(h)(std::pair{ab, ba});
    }));
    StartCopyBothWays(std::move(a), std::move(b), ex, std::move(done));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::pair<CopyResult, CopyResult>)>(
      std::move(start), asio::use_awaitable);
}

}  // namespace tuv::transport
