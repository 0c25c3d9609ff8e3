// KCP datagrams as an endpoint takes them from its socket: FEC shards (data and parity)
// whose payloads are segment lists, fed to one session's ARQ core that has data of its own
// in flight. The input is a list of datagrams, each a little-endian u16 length and its
// bytes; one in four also advances the clock. Whatever arrives, the core keeps within its
// windows and everything it sends back is well formed.
#include <chrono>
#include <cstdint>
#include <string>

#include "transport/buffer_pool.hpp"
#include "transport/fec.hpp"
#include "transport/kcp_arq.hpp"

namespace {

using namespace tuv::transport;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fec::Options fo;
  kcp::ArqOptions ao;
  ao.mtu = fo.max_payload();
  ao.send_window = 64;
  ao.recv_window = 64;
  ao.dead_link = 50;
  static BufferPool pool(ao.mtu - kcp::kHeaderSize, 256);

  fec::Decoder dec(fo);
  kcp::Arq arq(0x11223344, ao, pool, [&](std::span<const char> out) {
    Check(out.size() <= ao.mtu);
    uint32_t conv = 0;
    Check(kcp::ValidDatagram(out, &conv) && conv == 0x11223344);
  });
  arq.Send(std::string(20000, 'a'));
  uint32_t now = 0;
  arq.Flush(now);

  auto t0 = std::chrono::steady_clock::time_point{};
  char sink[4096];
  size_t pos = 0, n = 0;
  while (pos + 2 <= size) {
    const size_t len = data[pos] | (size_t(data[pos + 1]) << 8);
    pos += 2;
    const size_t take = len < size - pos ? len : size - pos;
    std::span<const char> d(reinterpret_cast<const char*>(data) + pos, take);
    pos += take;
    if (++n % 4 == 0) now += 37;
    dec.Decode(d, t0 + std::chrono::milliseconds(now), [&](std::span<const char> payload) {
      uint32_t conv = 0;
      const bool ours = kcp::ValidDatagram(payload, &conv) && conv == 0x11223344;
      Check(arq.Input(payload, now) == ours);
    });
    arq.Flush(now);
    Check(arq.Readable() <= size_t(ao.recv_window) * arq.mss());
    if (n % 3 == 0)
      while (arq.Recv(sink) > 0) {
      }
  }
  dec.Expire(t0 + std::chrono::milliseconds(now + 100000));
  return 0;
}
