// HTTP request heads as the HTTP proxy mode and the shared port's classifier read them
// from a connection.
#include "fuzz_driver.hpp"
#include "proxy/http_message.hpp"
#include "proxy/port_mux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tuv::transport;
  tuv::fuzz::RunOnStream(data, size, [](std::shared_ptr<MemoryStream> ms) -> boost::asio::awaitable<void> {
    std::string raw;
    auto n = co_await tuv::proxy::ReadHeadBytes(*ms, raw);
    if (n) {
      // The length must lie within raw, because the substr below would otherwise quietly shorten
      // the head given to the parser.
      if (*n > tuv::proxy::kMaxRequestHead || *n > raw.size()) __builtin_trap();
      auto head = tuv::proxy::ParseRequestHead(std::string_view(raw).substr(0, *n));
      if (head && !head->host.empty() && tuv::proxy::HostAddress(head->host).empty()) __builtin_trap();
    }
  });
  // This run builds a fresh stream over the same bytes, since the first one has already consumed
  // its own copy.
  tuv::fuzz::RunOnStream(data, size, [](std::shared_ptr<MemoryStream> ms) -> boost::asio::awaitable<void> {
    std::string collected;
    auto host = co_await tuv::proxy::ReadRequestToHost(*ms, collected);
    // The size limit is checked only when a host was found.
    if (host && collected.size() > tuv::proxy::kMaxClassifyHead) __builtin_trap();
  });
  return 0;
}
