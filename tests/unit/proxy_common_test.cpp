// The port proxies' utility library and port ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "proxy/common.hpp"
#include "proxy_util.hpp"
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


namespace {

// Answers each of the given bodies to one request in turn, then stops listening; keeps
// the request lines it saw.
struct RawOrigin {
  asio::ip::tcp::acceptor acc;
  std::vector<std::string> lines;
  explicit RawOrigin(asio::any_io_executor ex) : acc(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }

  asio::awaitable<void> Serve(std::vector<std::string> bodies) {
    for (const auto& body : bodies) {
      auto [ec, sock] = co_await acc.async_accept(kTuple);
      if (ec) co_return;
      std::string head;
      char buf[512];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
        if (rec) break;
        head.append(buf, n);
      }
      lines.push_back(head.substr(0, head.find("\r\n")));
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      co_await asio::async_write(sock, asio::buffer(answer), kTuple);
    }
    acc.close();
  }
};

}  // namespace

TEST(ProxyUtil, TheExternalAddressIsAskedUntilOneComesAndThenKept) {
  transport::test_util::RunVoid([]() -> asio::awaitable<void> {
    RawOrigin origin(co_await asio::this_coro::executor);
    const std::string url = origin.url();
    std::vector<std::string> bodies;
    bodies.emplace_back("<html>busy</html>");
    bodies.emplace_back("203.0.113.7\n");
    auto served = proxy_util::Start(co_await asio::this_coro::executor, proxy_util::Done(origin.Serve(bodies)));
    // (each answer is taken into a variable first: GCC 12 mishandles a co_await inside
    // the assertion macros)
    const std::string refused = co_await GetExternalIp(url);
    EXPECT_EQ(refused, "") << "a page that is no address is not kept";
    const std::string first = co_await GetExternalIp(url);
    EXPECT_EQ(first, "203.0.113.7");
    (void)co_await proxy_util::Join(std::move(served));
    // the service is gone: the address stays, for a public client
    const std::string kept = co_await GetExternalIp(url);
    EXPECT_EQ(kept, "203.0.113.7");
    const std::string for_public = co_await GetServerIpByClientIp("8.8.8.8", url);
    EXPECT_EQ(for_public, "203.0.113.7");
    const std::string for_private = co_await GetServerIpByClientIp("127.0.0.1", url);
    auto intranet = GetIntranetIp();
    EXPECT_EQ(for_private, intranet ? *intranet : "");
    EXPECT_EQ(origin.lines.size(), 2u);
    for (const auto& line : origin.lines) EXPECT_EQ(line, "GET /raw HTTP/1.0");
  });
}
