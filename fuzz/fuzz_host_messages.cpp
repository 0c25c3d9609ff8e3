// The host proxy's HTTP framing: the input read as a browser's requests (heads, then
// bodies passed on) and as a device's responses relayed to a browser.
#include <boost/asio/this_coro.hpp>

#include "fuzz_driver.hpp"
#include "proxy/http_message.hpp"

namespace {

using namespace tuv;

boost::asio::awaitable<void> Requests(std::shared_ptr<fuzz::MemoryStream> ms, size_t size) {
  proxy::RequestReader rd;
  proxy::RequestHead head;
  size_t passed = 0;
  for (int i = 0; i < 64; i++) {
    if (!co_await rd.ReadHead(*ms, head)) break;
    if (head.method.size() + head.target.size() > proxy::kMaxRequestHead) __builtin_trap();
    std::string out, piece;
    proxy::WriteRequestHead(head, out);
    rd.TakeBuffered(piece);
    passed += piece.size();
    bool ok = true;
    while (ok && !rd.done()) {
      ok = static_cast<bool>(co_await rd.NextBodyPiece(*ms, piece));
      passed += piece.size();
    }
    if (passed > size) __builtin_trap();  // a body is never more than what came in
    if (!ok) break;
  }
}

boost::asio::awaitable<void> Responses(std::shared_ptr<fuzz::MemoryStream> ms, size_t size) {
  auto ex = co_await boost::asio::this_coro::executor;
  fuzz::MemoryStream sink(ex, "");
  proxy::ResponseRelay relay;
  proxy::CoarseDeadline deadline(std::chrono::seconds(60));
  std::string capture;
  bool overflow = false;
  for (int i = 0; i < 64; i++) {
    proxy::ResponseRelay::Outcome out;
    const bool no_body = i % 3 == 2;
    if (!co_await relay.Relay(*ms, sink, no_body, &capture, 4096, overflow, deadline, out)) break;
    if (capture.size() > 4096) __builtin_trap();
  }
  // answers are passed on as they came: never more bytes than were read
  if (sink.written().size() > size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tuv::fuzz::RunOnStream(data, size, [size](std::shared_ptr<tuv::fuzz::MemoryStream> ms) { return Requests(ms, size); });
  tuv::fuzz::RunOnStream(data, size, [size](std::shared_ptr<tuv::fuzz::MemoryStream> ms) { return Responses(ms, size); });
  return 0;
}
