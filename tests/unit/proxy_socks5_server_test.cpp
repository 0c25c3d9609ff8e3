// The SOCKS5 server's UDP association against a device collapsed into one loopback pair:
// the client's datagrams reach the device as they are, and the device's framed answers
// reach the client only when their length is 1 to 1,671.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "model/records.hpp"
#include "proxy/socks5_server.hpp"
#include "proxy_util.hpp"
#include "transport_test_util.hpp"

using namespace tuv;
using namespace tuv::proxy;

namespace {

namespace udp_ns = boost::asio::ip;

std::string le32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}

asio::awaitable<std::string> read_exactly(transport::Stream& s, size_t n) {
  std::string out(n, '\0');
  auto r = co_await transport::read_full(s, std::span(out.data(), n));
  out.resize(r.n);
  co_return out;
}

}  // namespace

TEST(Sock5ModeServer, UdpAnswersOfOneTo1671BytesAreDeliveredAndAnyOtherLengthEndsTheAssociation) {
  const struct {
    uint32_t length;
    bool delivered;
  } cases[] = {{1, true}, {1671, true}, {1672, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    transport::test_util::RunVoid([&]() -> asio::awaitable<void> {
      using proxy_util::Within;
      auto ex = co_await asio::this_coro::executor;
      auto [device_near, device_far] = co_await transport::test_util::LoopbackPair();
      auto [user_near, user_far] = co_await transport::test_util::LoopbackPair();
      auto bridge = std::make_shared<proxy_util::PairBridge>();
      bridge->device = device_near;
      auto client = std::make_shared<model::Client>();
      client->Id = 3;
      auto task = std::make_shared<model::Tunnel>();
      task->Id = 9;
      task->Client = client;
      task->ServerIp = "127.0.0.1";
      auto server = std::make_shared<Sock5ModeServer>(ex, bridge, task);
      auto served = proxy_util::Start(ex, proxy_util::Done(server->Serve(user_near)));

      (void)co_await user_far->write(std::string_view("\x05\x01\x00", 3));
      const std::string method = co_await read_exactly(*user_far, 2);
      CO_ASSERT(method == std::string_view("\x05\x00", 2));
      (void)co_await user_far->write(std::string_view("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      const std::string rep = co_await read_exactly(*user_far, 10);
      CO_ASSERT(rep.size() == 10 && rep.substr(0, 4) == std::string_view("\x05\x00\x00\x01", 4));
      const uint16_t port = static_cast<uint16_t>(static_cast<uint8_t>(rep[8]) << 8 | static_cast<uint8_t>(rep[9]));

      udp_ns::udp::socket u(ex, udp_ns::udp::endpoint(udp_ns::make_address("127.0.0.1"), 0));
      const udp_ns::udp::endpoint relay(udp_ns::make_address("127.0.0.1"), port);
      const std::string datagram = std::string("\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x35", 10) + "ping";
      co_await u.async_send_to(asio::buffer(datagram), relay, kTuple);
      auto at_device = co_await Within(read_exactly(*device_far, datagram.size()));
      CO_ASSERT(at_device);
      EXPECT_EQ(*at_device, datagram) << "the datagram reaches the device with its header";
      CO_ASSERT(bridge->links.size() == 1u);
      EXPECT_EQ(bridge->links[0].ConnType, "udp5");
      EXPECT_EQ(bridge->links[0].Host, "");

      const std::string answer(c.length, 'a');
      (void)co_await device_far->write(le32(c.length) + answer);
      if (c.delivered) {
        std::array<char, 2048> buf{};
        auto recv = [&]() -> asio::awaitable<size_t> {
          udp_ns::udp::endpoint from;
          auto [ec, n] = co_await u.async_receive_from(asio::buffer(buf), from, kTuple);
          co_return ec ? 0 : n;
        };
        auto got = co_await Within(recv());
        CO_ASSERT(got);
        EXPECT_EQ(std::string(buf.data(), *got), answer);
        user_far->close();  // the association ends with the client's connection
      }
      // either way the device's stream and the client's connection end, and so does Serve
      auto device_end = co_await Within(proxy_util::ReadAll(*device_far));
      EXPECT_TRUE(device_end) << "the device's stream stays open";
      if (!c.delivered) {
        auto user_end = co_await Within(proxy_util::ReadAll(*user_far));
        EXPECT_TRUE(user_end && user_end->empty()) << "the client's connection stays open";
      }
      auto done = co_await Within(proxy_util::Join(std::move(served)));
      EXPECT_TRUE(done) << "the association never ends";
      EXPECT_EQ(client->NowConn.load(), 0);
    });
  }
}
