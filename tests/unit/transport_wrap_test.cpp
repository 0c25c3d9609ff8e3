// WrapForLink's decorators.
#include <gtest/gtest.h>

#include "transport/memory_stream.hpp"
#include "transport/rate.hpp"
#include "transport/wrap.hpp"
#include "transport_test_util.hpp"

namespace tuv::transport {
namespace {

using test_util::RunCo;
using test_util::RunVoid;

// ---- WrapForLink ----

TEST(WrapForLink, WrapsTlsBeforeSnappyAndNothingWithoutFlags) {
  struct Case {
    bool crypt, compress;
    uint8_t first_byte;  // of the first bytes on the wire for a client write
  };
  const Case cases[] = {{true, true, 0x16}, {true, false, 0x16}, {false, true, 0xff}, {false, false, 'h'}};
  for (const auto& c : cases) {
    auto wire = RunCo<std::string>([&]() -> asio::awaitable<std::string> {
      auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, "");
      auto s = WrapForLink(ms, c.crypt, c.compress, nullptr, nullptr);
      EXPECT_NE(dynamic_cast<RateStream*>(s.get()), nullptr);
      co_await s->write(std::string_view("hello"));  // TLS: fails after its hello, no peer
      co_return ms->written();
    });
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(static_cast<uint8_t>(wire[0]), c.first_byte) << c.crypt << c.compress;
  }
}

}  // namespace
}  // namespace tuv::transport
