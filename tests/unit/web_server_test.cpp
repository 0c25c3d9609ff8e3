#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <atomic>
#include <future>
#include <memory>

#include "runtime_test_util.hpp"
#include "web/server.hpp"

using namespace tuv;
using namespace std::chrono_literals;
namespace http = web::http;

namespace {

// Answers "ok <target>"; "/slow/N" counts itself in `slow` and waits N milliseconds first.
web::Handler test_handler(std::shared_ptr<std::atomic<int>> slow = std::make_shared<std::atomic<int>>()) {
  return [slow](web::Exchange& ex) -> asio::awaitable<std::optional<http::message_generator>> {
    std::string target(ex.req.target());
    if (target.rfind("/slow/", 0) == 0) {
      slow->fetch_add(1);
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
    size_t len = std::stoul(data.substr(cl + 16));
    if (data.size() >= head_end + 4 + len) return data.substr(head_end + 4, len);
  }
}

struct ServerTest : ::testing::Test {
  void SetUp() override { tuv::test_util::TestRuntime(); }
};

}  // namespace

TEST_F(ServerTest, ServesKeepAliveRequestsAndShutsDownCleanly) {
  web::Server srv(tuv::test_util::TestIo(), test_handler(), {web::Port("127.0.0.1:0")});
  EXPECT_EQ(srv.Addr(), "127.0.0.1:0");
  srv.Start();
  srv.Start();  // runs once
  ASSERT_NE(srv.BoundPort(), 0);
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
  auto slow = std::make_shared<std::atomic<int>>(0);
  web::Server srv(tuv::test_util::TestIo(), test_handler(slow), {web::Port("127.0.0.1:0")});
  srv.Start();
  asio::io_context io;
  web::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), srv.BoundPort()});
  auto answer = std::async(std::launch::async, [&] { return get(s, "/slow/300"); });
  ASSERT_TRUE(test_util::eventually([&] { return *slow == 1; }));  // in the handler now
  EXPECT_TRUE(srv.Shutdown());
  EXPECT_EQ(answer.get(), "ok /slow/300");
}

TEST_F(ServerTest, ShutdownCutsWhatOutlastsTheGrace) {
  auto slow = std::make_shared<std::atomic<int>>(0);
  web::Server srv(tuv::test_util::TestIo(), test_handler(slow), {web::Port("127.0.0.1:0")});
  srv.grace_ = 200ms;
  srv.Start();
  asio::io_context io;
  web::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), srv.BoundPort()});
  auto answer = std::async(std::launch::async, [&] { return get(s, "/slow/5000"); });
  ASSERT_TRUE(test_util::eventually([&] { return *slow == 1; }));
  auto st = srv.Shutdown();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_EQ(answer.get(), "");
}

TEST_F(ServerTest, PortInUseEndsServingWithTheBindError) {
  web::Server first(tuv::test_util::TestIo(), test_handler(), {web::Port("127.0.0.1:0")});
  first.Start();
  const std::string addr = "127.0.0.1:" + std::to_string(first.BoundPort());
  web::Server second(tuv::test_util::TestIo(), test_handler(), {web::Port(addr)});
  second.Start();
  EXPECT_EQ(second.WaitNotify(), "listen tcp " + addr + ": bind: Address already in use");
  EXPECT_TRUE(first.Shutdown());
}

// True once the server has closed the connection (reads end), false when it still
// holds it after the limit.
bool closed_by_server(web::tcp::socket& s, std::chrono::milliseconds limit = 5s) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec) return true;
  }
}

TEST_F(ServerTest, StalledHeadsAndBodiesAreClosed) {
  web::Server srv(tuv::test_util::TestIo(), test_handler(),
                  {web::Port("127.0.0.1:0"), web::ReadTimeout(300ms), web::BodyIdleTimeout(300ms)});
  srv.Start();
  asio::io_context io;
  const web::tcp::endpoint at{asio::ip::make_address("127.0.0.1"), srv.BoundPort()};
  // the first bytes of a request line, a head without its end, a body that stops short
  for (std::string sent : {"GE", "GET / HTTP/1.1\r\nHost: x\r\n",
                           "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"}) {
    web::tcp::socket s(io);
    s.connect(at);
    asio::write(s, asio::buffer(sent));
    EXPECT_TRUE(closed_by_server(s)) << sent;
  }
  web::tcp::socket s(io);
  s.connect(at);
  EXPECT_EQ(get(s, "/fine"), "ok /fine");
  EXPECT_TRUE(srv.Shutdown());
}

TEST_F(ServerTest, ConnectionsPastThePerAddressCapAreClosedAtOnce) {
  web::Server srv(tuv::test_util::TestIo(), test_handler(), {web::Port("127.0.0.1:0"), web::ConnsPerAddress(2)});
  srv.Start();
  asio::io_context io;
  const web::tcp::endpoint at{asio::ip::make_address("127.0.0.1"), srv.BoundPort()};
  auto from = [&](const char* ip) {
    auto s = std::make_unique<web::tcp::socket>(io);
    s->open(asio::ip::tcp::v4());
    s->bind({asio::ip::make_address(ip), 0});
    s->connect(at);
    return s;
  };
  auto a = from("127.0.0.1"), silent = from("127.0.0.1");
  EXPECT_EQ(get(*a, "/a"), "ok /a");
  auto third = from("127.0.0.1");
  EXPECT_TRUE(closed_by_server(*third));
  auto other = from("127.0.0.2");  // another address is not affected
  EXPECT_EQ(get(*other, "/o"), "ok /o");
  EXPECT_EQ(get(*a, "/a2"), "ok /a2");  // nor are the admitted ones
  // once one of them ends, even one that never sent a byte, its place is free again
  silent->close();
  EXPECT_TRUE(test_util::eventually([&] {
    try {
      auto next = from("127.0.0.1");
      return get(*next, "/n") == "ok /n";
    } catch (const boost::system::system_error&) {
      return false;  // refused while the old one was still counted
    }
  }));
  EXPECT_TRUE(srv.Shutdown());
}

TEST(ServerOptions, PortWithoutColon) {
  web::Server srv(tuv::test_util::TestIo(), test_handler(), {web::Port("8025"), web::ReadTimeout(30min)});
  EXPECT_EQ(srv.Addr(), ":8025");
  EXPECT_EQ(srv.read_timeout_, 30min);
  EXPECT_EQ(srv.write_timeout_, 10s);
}
