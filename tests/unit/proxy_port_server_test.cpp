// The port proxies: the rules that need no network (the utility library, port ranges,
// proxy credentials and the admission check) and DealClient's hand-over to a device.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "model/records.hpp"
#include "proxy/relay.hpp"
#include "proxy/common.hpp"
#include "proxy/port_server.hpp"

#include "eventually.hpp"
#include "transport_test_util.hpp"

using namespace tuv;
using namespace tuv::proxy;

TEST(ProxyUtil, GetPortsAndIsPublicIP) {
  EXPECT_EQ(GetPorts("80,8000-8002,x,0,70000"), (std::vector<int>{80, 8000, 8001, 8002}));
  EXPECT_EQ(GetPorts("9-3,5-5"), (std::vector<int>{5}));
  EXPECT_TRUE(GetPorts("").empty());

  struct Case {
    const char* ip;
    bool public_ip;
  } cases[] = {
      {"172.31.0.1", false}, {"172.32.0.1", true},  {"10.1.2.3", false},     {"192.168.9.9", false},
      {"127.0.0.1", false},  {"169.254.1.1", false}, {"224.0.0.5", false},    {"8.8.8.8", true},
      {"::1", false},        {"2001:db8::1", false}, {"::ffff:8.8.4.4", true}, {"not an ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPublicIP(c.ip), c.public_ip) << c.ip;

  EXPECT_EQ(BytesToNum(std::string_view("\x01\x02", 2)), 12);
  EXPECT_EQ(GetIntNoErrByStr(" 42 "), 42);
  EXPECT_EQ(GetIntNoErrByStr("4x"), 0);
  std::string buf;
  BinaryWrite(buf, {"a", "bc"});
  EXPECT_EQ(buf, std::string("\x09\x00\x00\x00" "a*#*bc*#*", 13));
}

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

TEST(ProxyHead, ParsedHeadAndHostAddress) {
  auto head = ParseRequestHead("PUT /p?q=1 HTTP/1.0\r\nHost: h\r\nX-Y: z\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "PUT");
  EXPECT_EQ(head->target, "/p?q=1");
  EXPECT_EQ(head->version, 10u);
  EXPECT_EQ(head->host, "h");
  EXPECT_EQ(head->fields.Get("x-y"), "z");
  // an ambiguous body framing is marked, for the caller to refuse
  auto bad = ParseRequestHead("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->bad_framing);
  EXPECT_EQ(bad->host, "h");
  EXPECT_FALSE(head->bad_framing);
  // a large declared body is no reason to refuse the head (uploads pass on, streamed)
  auto upload = ParseRequestHead("POST /upgrade HTTP/1.1\r\nHost: h\r\nContent-Length: 26214400\r\n\r\n");
  ASSERT_TRUE(upload) << upload.error().message();
  EXPECT_FALSE(upload->bad_framing);

  EXPECT_EQ(HostAddress("example.org"), "example.org:80");
  EXPECT_EQ(HostAddress("example.org:8080"), "example.org:8080");
  EXPECT_EQ(HostAddress("[::1]:8080"), "[::1]:8080");
  // Not a URL: returned as it is.
  EXPECT_EQ(HostAddress("bad%zzhost"), "bad%zzhost");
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
  model::Client c;
  c.Flow.SetLimit(1);
  c.Flow.SetCounters(1048576, 0);
  EXPECT_TRUE(CheckFlowAndConnNum(c)) << "exactly the limit is still admitted";
  c.ReleaseConn();
  c.Flow.SetCounters(1048576, 1);
  auto over = CheckFlowAndConnNum(c);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kErrTrafficExceeded);

  model::Client m;
  m.MaxConn = 2;
  EXPECT_TRUE(CheckFlowAndConnNum(m));
  EXPECT_TRUE(CheckFlowAndConnNum(m));
  auto full = CheckFlowAndConnNum(m);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), kErrConnLimit);
  m.ReleaseConn();
  EXPECT_TRUE(CheckFlowAndConnNum(m));
}

namespace {

// A device collapsed into one loopback pair: SendLinkInfo hands out the near end (once)
// and keeps the links it was given.
class PairBridge final : public NetBridge {
 public:
  asio::awaitable<Result<StreamPtr>> SendLinkInfo(int64_t client_id, transport::Link& link, model::TunnelPtr) override {
    links.push_back(link);
    if (!device) co_return fail("the client " + std::to_string(client_id) + " is not connect");
    co_return std::exchange(device, nullptr);
  }
  StreamPtr device;
  std::vector<transport::Link> links;
  proxy::CopyPools& copy_pools() override { return pools_; }
  proxy::CopyPools pools_{64, 128};
};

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
