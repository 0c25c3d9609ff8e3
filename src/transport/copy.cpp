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

// The pools are never destroyed: a copy loop still running on an I/O thread while the
// process exits would otherwise use a pool that the exit handlers have freed.
transport::BufferPool& CopyBuff() {
  static auto* pool = new transport::BufferPool(kCopyBufferSize, kCopyBuffersKept);
  return *pool;
}

transport::BufferPool& SmallCopyBuff() {
  static auto* pool = new transport::BufferPool(kSmallCopyBufferSize, kSmallCopyBuffersKept);
  return *pool;
}

namespace {

// One burst of a copy, begun once src has data: copies until a read comes back short
// (src drained for now: the buffer goes back and false is returned) or the copy ends
// (out.ec set, true returned). It starts with a small buffer and moves to a large one
// when a read fills it; full large reads keep theirs, so a busy transfer never returns
// to the pool.
asio::awaitable<bool> CopyBurst(Stream& dst, Stream& src, CopyResult& out) {
  transport::PooledBuffer buf = SmallCopyBuff().Get();
  for (;;) {
    auto rd = co_await src.read_some(buf.span());
    if (rd.n > 0) {
      auto wr = co_await dst.write(std::span<const char>(buf.data(), rd.n));
      out.written += static_cast<int64_t>(wr.n);
      if (wr.ec) {
        out.ec = wr.ec;
        co_return true;
      }
      if (wr.n < rd.n) {
        out.ec = make_error_code(CopyErrc::short_write);
        co_return true;
      }
    }
    if (rd.ec) {
      out.ec = rd.ec;
      co_return true;
    }
    if (rd.n == 0) {  // a stream breaking its contract must not make us spin
      out.ec = make_error_code(CopyErrc::empty_read);
      co_return true;
    }
    if (rd.n < buf.size()) co_return false;
    if (buf.size() < kCopyBufferSize) buf = CopyBuff().Get();
  }
}

}  // namespace

asio::awaitable<CopyResult> CopyBuffer(Stream& dst, Stream& src) {
  CopyResult out;
  // An idle connection holds no buffer: one is borrowed only once data is there.
  for (;;) {
    (void)co_await src.wait_readable();
    const bool ended = co_await CopyBurst(dst, src, out);
    if (ended) break;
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

// The two directions of one pair. Between bursts a direction is only a readiness wait
// of its source (a handler, no coroutine); each burst is a coroutine spawned on the
// pair's executor that ends when the source is drained. The end of one direction closes
// both streams, which ends the other; the last to end hands both results on.
struct BothWays : std::enable_shared_from_this<BothWays> {
  BothWays(StreamPtr a, StreamPtr b, asio::any_io_executor e, CopyDone d)
      : s{std::move(a), std::move(b)}, ex(std::move(e)), done(std::move(d)) {}

  StreamPtr s[2];  // direction 0 copies s[0] to s[1], direction 1 the other way
  CopyResult result[2];
  std::atomic<int> left{2};
  asio::any_io_executor ex;
  CopyDone done;  // moved in once, never assigned (Boost 1.81's move assignment recurses)

  void wait(int i) {
    s[i]->async_wait_readable([self = shared_from_this(), i](error_code) { self->burst(i); });
  }

  void burst(int i) {
    asio::co_spawn(ex, CopyBurst(*s[1 - i], *s[i], result[i]),
                   [self = shared_from_this(), i](std::exception_ptr e, bool ended) {
                     if (e) {
                       self->result[i].ec = make_error_code(asio::error::operation_aborted);
                       ended = true;
                     }
                     if (ended) self->end();
                     else self->wait(i);
                   });
  }

  void end() {
    s[0]->close();
    s[1]->close();
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      auto dex = asio::get_associated_executor(done);
      asio::dispatch(dex, [self = shared_from_this()] { std::move(self->done)(self->result[0], self->result[1]); });
    }
  }
};

}  // namespace

void StartCopyBothWays(StreamPtr a, StreamPtr b, const asio::any_io_executor& fallback, CopyDone done) {
  const auto ex = relay_executor(*a, *b, fallback);
  // A socket accepted on another context follows: the pair then runs on one thread.
  a->rehome(ex);
  b->rehome(ex);
  auto both = std::make_shared<BothWays>(std::move(a), std::move(b), ex, std::move(done));
  both->wait(0);
  both->wait(1);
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
