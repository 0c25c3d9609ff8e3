// Forward error correction: parity through the encoder, recovery in the decoder, and what the
// decoder does with lost, late, repeated, shuffled and broken datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "transport/fec.hpp"

namespace tuv::transport::fec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Payload i of a test group: the first three are 0, 1 and max bytes long, the rest of
// assorted lengths; every byte depends on i, so a shard recovered into the wrong slot shows.
std::string Payload(int i, size_t max) {
  size_t n = i == 0 ? 0 : i == 1 ? 1 : i == 2 ? max : (static_cast<size_t>(i) * 37) % max;
  std::string p(n, '\0');
  for (size_t j = 0; j < n; ++j) p[j] = static_cast<char>((i * 131 + j * 7 + 1) & 0xff);
  return p;
}

struct Group {
  std::vector<std::string> payloads;
  std::vector<std::string> datagrams;  // data shards, then parity
};

Group EncodeGroup(Encoder& enc, const Options& o) {
  Group g;
  for (int i = 0; i < o.data_shards; ++i) {
    g.payloads.push_back(Payload(i, o.max_payload()));
    EXPECT_TRUE(enc.Encode({g.payloads.back().data(), g.payloads.back().size()},
                           [&](std::span<const char> d) { g.datagrams.emplace_back(d.begin(), d.end()); }));
  }
  EXPECT_EQ(g.datagrams.size(), static_cast<size_t>(o.data_shards + o.parity_shards));
  return g;
}

void SetGroupNumber(Group& g, uint32_t n) {
  for (auto& d : g.datagrams)
    for (int i = 0; i < 4; ++i) d[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
}

struct Sink {
  std::vector<std::string> got;
  Emit emit() {
    return [this](std::span<const char> p) { got.emplace_back(p.begin(), p.end()); };
  }
};

bool Feed(Decoder& dec, Sink& sink, const std::string& d, Clock::time_point now = Clock::now()) {
  return dec.Decode({d.data(), d.size()}, now, sink.emit());
}

std::multiset<std::string> Set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// ---------------------------------------------------------------- recovery

TEST(Fec, LossesTable) {
  const Options o;
  struct Case {
    const char* name;
    std::vector<int> lost;  // shard indices (data 0..149, parity 150..152)
    bool parity_first_shuffled;
    bool duplicated;
    bool recoverable;
  };
  const Case cases[] = {
      {"nothing lost", {}, false, false, true},
      {"one data shard", {77}, false, false, true},
      {"the last data shard", {149}, false, false, true},
      {"two data shards", {3, 140}, false, false, true},
      {"three: the 0, 1 and max byte payloads", {0, 1, 2}, false, false, true},
      {"all parity", {150, 151, 152}, false, false, true},
      {"data and parity, still enough", {10, 20, 151}, false, false, true},
      {"parity first, shards shuffled", {5, 6, 7}, true, false, true},
      {"every datagram twice", {8, 9}, false, true, true},
      {"four data shards", {0, 1, 2, 3}, false, false, false},
      {"two data and two parity", {40, 41, 150, 152}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder enc(o);
    Decoder dec(o);
    Group g = EncodeGroup(enc, o);
    std::vector<int> order;
    for (int i = 0; i < static_cast<int>(g.datagrams.size()); ++i)
      if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) order.push_back(i);
    if (c.parity_first_shuffled) {
      std::mt19937 rng(7);
      std::shuffle(order.begin(), order.end(), rng);
      std::stable_partition(order.begin(), order.end(), [&](int i) { return i >= o.data_shards; });
    }
    Sink sink;
    std::multiset<std::string> received;
    for (int i : order) {
      for (int times = c.duplicated ? 2 : 1; times > 0; --times) ASSERT_TRUE(Feed(dec, sink, g.datagrams[i]));
      if (i < o.data_shards) received.insert(g.payloads[i]);
    }
    auto got = Set(sink.got);
    if (c.recoverable) {
      // every payload at least once, each received one as often as it came
      EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(g.payloads.begin(), g.payloads.end()));
      for (int i : c.lost)
        if (i < o.data_shards) {
          EXPECT_EQ(got.count(g.payloads[i]), 1u) << "shard " << i;
        }
      EXPECT_EQ(dec.held_bytes(), 0u);
    } else {
      // nothing but what came: the layer above sends the rest again
      EXPECT_EQ(got, received);
      EXPECT_GT(dec.held_bytes(), 0u);
    }
  }
}

// The parity is what a plain reference of the code computes: GF(2^8) with x^8+x^4+x^3+x^2+1,
// parity row j, column i = 1 / ((k + j) xor i), over the size-prefixed bodies padded with
// zeros. Every build puts these bytes on the wire.
uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1d : 0));
    b >>= 1;
  }
  return r;
}
uint8_t GfInv(uint8_t a) {
  for (int x = 1; x < 256; ++x)
    if (GfMul(a, static_cast<uint8_t>(x)) == 1) return static_cast<uint8_t>(x);
  return 0;
}

