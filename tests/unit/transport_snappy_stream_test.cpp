// Snappy framing: the chunk format, the reader's checks, and a round trip over loopback.
#include <gtest/gtest.h>

#include <snappy.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "transport/memory_stream.hpp"
#include "transport/snappy_stream.hpp"
#include "transport_test_util.hpp"

namespace tuv::transport {
namespace {

using namespace asio::experimental::awaitable_operators;
using test_util::LoopbackPair;
using test_util::RandomBytes;
using test_util::ReadN;
using test_util::RunCo;
using test_util::RunVoid;

// ---- Snappy ----

struct Chunk {
  uint8_t type;
  std::string body;
};

std::vector<Chunk> SplitChunks(std::string_view s) {
  std::vector<Chunk> out;
  while (s.size() >= 4) {
    size_t len = static_cast<uint8_t>(s[1]) | static_cast<uint8_t>(s[2]) << 8 | static_cast<uint8_t>(s[3]) << 16;
    out.push_back({static_cast<uint8_t>(s[0]), std::string(s.substr(4, len))});
    s.remove_prefix(4 + len);
  }
  EXPECT_TRUE(s.empty());
  return out;
}

uint32_t U32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}

TEST(Snappy, FramesDecodeWithLibsnappyAndCarryMaskedCrc) {
  EXPECT_EQ(Crc32c("123456789"), 0xe3069283u);
  const std::string text = RandomBytes(70000, 2) + std::string(60000, 'a');
  auto writes = RunCo<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, "");
    SnappyStream s(ms);
    auto r = co_await s.write(text);
    EXPECT_EQ(r.n, text.size());
    r = co_await s.write(std::string_view("tail"));
    EXPECT_FALSE(r.ec);
    co_return ms->writes();
  });
  // Two 64 KiB-input chunks for the first write, one for the second: each sent at once.
  ASSERT_EQ(writes.size(), 3u);
  std::string all = writes[0] + writes[1] + writes[2];
  auto chunks = SplitChunks(all);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].type, 0xff);
  EXPECT_EQ(chunks[0].body, "sNaPpY");
  std::string decoded;
  for (size_t i = 1; i < chunks.size(); i++) {
    const auto& c = chunks[i];
    std::string block;
    if (c.type == 0x00) {
      ASSERT_TRUE(snappy::Uncompress(c.body.data() + 4, c.body.size() - 4, &block));
    } else {
      ASSERT_EQ(c.type, 0x01);
      block = c.body.substr(4);
    }
    uint32_t crc = Crc32c(block);
    EXPECT_EQ(U32(c.body), ((crc >> 15) | (crc << 17)) + 0xa282ead8u);
    EXPECT_LE(block.size(), 65536u);
    decoded += block;
  }
  EXPECT_EQ(chunks[1].type, 0x01);  // random: stored
  EXPECT_EQ(chunks[2].type, 0x00);  // mostly repeated: compressed
  EXPECT_TRUE(decoded == text + "tail");
}

TEST(Snappy, ReaderChecksEveryChunk) {
  std::string good;
  SnappyStream::Encode(std::string(5000, 'z'), true, good);
  const std::string id = good.substr(0, 10);
  const std::string body = good.substr(10);
  std::string bad_crc = good;
  bad_crc[14] ^= 0x01;
  std::string padded = id + std::string("\xfe\x03\x00\x00xyz", 7) + std::string("\x80\x01\x00\x00q", 5) + body;
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // decoded text, or error text
  };
  const Case cases[] = {
      {"good", good, std::string(5000, 'z')},
      {"corrupt crc", bad_crc, "snappy: corrupt input"},
      {"no stream identifier", body, "snappy: corrupt input"},
      {"padding and skippable skipped", padded, std::string(5000, 'z')},
      {"reserved unskippable", id + std::string("\x02\x01\x00\x00q", 5), "snappy: unsupported input"},
      {"truncated chunk", good.substr(0, good.size() - 3), "snappy: corrupt input"},
      {"oversized uncompressed", id + std::string("\x01\x05\x00\x01", 4) + std::string(65541, 'a'),
       "snappy: corrupt input"},
  };
  for (const auto& c : cases) {
    auto got = RunCo<std::string>([&]() -> asio::awaitable<std::string> {
      auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, c.input, 1000);
      SnappyStream s(ms);
      std::string out;
      char buf[777];
      for (;;) {
        auto r = co_await s.read_some(buf);
        out.append(buf, r.n);
        if (r.ec == asio::error::eof) co_return out;
        if (r.ec) co_return r.ec.message();
      }
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Snappy, RoundTripOverLoopbackAndCloseRules) {
  RunVoid([]() -> asio::awaitable<void> {
    auto [a, b] = co_await LoopbackPair();
    auto sa = std::make_shared<SnappyStream>(a);
    auto sb = std::make_shared<SnappyStream>(b);
    const std::string payload = RandomBytes(200000, 3) + std::string(300000, 'k');
    auto [w, got] = co_await (sa->write(payload) && ReadN(*sb, payload.size()));
    EXPECT_EQ(w.n, payload.size());
    EXPECT_TRUE(got == payload);
    EXPECT_TRUE(sa->Close());
    auto after = co_await sa->write(std::string_view("x"));
    EXPECT_EQ(after.ec.message(), "snappy: Writer is closed");
    char c;
    EXPECT_EQ((co_await sb->read_some({&c, 1})).ec, asio::error::eof);
  });
}

}  // namespace
}  // namespace tuv::transport
