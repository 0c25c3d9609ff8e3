// Records and health reports read from a framed connection: length prefixes, pooled
// buffers, JSON decoding and list splitting. A Link that was read writes itself out as
// the same Link, a list splits back into the texts it was joined from, and a health
// report's target comes from the bytes read.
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
      switch (static_cast<uint8_t>((*kind)[0]) % 8) {
        case 0: {
          auto l = co_await c.GetLinkInfo();
          if (!l) co_return;
          nlohmann::ordered_json out = *l;
          Link back;
          DecodeLink(nlohmann::json::parse(out.dump()), back);
          if (!(back == *l)) __builtin_trap();
          break;
        }
        case 1: {
          auto h = co_await c.GetHealthInfo();
          if (!h && h.error().message().empty()) __builtin_trap();
          if (!h) co_return;
          if (h->target.size() > 64 * 1024) __builtin_trap();
          break;
        }
        case 5: {
          auto r = co_await c.ReadRecord();
          if (!r) co_return;
          if (r->size() > 64 * 1024) __builtin_trap();
          auto parts = SplitList(*r);
          if (parts.empty()) __builtin_trap();
          std::string joined;
          for (size_t i = 0; i < parts.size(); i++) {
            joined += parts[i];
            if (i + 1 < parts.size()) joined += kConnDataSeq;
          }
          if (joined != *r) __builtin_trap();
          break;
        }
        case 6: {
          auto added = co_await c.GetAddStatus();
          if (!added) co_return;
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
