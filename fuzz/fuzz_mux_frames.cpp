// Multiplexer frames as the reader takes them from the connection: heads, lengths,
// window words, stream opening, data, reports and closes, with the accepted streams
// read and written by an application. Everything the multiplexer writes back must be
// well-formed frames.
#include "fuzz_driver.hpp"
#include "base/log.hpp"
#include "transport/mux.hpp"

namespace {

using namespace tuv::transport;
using namespace tuv::transport::mux;

asio::awaitable<void> UseStream(std::shared_ptr<MuxStream> s) {
  char buf[100];
  for (int i = 0; i < 64; ++i) {
    auto r = co_await s->read_some(buf);
    if (r.ec) break;
    if (r.n == 0 || r.n > sizeof buf) __builtin_trap();
    auto w = co_await s->write(std::span<const char>(buf, r.n));
    if (w.ec) break;
  }
  s->close();
}

void CheckWritten(const std::string& out) {
  size_t pos = 0;
  while (pos < out.size()) {
    FrameView f;
    if (ParseFrame(out.data() + pos, out.size() - pos, f) != ParseStatus::Ok) __builtin_trap();
    if (f.kind > kPingReply) __builtin_trap();
    pos += f.size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (tuv::log::SetLevel(tuv::log::Level::Error), true);
  (void)quiet;

  // The frame parser on its own, over the whole input.
  size_t pos = 0;
  while (pos < size) {
    FrameView f;
    auto st = ParseFrame(reinterpret_cast<const char*>(data) + pos, size - pos, f);
    if (st != ParseStatus::Ok) break;
    if (f.size < kHeadSize || f.size > kPayloadHeadSize + kMaxPayload || f.len > kMaxPayload) __builtin_trap();
    pos += f.size;
  }

  // A whole multiplexer reading the input as its connection.
  tuv::fuzz::RunOnStream(data, size, [](std::shared_ptr<MemoryStream> ms) -> asio::awaitable<void> {
    MuxOptions opts;
    opts.ping_interval = std::chrono::hours(1);
    auto m = Mux::NewMux(ms, "tcp", 0, opts);
    for (;;) {
      auto s = co_await m->Accept();
      if (!s) break;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, UseStream(*s), asio::detached);
    }
    if (!m->IsClose()) __builtin_trap();
    // Closed: nothing more goes out, and what went out must parse.
    CheckWritten(ms->written());
  });
  return 0;
}
