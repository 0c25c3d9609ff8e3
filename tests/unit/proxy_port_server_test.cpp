// The port proxies' rules that need no network: port ranges, proxy credentials and the
// admission check.
#include <gtest/gtest.h>

#include "model/records.hpp"
#include "proxy/http_message.hpp"
#include "proxy/port_server.hpp"
#include "proxy_util.hpp"

using namespace tuv;
using namespace tuv::proxy;
using proxy_util::PairBridge;

TEST(ProxyUtil, PortRanges) {
  auto r = ParsePortRange("9000-9002");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair{9000, 9002}));
  for (const char* bad : {"9002-9000", "9000-9000", "9000", "a-b", "9000-", "-9000"}) {
    auto b = ParsePortRange(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().message(), kErrPortRange);
  }
}

TEST(ProxyAuth, CredentialsFromEitherHeader) {
  auto head = [](std::string fields) {
    auto h = ParseRequestHead("GET http://x/ HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
    EXPECT_TRUE(h);
    return *h;
  };
  // base64 of "u:p" is dTpw
  EXPECT_TRUE(CheckAuth(head("Proxy-Authorization: Whatever dTpw\r\n"), "u", "p"));
  EXPECT_TRUE(CheckAuth(head("Authorization: Basic dTpw\r\n"), "u", "p"));
  EXPECT_FALSE(CheckAuth(head(""), "u", "p"));
  EXPECT_FALSE(CheckAuth(head("Proxy-Authorization: Basic dTpx\r\n"), "u", "p"));
  EXPECT_FALSE(CheckAuth(head("Proxy-Authorization: dTpw\r\n"), "u", "p"));    // no scheme word
  EXPECT_FALSE(CheckAuth(head("Proxy-Authorization: Basic dQ==\r\n"), "u", "p"));  // no colon
  EXPECT_FALSE(CheckAuth(head("Proxy-Authorization: Basic !!!!\r\n"), "u", "p"));
  EXPECT_EQ(kUnauthorizedAnswer.size(), 125u);
}

TEST(ProxyAdmission, TrafficLimitThenConnectionLimit) {
  // every refusal is counted under its reason; admissions count nothing
  metrics::Counter traffic, conns;
  ProxyCounters counted;
  counted.refused_traffic_limit = &traffic;
  counted.refused_conn_limit = &conns;

  model::Client c;
  c.Flow.SetLimit(1);
  c.Flow.SetCounters(1048576, 0);
  EXPECT_TRUE(CheckFlowAndConnNum(c, counted)) << "exactly the limit is still admitted";
  c.ReleaseConn();
  c.Flow.SetCounters(1048576, 1);
  auto over = CheckFlowAndConnNum(c, counted);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kErrTrafficExceeded);

  model::Client m;
  m.MaxConn = 2;
  EXPECT_TRUE(CheckFlowAndConnNum(m, counted));
  EXPECT_TRUE(CheckFlowAndConnNum(m, counted));
  auto full = CheckFlowAndConnNum(m, counted);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), kErrConnLimit);
  m.ReleaseConn();
  EXPECT_TRUE(CheckFlowAndConnNum(m, ProxyCounters{})) << "nothing to count on is fine";
  EXPECT_EQ(traffic.Value(), 1u);
  EXPECT_EQ(conns.Value(), 1u);
  EXPECT_EQ(m.ConnsServed.load(), 3u) << "admitted connections, the refused one not among them";
}

namespace {

asio::awaitable<std::string> ReadExactly(transport::Stream& s, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    auto r = co_await s.read_some(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
    out.append(buf, r.n);
    if (r.ec) break;
  }
  co_return out;
}

}  // namespace

TEST(DealClient, SendsTheLinkWritesTheFirstBytesAndCopiesBothWaysUntilEitherEnds) {
  transport::test_util::RunVoid([]() -> asio::awaitable<void> {
    auto [device_near, device_far] = co_await transport::test_util::LoopbackPair();
    auto [user_near, user_far] = co_await transport::test_util::LoopbackPair();
    auto bridge = std::make_shared<PairBridge>();
    bridge->device = device_near;
    auto client = std::make_shared<model::Client>();
    client->Id = 7;
    BaseServer server(bridge, std::make_shared<model::Tunnel>());
    bool linked = false;
    int64_t inlet = -1, exported = -1;
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<int> held = hold;
    const std::string head = "GET / HTTP/1.1\r\n";
    DealOptions o{.conn = user_near,
                  .client = client,
                  .target = "10.0.0.1:80",
                  .first_bytes = head,
                  .on_linked = [&] { linked = true; },
                  .flow = [&](int64_t in, int64_t out) { inlet = in, exported = out; },
                  .hold = std::move(hold)};
    co_await server.DealClient(std::move(o));
    EXPECT_TRUE(linked);
    EXPECT_FALSE(held.expired()) << "the hold goes with the copy";
    EXPECT_EQ(bridge->links.size(), 1u);
    if (!bridge->links.empty()) {
      EXPECT_EQ(bridge->links[0].Host, "10.0.0.1:80");
      EXPECT_EQ(bridge->links[0].ConnType, "tcp");
      EXPECT_EQ(bridge->links[0].RemoteAddr, user_near->remote_address());
    }
    // the first bytes reach the device ahead of what the user sends after them
    co_await user_far->write(std::string_view("Host: a\r\n\r\n"));
    EXPECT_EQ(co_await ReadExactly(*device_far, head.size() + 11), head + "Host: a\r\n\r\n");
    co_await device_far->write(std::string_view("answer"));
    EXPECT_EQ(co_await ReadExactly(*user_far, 6), "answer");
    // the device's end closes the user's side too; then the copy charges what it moved
    // (the first bytes went ahead of it) and lets the hold go
    device_far->close();
    EXPECT_EQ(co_await ReadExactly(*user_far, 1), "");
    EXPECT_TRUE(co_await test_util::co_eventually([&] { return held.expired(); }));
    EXPECT_EQ(inlet, 11);
    EXPECT_EQ(exported, 6);
  });
}

TEST(DealClient, ADeviceThatCannotBeReachedClosesThePublicSide) {
  transport::test_util::RunVoid([]() -> asio::awaitable<void> {
    auto [user_near, user_far] = co_await transport::test_util::LoopbackPair();
    auto bridge = std::make_shared<PairBridge>();  // no device
    auto client = std::make_shared<model::Client>();
    client->Id = 7;
    BaseServer server(bridge, std::make_shared<model::Tunnel>());
    bool linked = false;
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<int> held = hold;
    DealOptions o{.conn = user_near, .client = client, .target = "10.0.0.1:80", .on_linked = [&] { linked = true; },
                  .hold = std::move(hold)};
    co_await server.DealClient(std::move(o));
    EXPECT_EQ(bridge->links.size(), 1u);
    EXPECT_FALSE(linked);
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(co_await ReadExactly(*user_far, 1), "");
  });
}
