// Snappy framing format as a stream reads it: chunk headers, lengths, checksums and
// block decompression.
#include "fuzz_driver.hpp"
#include "transport/snappy_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tuv::transport;
  tuv::fuzz::RunOnStream(data, size, [](std::shared_ptr<MemoryStream> ms) -> boost::asio::awaitable<void> {
    SnappyStream s(ms);
    char buf[4096];
    for (;;) {
      auto r = co_await s.read_some(buf);
      if (r.ec) co_return;
      if (r.n == 0 || r.n > sizeof buf) __builtin_trap();
    }
  });
  return 0;
}
