// The daemon's end of the bridge, on bytes from a server: the handshake answer (the
// server's version digest and its verdict on the key), then the notices of the signal
// connection until they fail; with the first byte's low bit set, the configuration
// connection's opening byte and the answer to a host announcement instead. A handshake
// that succeeds saw the right digest and "sucs"; a visitor notice's texts come from the
// input and are never longer than the limit of short content.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utils.hpp"
#include "client/daemon.hpp"
#include "fuzz_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tr = tuv::transport;
  if (size < 1) return 0;
  const bool config = data[0] & 1;
  const std::string input(reinterpret_cast<const char*>(data), size);
  tuv::fuzz::RunOnStream(data + 1, size - 1, [config, input](std::shared_ptr<tr::MemoryStream> ms) -> boost::asio::awaitable<void> {
    tr::Conn c(ms);
    auto st = co_await tuv::client::Handshake(c, "0123456789abcdef0123456789abcdef", "test-1",
                                              config ? tr::kWorkConfig : tr::kWorkMain);
    if (!st) co_return;
    // the answer began with the digest and the verdict, wherever the reads were cut
    const std::string expect = tuv::EncryptMD5(tr::kProtocolVersion) + std::string(tr::kVerifySuccess);
    if (input.find(expect) != 1) __builtin_trap();
    if (config) {
      char zero = 1;
      auto r = co_await c.Read(std::span<char>(&zero, 1));
      if (r.ec || zero != 0) co_return;
      auto added = co_await c.GetAddStatus();
      (void)added;
      co_return;
    }
    for (int i = 0; i < 64; i++) {
      auto notice = co_await tuv::client::ReadSignalNotice(c);
      if (!notice) co_return;
      if (*notice) {
        const auto& n = **notice;
        if (n.addr.size() > static_cast<size_t>(tr::kMaxShortContent) ||
            n.key.size() > static_cast<size_t>(tr::kMaxShortContent))
          __builtin_trap();
        if (input.find(n.addr) == std::string::npos || input.find(n.key) == std::string::npos) __builtin_trap();
      }
    }
  });
  return 0;
}