TEST(Fec, ParityMatchesTheReferenceCode) {
  Options o;
  o.data_shards = 5;
  o.parity_shards = 3;
  o.max_datagram = 64;
  Encoder enc(o);
  Group g = EncodeGroup(enc, o);
  size_t longest = 0;
  for (int i = 0; i < o.data_shards; ++i) longest = std::max(longest, g.datagrams[i].size() - kHeaderSize);
  for (int j = 0; j < o.parity_shards; ++j) {
    const std::string& p = g.datagrams[static_cast<size_t>(o.data_shards + j)];
    ASSERT_EQ(p.size(), kHeaderSize + longest);
    EXPECT_EQ(p.substr(0, kHeaderSize), std::string("\0\0\0\0\x01", 5) + static_cast<char>(o.data_shards + j));
    for (size_t b = 0; b < longest; ++b) {
      uint8_t want = 0;
      for (int i = 0; i < o.data_shards; ++i) {
        const std::string& d = g.datagrams[static_cast<size_t>(i)];
        const uint8_t v = b + kHeaderSize < d.size() ? static_cast<uint8_t>(d[b + kHeaderSize]) : 0;
        want ^= GfMul(GfInv(static_cast<uint8_t>((o.data_shards + j) ^ i)), v);
      }
      ASSERT_EQ(static_cast<uint8_t>(p[kHeaderSize + b]), want) << "parity " << j << " byte " << b;
    }
  }
}

TEST(Fec, EncoderHoldsOnlyItsParity) {
  const Options o;
  Encoder enc(o);
  const size_t parity = static_cast<size_t>(o.parity_shards) * o.max_datagram;
  EXPECT_EQ(enc.held_bytes(), parity);
  int sent = 0;
  const std::string big(o.max_payload(), 'x');
  for (int i = 0; i < o.data_shards - 1; ++i)
    ASSERT_TRUE(enc.Encode({big.data(), big.size()}, [&](std::span<const char>) { ++sent; }));
  EXPECT_EQ(sent, o.data_shards - 1);
  EXPECT_EQ(enc.held_bytes(), parity);
  const std::string too_big(o.max_payload() + 1, 'x');
  EXPECT_FALSE(enc.Encode({too_big.data(), too_big.size()}, [&](std::span<const char>) { ++sent; }));
  EXPECT_EQ(sent, o.data_shards - 1);
}

// ---------------------------------------------------------------- broken input

TEST(Fec, MalformedDatagramsChangeNothing) {
  const Options o;
  auto head = [](uint8_t kind, uint8_t index) { return std::string("\x07\0\0\0", 4) + char(kind) + char(index); };
  const std::string cases[] = {
      "",
      std::string("\0\0\0\0\0", 5),
      head(2, 0) + std::string("\0\0", 2),
      head(kData, 150) + std::string("\0\0", 2),
      head(kData, 0) + "\x01",                 // size field cut off
      head(kData, 0) + std::string("\x05\0abcd", 6),  // size beyond the datagram
      head(kParity, 149) + "parity",
      head(kParity, 153) + "parity",
  };
  Decoder dec(o);
  Sink sink;
  for (const auto& d : cases) {
    SCOPED_TRACE(testing::PrintToString(d));
    EXPECT_FALSE(Feed(dec, sink, d));
    EXPECT_TRUE(sink.got.empty());
    EXPECT_EQ(dec.held_bytes(), 0u);
  }
}

// Parity of another length than the group's bodies is not used: not when it comes before the
// data (truncated), not when good parity came first.
TEST(Fec, ParityOfAnotherLengthCorruptsNothing) {
  const Options o;
  for (bool broken_first : {true, false}) {
    SCOPED_TRACE(broken_first ? "broken parity first" : "good parity first");
    Encoder enc(o);
    Decoder dec(o);
    Group g = EncodeGroup(enc, o);
    Sink sink;
    std::string broken = g.datagrams[151].substr(0, 100);
    if (broken_first) {
      ASSERT_TRUE(Feed(dec, sink, broken));
    }
    ASSERT_TRUE(Feed(dec, sink, g.datagrams[150]));
    if (!broken_first) {
      ASSERT_TRUE(Feed(dec, sink, broken));
    }
    for (int i = 0; i < o.data_shards; ++i)
      if (i != 2 && i != 60) {
        ASSERT_TRUE(Feed(dec, sink, g.datagrams[i]));
      }
    EXPECT_EQ(sink.got.size(), static_cast<size_t>(o.data_shards - 2)) << "recovered from broken parity";
    ASSERT_TRUE(Feed(dec, sink, g.datagrams[152]));
    EXPECT_EQ(Set(sink.got), Set(g.payloads));
    EXPECT_EQ(dec.held_bytes(), 0u);
  }
}

