// Records and health reports read from a framed connection: length prefixes, pooled
// buffers, JSON decoding and list splitting.
#include "fuzz_driver.hpp"
#include "transport/conn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tuv::transport;
  tuv::fuzz::RunOnStream(data, size, [](std::shared_ptr<MemoryStream> ms) -> boost::asio::awaitable<void> {
    Conn c(ms);
    // Walk the input as a sequence of messages until one fails.
    for (int i = 0; i < 64; i++) {
      auto kind = co_await c.GetShortContent(1);
      if (!kind || kind->empty()) co_return;
      switch (static_cast<uint8_t>((*kind)[0]) % 5) {
        case 0: {
          auto l = co_await c.GetLinkInfo();
          if (!l) co_return;
          break;
        }
        case 1: {
          auto h = co_await c.GetHealthInfo();
          if (!h && h.error().message().empty()) __builtin_trap();
          if (!h) co_return;
          break;
        }
        case 2: {
          nlohmann::json j;
          if (!co_await c.ReadJson(j)) co_return;
          break;
        }
        case 3: {
          auto s = co_await c.GetShortLenContent();
          if (!s) co_return;
          if (s->size() > static_cast<size_t>(kMaxShortContent)) __builtin_trap();
          break;
        }
        default: {
          auto f = co_await c.ReadFlag();
          if (!f) co_return;
          break;
        }
      }
    }
  });
  return 0;
}
