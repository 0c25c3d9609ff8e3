// Websockets through a real server on 127.0.0.1: echo, limits, senders, close, origins and refusals.

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "runtime_test_util.hpp"
#include "web_stream_util.hpp"

using namespace tuv;
using namespace tuv::web_stream_util;
using namespace std::chrono_literals;
namespace http = web::http;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tuv::test_util::eventually;

TEST_F(StreamTest, WebSocketEchoLimitsAndSenders) {
  websocket::stream<web::tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  beast::flat_buffer fb;
  auto roundtrip = [&](const std::string& data, bool text) {
    ws.text(text);
    ws.write(asio::buffer(data));
    fb.clear();
    ws.read(fb);
    EXPECT_EQ(ws.got_text(), text);
    return beast::buffers_to_string(fb.data());
  };
  EXPECT_EQ(roundtrip("hello", true), "hello");
  const std::string binary("\x00\x01\xff\x7f", 4);
  EXPECT_EQ(roundtrip(binary, false), binary);
  // a message sent in fragments comes back whole
  ws.text(true);
  ws.write_some(false, asio::buffer(std::string("frag")));
  ws.write_some(true, asio::buffer(std::string("mented")));
  fb.clear();
  ws.read(fb);
  EXPECT_EQ(beast::buffers_to_string(fb.data()), "fragmented");
  // a ping is answered
  bool pong = false;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) { pong = pong || kind == websocket::frame_type::pong; });
  ws.ping({});
  EXPECT_EQ(roundtrip("after ping", true), "after ping");
  EXPECT_TRUE(pong);
  // two senders at once: 400 whole messages, each sender's in its order
  ws.text(true);
  ws.write(asio::buffer(std::string("burst")));
  int next_a = 0, next_b = 0;
  for (int i = 0; i < 400; ++i) {
    fb.clear();
    ws.read(fb);
    auto m = beast::buffers_to_string(fb.data());
    ASSERT_EQ(m.size(), 3001 + std::to_string(m[0] == 'a' ? next_a : next_b).size());
    int& next = m[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(m.substr(1, m.size() - 3001), std::to_string(next));
    EXPECT_EQ(m.find_first_not_of(m[0], 1 + std::to_string(next).size()), std::string::npos);
    ++next;
  }
  EXPECT_EQ(next_a, 200);
  EXPECT_EQ(next_b, 200);
  // a message over the limit ends the websocket (with 1009, unless the rest of the
  // message still in flight makes the server's close a reset)
  sh->ws_ended = false;
  sh->ws_too_big = false;
  boost::system::error_code ec;
  ws.write(asio::buffer(std::string(100 * 1024, 'x')), ec);
  fb.clear();
  if (!ec) ws.read(fb, ec);
  EXPECT_TRUE(ec);
  if (ec == websocket::error::closed) {
    EXPECT_EQ(ws.reason().code, web::kWsTooBig);
  }
  EXPECT_TRUE(eventually([] { return sh->ws_ended.load(); }));
  EXPECT_TRUE(sh->ws_too_big.load());
}

TEST_F(StreamTest, WebSocketCloseVanishingClientOriginAndRefusals) {
  {
    websocket::stream<web::tcp::socket> ws(connect());
    ws.handshake("127.0.0.1", "/ws");
    sh->ws_ended = false;
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"));
    EXPECT_TRUE(eventually([] { return sh->ws_ended.load(); }));
    EXPECT_EQ(sh->ws_peer_code.load(), 4001);
  }
  {
    auto ws = std::make_unique<websocket::stream<web::tcp::socket>>(connect());
    ws->handshake("127.0.0.1", "/ws");
    sh->ws_ended = false;
    ws.reset();  // gone without a close frame
    EXPECT_TRUE(eventually([] { return sh->ws_ended.load(); }));
  }
  auto handshake = [](const std::string& path, const std::string& origin) {
    websocket::stream<web::tcp::socket> ws(connect());
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
    return res.result_int();
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(handshake("/ws", ""), 101u);
  EXPECT_EQ(handshake("/ws", own), 101u);
  EXPECT_EQ(handshake("/ws", "http://evil.example"), 403u);
  EXPECT_EQ(handshake("/ws-any", "http://evil.example"), 101u);
  // a plain request on a websocket route, and an HTTP/2 stream
  auto s = connect();
  asio::write(s, asio::buffer(std::string("GET /ws HTTP/1.1\r\nHost: t\r\n\r\n")));
  beast::flat_buffer fb;
  http::response<http::string_body> res;
  http::read(s, fb, res);
  EXPECT_EQ(res.result_int(), 400u);
  beast::tcp_stream unused(tuv::test_util::TestIo());
  web::Exchange ex{web::Request(http::verb::get, "/ws", 11), unused, {}};
  ex.http2 = true;
  ex.req.set(http::field::upgrade, "websocket");
  web::Context c(ex);
  auto ws = tuv::test_util::run(web::WebSocket::Accept(c));
  EXPECT_EQ(ws, nullptr);
  EXPECT_EQ(c.StatusCode(), 505);
}
