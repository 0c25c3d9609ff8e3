// GetConn's decorators and CopyWaitGroup.
#include <gtest/gtest.h>

#include "transport/memory_stream.hpp"
#include "transport/rate.hpp"
#include "transport/wrap.hpp"
#include "transport_test_util.hpp"

namespace tuv::transport {
namespace {

using test_util::RunCo;
using test_util::RunVoid;

// ---- GetConn ----

TEST(GetConn, WrapsTlsBeforeSnappyAndNothingWithoutFlags) {
  struct Case {
    bool crypt, compress;
    uint8_t first_byte;  // of the first bytes on the wire for a client write
  };
  const Case cases[] = {{true, true, 0x16}, {true, false, 0x16}, {false, true, 0xff}, {false, false, 'h'}};
  for (const auto& c : cases) {
    auto wire = RunCo<std::string>([&]() -> asio::awaitable<std::string> {
      auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, "");
      auto s = GetConn(ms, c.crypt, c.compress, nullptr, false);
      EXPECT_NE(dynamic_cast<RateStream*>(s.get()), nullptr);
      co_await s->write(std::string_view("hello"));  // TLS: fails after its hello, no peer
      co_return ms->written();
    });
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(static_cast<uint8_t>(wire[0]), c.first_byte) << c.crypt << c.compress;
  }
}

TEST(GetConn, CopyWaitGroupSendsFirstBytesThenRelays) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (bool refuse : {false, true}) {
      auto to_client = std::make_shared<MemoryStream>(ex, "");
      auto user = std::make_shared<MemoryStream>(ex, "");
      std::string seen_before_relay;
      StreamPtr relayed_user;
      co_await CopyWaitGroup(to_client, user, false, false, nullptr, true, "GET / HTTP/1.1\r\n\r\n",
                             [&](StreamPtr wrapped, StreamPtr u) -> asio::awaitable<Status> {
                               EXPECT_NE(dynamic_cast<RateStream*>(wrapped.get()), nullptr);
                               seen_before_relay = to_client->written();
                               relayed_user = u;
                               if (refuse) co_return fail("pool is full");
                               co_return ok();
                             });
      EXPECT_EQ(seen_before_relay, "GET / HTTP/1.1\r\n\r\n");
      EXPECT_EQ(relayed_user, user);
    }
  });
}

}  // namespace
}  // namespace tuv::transport
