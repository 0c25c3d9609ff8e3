#include "transport/copy.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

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
// One direction; its end closes both streams, which ends the other direction.
asio::awaitable<CopyResult> copy_then_close(StreamPtr dst, StreamPtr src) {
  auto r = co_await CopyBuffer(*dst, *src);
  src->close();
  dst->close();
  co_return r;
}
}  // namespace

asio::awaitable<std::pair<CopyResult, CopyResult>> CopyBothWays(StreamPtr a, StreamPtr b) {
  using namespace asio::experimental::awaitable_operators;
  auto both = co_await (copy_then_close(b, a) && copy_then_close(a, b));
  co_return std::pair{std::get<0>(both), std::get<1>(both)};
}

}  // namespace tuv::transport
