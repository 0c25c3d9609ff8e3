// The port proxies' rules that need no network: port ranges, proxy credentials and the
// admission check.
#include <gtest/gtest.h>

#include "model/records.hpp"
#include "proxy/http_message.hpp"
#include "proxy/port_server.hpp"

using namespace tuv;
using namespace tuv::proxy;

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
  model::Client c;
  c.Flow.SetLimit(1);
  c.Flow.SetCounters(1048576, 0);
  EXPECT_TRUE(CheckFlowAndConnNum(c)) << "exactly the limit is still admitted";
  c.AddConn();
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
  m.AddConn();
  EXPECT_TRUE(CheckFlowAndConnNum(m));
}
