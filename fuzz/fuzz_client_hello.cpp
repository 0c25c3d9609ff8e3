// TLS ClientHello messages.
#include <cstddef>
#include <cstdint>

#include "transport/client_hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tuv::transport::ClientHelloMsg m;
  if (m.Unmarshal({data, size})) {
    if (size < 42 || m.sessionId.size() > 32) __builtin_trap();
    if (!m.server_name.empty() && m.server_name.back() == '.') __builtin_trap();
  }
  return 0;
}
