// The reverse proxy through a real server that is also its origin.

#include <gtest/gtest.h>

#include "runtime_test_util.hpp"
#include "eventually.hpp"
#include "web_stream_util.hpp"

using namespace tuv;
using namespace tuv::web_stream_util;
using namespace std::chrono_literals;
namespace http = web::http;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tuv::test_util::eventually;

// The reverse proxy in front of this same server: bodies streamed both ways, the header
// rules, rewriting, an unreachable origin and a websocket carried through.
TEST_F(StreamTest, ReverseProxy) {
  auto s = connect();
  beast::flat_buffer fb;
  auto [n, good] = get_pattern(s, fb, "/proxy/download/3000000?chunked");
  EXPECT_EQ(n, 3000000u);
  EXPECT_TRUE(good);
  auto up = post_pattern(s, "/proxy/upload", 20 << 20, true);
  EXPECT_EQ(up.body(), std::to_string(20 << 20) + " ok");

  auto fetch = [&](const std::string& target, const std::string& extra) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
    auto c = connect();
    asio::write(c, asio::buffer(req));
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(c, b, res);
    return res;
  };
  auto res = fetch("/proxy/headers?x=1",
                   "Authorization: Basic callers-own\r\nX-Forwarded-For: 10.0.0.9\r\nConnection: close, X-Secret\r\n"
                   "X-Secret: hop\r\nKeep-Alive: timeout=5\r\nX-Kept: yes\r\n");
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  auto seen = nlohmann::json::parse(res.body());
  EXPECT_EQ(seen["Host"], "origin.test");
  EXPECT_EQ(seen["Authorization"], "Bearer device-token");
  EXPECT_EQ(seen["X-Forwarded-For"], "10.0.0.9, 127.0.0.1");
  EXPECT_EQ(seen["X-Forwarded-Prefix"], "/proxy");
  EXPECT_EQ(seen["X-Kept"], "yes");
  for (const char* gone : {"X-Secret", "Keep-Alive"}) EXPECT_FALSE(seen.contains(gone)) << gone;

  res = fetch("/proxy/status/404", "");
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body(), "{\"msg\":\"rewritten\"}");
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
  res = fetch("/proxy/status/503", "");
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(res.body(), "origin says 503");

  web::tcp::acceptor closed(tuv::test_util::TestIo(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto dead = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  res = fetch("/proxy/headers", "X-Origin: " + dead + "\r\n");
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_NE(res.body().find("refused"), std::string::npos) << res.body();

  websocket::stream<web::tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/proxy/ws");
  ws.text(true);
  ws.write(asio::buffer(std::string("through the proxy")));
  beast::flat_buffer wb;
  ws.read(wb);
  EXPECT_EQ(beast::buffers_to_string(wb.data()), "through the proxy");
  ws.close(websocket::close_code::normal);
}