// Stray datagrams of other, older groups between the shards of a group leave its recovery
// alone.
TEST(Fec, GarbageBetweenTheShards) {
  const Options o;
  Encoder enc(o);
  Decoder dec(o);
  Group g = EncodeGroup(enc, o);
  SetGroupNumber(g, 5);
  std::mt19937 rng(11);
  Sink sink;
  for (int i = 0; i < o.data_shards + o.parity_shards; ++i) {
    if (i != 0 && i != 75 && i != 149) {
      ASSERT_TRUE(Feed(dec, sink, g.datagrams[static_cast<size_t>(i)]));
    }
    std::string d(kHeaderSize + rng() % 64, '\0');
    for (auto& ch : d) ch = static_cast<char>(rng());
    d[3] = static_cast<char>(0x80 | d[3]);  // an older group than 5
    d[4] = static_cast<char>(rng() % 2);
    d[5] = static_cast<char>(rng() % 153);
    const size_t before = sink.got.size();
    Feed(dec, sink, d);
    sink.got.resize(before);  // what a stray data shard carries is the layer above's to judge
    EXPECT_LE(dec.held_bytes(), size_t{4} * 153 * (o.max_payload() + kSizeField));
  }
  EXPECT_EQ(Set(sink.got), Set(g.payloads));
}

// ---------------------------------------------------------------- groups over time

TEST(Fec, GroupNumbersWrap) {
  Options o;
  o.data_shards = 4;
  o.parity_shards = 2;
  Encoder enc(o);
  Decoder dec(o);
  Sink sink;
  std::multiset<std::string> want;
  // two groups at a time in flight, the first one's parity behind the second one's data
  const uint32_t numbers[] = {0xfffffffe, 0xffffffff, 0, 1};
  Group prev;
  for (uint32_t n : numbers) {
    Group g = EncodeGroup(enc, o);
    SetGroupNumber(g, n);
    for (int i = 1; i < o.data_shards; ++i) ASSERT_TRUE(Feed(dec, sink, g.datagrams[i]));  // shard 0 lost
    if (!prev.datagrams.empty()) {
      ASSERT_TRUE(Feed(dec, sink, prev.datagrams[4]));
    }
    for (auto& p : g.payloads) want.insert(p);
    prev = g;
  }
  ASSERT_TRUE(Feed(dec, sink, prev.datagrams[5]));
  EXPECT_EQ(Set(sink.got), want);
  EXPECT_EQ(dec.held_bytes(), 0u);
}

// A group that cannot be recovered is held until it times out, or until a much newer group
// starts; however many such groups come, only a few are held.
TEST(Fec, UnrecoverableGroupsAreReleased) {
  Options o;
  o.data_shards = 4;
  o.parity_shards = 2;
  const size_t shard = o.max_payload() + kSizeField;
  Encoder enc(o);
  Decoder dec(o);
  Sink sink;
  const auto t0 = Clock::now();
  auto send_half = [&](uint32_t n, Clock::time_point at) {
    Group g = EncodeGroup(enc, o);
    SetGroupNumber(g, n);
    ASSERT_TRUE(Feed(dec, sink, g.datagrams[0], at));
    ASSERT_TRUE(Feed(dec, sink, g.datagrams[4], at));
  };

  send_half(0xffffffff, t0);
  EXPECT_EQ(dec.held_bytes(), 2 * shard);
  dec.Expire(t0 + o.group_timeout - 1ms);
  EXPECT_EQ(dec.held_bytes(), 2 * shard);
  dec.Expire(t0 + o.group_timeout);
  EXPECT_EQ(dec.held_bytes(), 0u);

  for (uint32_t n = 0; n < 40; ++n) {
    send_half(n, t0);
    EXPECT_LE(dec.held_bytes(), 4 * 2 * shard);
  }
  // group 39 is held; 43 starts: four newer, so 39 goes
  send_half(43, t0);
  EXPECT_LE(dec.held_bytes(), 4 * 2 * shard);
  Group late = EncodeGroup(enc, o);
  SetGroupNumber(late, 39);
  const size_t before = sink.got.size();
  ASSERT_TRUE(Feed(dec, sink, late.datagrams[5], t0));
  ASSERT_TRUE(Feed(dec, sink, late.datagrams[1], t0));
  EXPECT_EQ(sink.got.size(), before + 1) << "a released group was recovered";
}

}  // namespace
}  // namespace tuv::transport::fec
