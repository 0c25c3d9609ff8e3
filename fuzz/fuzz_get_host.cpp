// HTTP request heads as GetHost reads them from a connection.
#include "fuzz_driver.hpp"
#include "transport/conn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tuv::transport;
  tuv::fuzz::RunOnStream(data, size, [](std::shared_ptr<MemoryStream> ms) -> boost::asio::awaitable<void> {
    Conn c(ms);
    auto r = co_await c.GetHost();
    if (r) {
      if (r->raw.size() > kRequestHeadSize) __builtin_trap();
      if (r->address.empty() && !r->request.host.empty()) __builtin_trap();
    }
  });
  return 0;
}
