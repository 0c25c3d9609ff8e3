// FEC datagrams as the KCP transport takes them from the socket. The first byte picks:
//   even: the rest is datagrams (u8 length, bytes) for a decoder, with the clock moving on
//         and groups expiring; it holds at most a few groups and hands on payloads that fit;
//   odd:  the rest is payloads (u8 length, bytes) that an encoder sends and the next byte of
//         each decides whether its datagram is lost, sent twice or held back until the
//         group's end; every payload delivered must be one that was sent, and a group that
//         lost no more shards than it has parity arrives whole.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "transport/fec.hpp"

namespace {

using namespace tuv::transport::fec;
using Clock = std::chrono::steady_clock;

Options Small() {
  Options o;
  o.data_shards = 5;
  o.parity_shards = 3;
  o.max_datagram = 80;
  return o;
}

void Raw(const uint8_t* data, size_t size) {
  const Options o = Small();
  Decoder dec(o);
  auto now = Clock::time_point{};
  const size_t bound = 4 * static_cast<size_t>(o.data_shards + o.parity_shards) * (o.max_payload() + kSizeField);
  size_t pos = 0;
  while (pos < size) {
    const size_t want = data[pos++];
    const size_t n = std::min(want, size - pos);
    std::span<const char> d(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    dec.Decode(d, now, [&](std::span<const char> p) {
      if (p.size() > o.max_payload() && p.size() + kOverhead > n) __builtin_trap();
    });
    if (dec.held_bytes() > bound) __builtin_trap();
    now += std::chrono::milliseconds(n * 20);
    dec.Expire(now);
  }
}

void RoundTrip(const uint8_t* data, size_t size) {
  const Options o = Small();
  Encoder enc(o);
  Decoder dec(o);
  std::set<std::string> sent;
  std::multiset<std::string> got;
  std::vector<std::string> held;  // held back until the group's end
  std::vector<std::string> group_payloads;
  int lost = 0;
  auto feed = [&](const std::string& d) {
    dec.Decode({d.data(), d.size()}, Clock::time_point{}, [&](std::span<const char> p) {
      std::string s(p.begin(), p.end());
      if (!sent.count(s)) __builtin_trap();
      got.insert(std::move(s));
    });
  };
  size_t pos = 0;
  int shard = 0;
  while (pos < size) {
    const size_t want = data[pos++];
    const size_t n = std::min({want, size - pos, o.max_payload()});
    std::string payload(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    const uint8_t fate = pos < size ? data[pos++] : 0;
    sent.insert(payload);
    if (shard == 0) got.clear();
    group_payloads.push_back(payload);
    enc.Encode({payload.data(), payload.size()}, [&](std::span<const char> d) {
      std::string s(d.begin(), d.end());
      // the parity shards take the fate's upper bits
      const int f = shard < o.data_shards ? fate & 3 : (fate >> (2 * (shard - o.data_shards + 1))) & 3;
      ++shard;
      if (f == 1) {
        ++lost;
      } else if (f == 2) {
        feed(s);
        feed(s);
      } else if (f == 3) {
        held.push_back(std::move(s));
      } else {
        feed(s);
      }
    });
    if (shard < o.data_shards + o.parity_shards) continue;
    for (auto it = held.rbegin(); it != held.rend(); ++it) feed(*it);
    held.clear();
    if (lost <= o.parity_shards) {
      for (const auto& p : group_payloads)
        if (!got.count(p)) __builtin_trap();
    }
    group_payloads.clear();
    lost = shard = 0;
    if (dec.held_bytes() > 4 * static_cast<size_t>(o.data_shards + o.parity_shards) * (o.max_payload() + kSizeField))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    RoundTrip(data + 1, size - 1);
  else
    Raw(data + 1, size - 1);
  return 0;
}
