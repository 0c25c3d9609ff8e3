// TCP streams: deadlines, close, and the accept loop.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/awaitable.hpp"
#include "transport/memory_stream.hpp"

#include "eventually.hpp"
#include "transport_test_util.hpp"

namespace tuv::transport {
namespace {

using namespace asio::experimental::awaitable_operators;
using test_util::LoopbackPair;
using test_util::RandomBytes;
using test_util::ReadN;
using test_util::RunCo;
using test_util::RunVoid;
using tuv::test_util::co_eventually;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// ---- TCP ----

TEST(TcpStream, ReadDeadlineFailsRunningAndLaterReadsUntilCleared) {
  RunVoid([]() -> asio::awaitable<void> {
    auto [a, b] = co_await LoopbackPair();
    char c;
    // A deadline set while a read is already waiting interrupts it.
    auto reader = [&]() -> asio::awaitable<IoResult> { co_return co_await a->read_some({&c, 1}); };
    auto setter = [&]() -> asio::awaitable<void> {
      co_await Sleep(std::chrono::milliseconds(20));
      a->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
      co_await Sleep(std::chrono::seconds(5));
    };
    auto r = co_await (reader() || setter());
    EXPECT_EQ(r.index(), 0u);
    if (r.index() != 0) co_return;
    EXPECT_EQ(std::get<0>(r).ec, boost::system::errc::timed_out);
    // Passed deadline: later reads fail at once; writes are unaffected.
    EXPECT_EQ((co_await a->read_some({&c, 1})).ec, boost::system::errc::timed_out);
    auto w = co_await a->write(std::string_view("ping"));
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(co_await ReadN(*b, 4), "ping");
    // Cleared: the next read waits for data again.
    a->set_read_deadline(std::nullopt);
    co_await b->write(std::string_view("x"));
    auto rr = co_await a->read_some({&c, 1});
    EXPECT_FALSE(rr.ec);
    EXPECT_EQ(c, 'x');
  });
}

TEST(TcpStream, ReadDeadlineDoesNotBreakAConcurrentWrite) {
  RunVoid([]() -> asio::awaitable<void> {
    auto [a, b] = co_await LoopbackPair();
    // A big write stays pending until b reads; meanwhile a's read deadline expires.
    const std::string big = RandomBytes(8 << 20, 1);
    a->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    auto writer = [&]() -> asio::awaitable<IoResult> { co_return co_await a->write(big); };
    auto reader = [&]() -> asio::awaitable<std::string> {
      char c;
      EXPECT_EQ((co_await a->read_some({&c, 1})).ec, boost::system::errc::timed_out);  // expired now
      co_return co_await ReadN(*b, big.size());
    };
    auto [w, got] = co_await (writer() && reader());
    EXPECT_FALSE(w.ec) << w.ec.message();
    EXPECT_EQ(w.n, big.size());
    EXPECT_TRUE(got == big);
  });
}

TEST(TcpStream, CloseWakesPendingReadAndAddressesAreKnown) {
  RunVoid([]() -> asio::awaitable<void> {
    auto [a, b] = co_await LoopbackPair();
    EXPECT_EQ(a->local_address(), b->remote_address());
    EXPECT_EQ(a->local_address().rfind("127.0.0.1:", 0), 0u);
    char c;
    auto reader = [&]() -> asio::awaitable<IoResult> { co_return co_await a->read_some({&c, 1}); };
    auto closer = [&]() -> asio::awaitable<void> {
      co_await Sleep(std::chrono::milliseconds(20));
      a->close();
      a->close();
      co_await Sleep(std::chrono::seconds(5));
    };
    auto r = co_await (reader() || closer());
    EXPECT_EQ(r.index(), 0u);
    if (r.index() != 0) co_return;
    EXPECT_TRUE(std::get<0>(r).ec);
  });
}

// A listener that replays a script of accept results.
class ScriptListener : public Listener {
 public:
  explicit ScriptListener(std::vector<Result<StreamPtr>> script) : script_(std::move(script)) {}
  asio::awaitable<Result<StreamPtr>> accept() override {
    calls++;
    if (script_.empty()) co_return fail("accept tcp 127.0.0.1:1: use of closed network connection");
    auto r = std::move(script_.front());
    script_.erase(script_.begin());
    co_return r;
  }
  void close() override {}
  std::string address() const override { return "127.0.0.1:1"; }
  int calls = 0;

 private:
  std::vector<Result<StreamPtr>> script_;
};

TEST(AcceptLoop, EndsOnClosedOrEmptyConnectionAndSurvivesOtherErrors) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemoryStream>(ex, "");
    struct Case {
      const char* name;
      std::vector<Result<StreamPtr>> script;
      int want_calls;
      int want_handled;
    };
    std::vector<Case> cases;
    cases.push_back({"closed listener", {}, 1, 0});
    cases.push_back({"other errors go on", {fail("accept: too many open files"), StreamPtr(conn)}, 3, 1});
    cases.push_back({"mux closed", {fail("accpet error,the mux has closed"), StreamPtr(conn)}, 1, 0});
    cases.push_back({"nil connection", {StreamPtr(), StreamPtr(conn)}, 1, 0});
    for (auto& c : cases) {
      ScriptListener l(std::move(c.script));
      int handled = 0;
      co_await Accept(l, [&](StreamPtr) -> asio::awaitable<void> {
        handled++;
        co_return;
      });
      EXPECT_EQ(l.calls, c.want_calls) << c.name;
      // the handlers run as tasks of their own
      EXPECT_TRUE(co_await co_eventually([&] { return handled == c.want_handled; })) << c.name;
    }
  });
}

TEST(AcceptLoop, TcpListenerServesEachConnectionAndStopsOnClose) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = TcpListener::Listen(ex, "127.0.0.1:0");
    EXPECT_TRUE(l);
    auto listener = *l;
    auto addr = "127.0.0.1:" + std::to_string(listener->port());
    int served = 0;
    auto loop = [&]() -> asio::awaitable<void> {
      co_await Accept(*listener, [&](StreamPtr s) -> asio::awaitable<void> {
        co_await s->write(std::string_view("hi"));
        served++;
      });
    };
    auto clients = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 3; i++) {
        auto c = co_await TcpStream::Connect(addr);
        EXPECT_TRUE(c);
        if (!c) continue;
        auto got = co_await ReadN(**c, 2);
        EXPECT_EQ(got, "hi");
      }
      listener->close();
    };
    co_await (loop() && clients());
    EXPECT_EQ(served, 3);
    EXPECT_FALSE(TcpListener::Listen(ex, "127.0.0.1:" + std::to_string(0x1ffff)));
  });
}

}  // namespace
}  // namespace tuv::transport
