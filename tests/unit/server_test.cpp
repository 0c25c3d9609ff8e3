#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <future>
#include <thread>

#include "web/server.hpp"

using namespace tuv;
using namespace std::chrono_literals;
namespace http = web::http;

namespace {

// Answers "ok <target>"; "/slow/N" waits N milliseconds first.
web::Handler test_handler() {
  return [](web::Exchange& ex) -> asio::awaitable<std::optional<http::message_generator>> {
    std::string target(ex.req.target());
    if (target.rfind("/slow/", 0) == 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stoi(target.substr(6))));
      co_await t.async_wait(asio::use_awaitable);
    }
    http::response<http::string_body> res{http::status::ok, ex.req.version()};
    res.keep_alive(ex.req.keep_alive());
    res.body() = "ok " + target;
    res.prepare_payload();
    co_return http::message_generator(std::move(res));
  };
}

// One blocking HTTP/1.1 exchange on an open socket; returns the body.
std::string get(web::tcp::socket& s, const std::string& target) {
  // No Connection header is sent: HTTP/1.1 keeps the connection open by default, so the socket can
  // serve the next call.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string data;
  char buf[4096];
  boost::system::error_code ec;
  while (true) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return "";
    data.append(buf, n);
    auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    auto cl = data.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", which must be present in this spelling. For "ok /a"
    // the number is 5, and the loop reads on until 4 + 5 bytes follow the position of the blank
    // line.
    size_t len = std::stoul(data.substr(cl + 16));
    if (data.size() >= head_end + 4 + len) return data.substr(head_end + 4, len);
  }
}

struct ServerTest : ::testing::Test {
  void SetUp() override { Runtime::Get().StartThreads(2); }
};

}  // namespace

TEST_F(ServerTest, ServesKeepAliveRequestsAndShutsDownCleanly) {
  web::Server srv(test_handler(), {web::Port("127.0.0.1:0")});
  // Addr keeps the text it was given; the port the system chose is in BoundPort.
  EXPECT_EQ(srv.Addr(), "127.0.0.1:0");
  srv.Start();
  srv.Start();  // runs once
  ASSERT_NE(srv.BoundPort(), 0);
  // Never run: the client uses blocking calls, and the context merely owns the socket.
  asio::io_context io;
  web::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), srv.BoundPort()});
  EXPECT_EQ(get(s, "/a"), "ok /a");
  EXPECT_EQ(get(s, "/b"), "ok /b");  // same connection
  EXPECT_TRUE(srv.Shutdown());        // the idle keep-alive connection is closed
  EXPECT_EQ(srv.WaitNotify(), "http: Server closed");
  EXPECT_EQ(get(s, "/c"), "");
}

TEST_F(ServerTest, ShutdownLetsARequestInFlightFinish) {
  web::Server srv(test_handler(), {web::Port("127.0.0.1:0")});
  srv.Start();
  asio::io_context io;
  web::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), srv.BoundPort()});
  auto answer = std::async(std::launch::async, [&] { return get(s, "/slow/300"); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(srv.Shutdown());
  EXPECT_EQ(answer.get(), "ok /slow/300");
}

TEST_F(ServerTest, ShutdownCutsWhatOutlastsTheGrace) {
  web::Server srv(test_handler(), {web::Port("127.0.0.1:0")});
  srv.grace_ = 200ms;
  srv.Start();
  asio::io_context io;
  web::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), srv.BoundPort()});
  auto answer = std::async(std::launch::async, [&] { return get(s, "/slow/5000"); });
  std::this_thread::sleep_for(100ms);
  auto st = srv.Shutdown();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_EQ(answer.get(), "");
}

TEST_F(ServerTest, PortInUseEndsServingWithTheBindError) {
  web::Server first(test_handler(), {web::Port("127.0.0.1:0")});
  first.Start();
  const std::string addr = "127.0.0.1:" + std::to_string(first.BoundPort());
  web::Server second(test_handler(), {web::Port(addr)});
  second.Start();
  // `first` must still be serving here, as it is what holds the port.
  EXPECT_EQ(second.WaitNotify(), "listen tcp " + addr + ": bind: Address already in use");
  EXPECT_TRUE(first.Shutdown());
}

TEST(ServerOptions, PortWithoutColon) {
  web::Server srv(test_handler(), {web::Port("8025"), web::ReadTimeout(30min)});
  EXPECT_EQ(srv.Addr(), ":8025");
  EXPECT_EQ(srv.read_timeout_, 30min);
  EXPECT_EQ(srv.write_timeout_, 10s);
}
