// The shared-port multiplexer: classification, replayed bytes, class listeners and the
// hand-over time-out.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/awaitable.hpp"
#include "proxy/common.hpp"
#include "proxy/port_mux.hpp"
#include "transport/memory_stream.hpp"

#include "eventually.hpp"
#include "proxy_util.hpp"
#include "transport_test_util.hpp"

namespace tuv::proxy {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace proxy_util;
using transport::MemoryStream;
using transport::TcpStream;
using transport::test_util::LoopbackPair;
using transport::test_util::RunVoid;
using tuv::test_util::co_eventually;

// Yields to the back of the executor's queue a few times, so that coroutines started just
// before (and what they start in turn) run up to their first real wait. Only for tests
// on one thread, where nothing else moves meanwhile and no time needs to pass.
asio::awaitable<void> Settle() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 16; ++i) co_await asio::post(ex, asio::use_awaitable);
}

std::shared_ptr<PortMux> StartMux(asio::any_io_executor ex, PortMux::Options opts = {}) {
  opts.ip = "127.0.0.1";
  auto m = PortMux::NewPortMux(ex, 0, "8080", opts);
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

asio::awaitable<std::shared_ptr<TcpStream>> Dial(PortMux& m) {
  auto c = co_await TcpStream::Connect("127.0.0.1:" + std::to_string(m.port()));
  if (!c) throw std::runtime_error(c.error().message());
  co_return *c;
}

// Sends the pieces with a pause between them, then ends its sending side.
asio::awaitable<void> SendSlowly(std::shared_ptr<TcpStream> c, std::vector<std::string> pieces,
                                 std::chrono::milliseconds pause) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) co_await Sleep(pause);
    co_await c->write(pieces[i]);
  }
  error_code ec;
  c->socket().shutdown(asio::socket_base::shutdown_send, ec);
}

std::shared_ptr<PortListener> ListenerOf(PortMux& m, PortClass c) {
  switch (c) {
    case PortClass::Bridge:
      return m.GetClientListener();
    case PortClass::Http:
      return m.GetHttpListener();
    case PortClass::Https:
      return m.GetHttpsListener();
    case PortClass::Manager:
      return m.GetManagerListener();
  }
  return nullptr;
}

// ---------------------------------------------------------------- classification

TEST(PortMux, BytesToNumAndClassOfTheFirstThreeBytes) {
  struct Case {
    std::string bytes;
    int64_t num;
    PortClass cls;
  };
  const Case cases[] = {
      {"TST", 848384, PortClass::Bridge},
      {"BAT", 666584, PortClass::Bridge},
      {"GET", 716984, PortClass::Http},
      {"CON", 677978, PortClass::Http},
      {"DEL", 686976, PortClass::Http},
      {"HEA", 726965, PortClass::Http},
      {"OPT", 798084, PortClass::Http},
      {"POS", 807983, PortClass::Http},
      {"PUT", 808584, PortClass::Http},
      {"TRA", 848265, PortClass::Http},
      {"PAT", 806584, PortClass::Https},
      {"\x16\x03\x01", 2231, PortClass::Https},
      {"\x07\xa9\x54", 716984, PortClass::Http},  // other bytes spelling the numerals of GET
      {std::string("\0\x01\x02", 3), 12, PortClass::Https},
      {"\xff\xff\xff", 255255255, PortClass::Https},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(BytesToNum(c.bytes), c.num);
    EXPECT_EQ(ClassifyStart(c.num), c.cls);
  }
  EXPECT_EQ(BytesToNum(std::string(30, '\xff')), INT64_MAX);
}

TEST(PortMux, ConnectionsReachTheirClassWithTheirBytesIntact) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent with a pause between them
    PortClass cls;
    std::string delivered;  // what the class's consumer reads, up to the end
    size_t first_read;      // size of the consumer's first read with a large buffer (0: not checked)
  };
  const std::string get = "GET /a?b=1 HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\nbody";
  const std::string tls = std::string("\x16\x03\x01\x00\x05", 5) + "hello";
  const Case cases[] = {
      {"bridge TST hands out exactly three bytes first", {"TSTrest"}, PortClass::Bridge, "TSTrest", 3},
      {"bridge BAT", {"BAT", "x"}, PortClass::Bridge, "BATx", 3},
      {"plain GET", {get}, PortClass::Http, get, 0},
      {"PUT is HTTP", {"PUT / HTTP/1.1\r\nhost: h\r\n\r\n"}, PortClass::Http, "PUT / HTTP/1.1\r\nhost: h\r\n\r\n", 0},
      {"PATCH is taken for TLS",
       {"PATCH / HTTP/1.1\r\nHost: h\r\n\r\n"},
       PortClass::Https,
       "PATCH / HTTP/1.1\r\nHost: h\r\n\r\n",
       0},
      {"TLS record reads on past the three bytes", {tls}, PortClass::Https, tls, tls.size()},
      {"manager host",
       {"GET / HTTP/1.1\r\nHost: 8080:80\r\n\r\n"},
       PortClass::Manager,
       "GET / HTTP/1.1\r\nHost: 8080:80\r\n\r\n",
       0},
      {"other port of the manager's number is still its host",
       {"GET / HTTP/1.1\r\nHost:  8080\r\n\r\n"},
       PortClass::Manager,
       "GET / HTTP/1.1\r\nHost:  8080\r\n\r\n",
       0},
      {"slow first bytes",
       {"G", "E", "T / HTTP/1.1\r\nHo", "st: example.com\r\n", "\r\n"},
       PortClass::Http,
       "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
       0},
      {"slow bridge", {"T", "S", "Tx"}, PortClass::Bridge, "TSTx", 3},
  };
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    RunVoid(
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          auto mux = StartMux(ex);
          for (const auto& c : cases) {
            auto client = co_await Dial(*mux);
            asio::co_spawn(ex, SendSlowly(client, c.pieces, 30ms), asio::detached);
            auto got = co_await Within(ListenerOf(*mux, c.cls)->Accept());
            if (!got || !*got) {
              ADD_FAILURE() << c.name << ": not handed to the expected class";
              client->close();
              continue;
            }
            auto conn = **got;
            EXPECT_NE(dynamic_cast<transport::RawConnection*>(conn.get()), nullptr);
            std::string data(64 * 1024, '\0');
            auto first = co_await conn->read_some(data);
            data.resize(first.n);
            if (c.first_read) {
              EXPECT_EQ(first.n, c.first_read) << c.name;
            }
            if (!first.ec) data += co_await ReadAll(*conn);
            EXPECT_EQ(data, c.delivered) << c.name;
            conn->close();
            client->close();
          }
          mux->Close();
        },
        threads);
  }
}

TEST(PortMux, UnclassifiableConnectionsAreClosed) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"ends after two bytes", "GE"},
      {"HTTP head ends without a Host line", "GET / HTTP/1.1\r\nAccept: x\r\n\r\n"},
      {"HTTP head with bare line feeds", "GET / HTTP/1.1\nHost: a\n\nbody"},
      {"HTTP head beyond the bound without a Host line", "GET /" + std::string(kMaxClassifyHead + 10, 'a')},
  };
  RunVoid([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mux = StartMux(ex);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.first);
      auto client = co_await Dial(*mux);
      const std::string& bytes = c.second;
      if (bytes.size() > kMaxClassifyHead) {
        // Not followed by an end of sending: the bound alone closes it.
        asio::co_spawn(
            ex, [client, &bytes]() -> asio::awaitable<void> { co_await client->write(bytes); }, asio::detached);
      } else {
        std::vector<std::string> pieces(1, bytes);
        co_await SendSlowly(client, std::move(pieces), 0ms);
      }
      auto rest = co_await Within(ReadAll(*client));
      EXPECT_TRUE(rest.has_value()) << "connection left open";
      if (rest) {
        EXPECT_EQ(*rest, "");
      }
    }
    mux->Close();
  });
}

TEST(PortMux, SilentConnectionIsClosedAtTheClassifyTimeout) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    PortMux::Options opts;
    opts.classify_timeout = 100ms;
    auto mux = StartMux(ex, opts);
    auto client = co_await Dial(*mux);
    co_await client->write(std::string("GET / HTTP/1.1\r\n"));
    EXPECT_TRUE((co_await Within(ReadAll(*client))).has_value());
    mux->Close();
  });
}

// ---------------------------------------------------------------- PortConn reads

TEST(PortConn, ReplayedBytesComeFirstAndOnlyTlsReadsOn) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (bool read_more : {false, true}) {
      SCOPED_TRACE(read_more);
      PortConn pc(std::make_shared<MemoryStream>(ex, "XYZ"), "abcdef", read_more);
      char buf[16];
      auto r1 = co_await pc.read_some(std::span<char>(buf, 4));
      EXPECT_EQ(std::string(buf, r1.n), "abcd");
      auto r2 = co_await pc.read_some(buf);
      EXPECT_EQ(std::string(buf, r2.n), read_more ? "efXYZ" : "ef");
      EXPECT_FALSE(r2.ec);
      auto rest = co_await ReadAll(pc);
      EXPECT_EQ(rest, read_more ? "" : "XYZ");
    }
    // Replayed bytes that exactly fill the buffer do not read on.
    auto inner = std::make_shared<MemoryStream>(ex, "Q");
    PortConn pc(inner, "abc", true);
    char buf[3];
    auto r = co_await pc.read_some(buf);
    EXPECT_EQ(std::string(buf, r.n), "abc");
    EXPECT_EQ(co_await ReadAll(pc), "Q");
  });
}

TEST(PortConn, ReadRequestToHost) {
  struct Case {
    const char* name;
    std::string input;
    size_t chunk;
    std::string host;  // or the error, with ok false
    bool ok;
  };
  const std::string long_path(5000, 'p');
  const Case cases[] = {
      {"trimmed and cut at the colon", "T / HTTP/1.1\r\nHost:   example.com:8080  \r\nX: y\r\n\r\nbody", 1000,
       "example.com", true},
      {"one byte at a time", "T / HTTP/1.1\r\nhost: a\r\n\r\n", 1, "a", true},
      {"any case of the field name", "T / HTTP/1.1\r\nHOST: a\r\n\r\n", 1000, "a", true},
      {"request line longer than a read", "T /" + long_path + " HTTP/1.1\r\nHost: h:1\r\n\r\n", 7, "h", true},
      {"absolute target names the host", "T http://abs.test:81/x HTTP/1.1\r\nHost: other\r\n\r\n", 1000, "abs.test",
       true},
      {"head ends without a Host", "T / HTTP/1.1\r\nAccept: x\r\n\r\n", 1000, "request without a host", false},
      {"stream ends inside the head", "T / HTTP/1.1\r\nHost: last", 1000, "unexpected EOF", false},
      {"not a request", "T\x01\x02 nonsense\r\n\r\n", 1000, "", false},
  };
  RunVoid([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      MemoryStream s(ex, c.input, c.chunk);
      std::string collected = "GE";
      auto r = co_await ReadRequestToHost(s, collected);
      EXPECT_EQ(bool(r), c.ok) << (r ? *r : r.error().message());
      if (bool(r) != c.ok) continue;
      if (!c.ok) {
        if (!c.host.empty()) {
          EXPECT_EQ(r.error().message(), c.host);
        }
        continue;
      }
      EXPECT_EQ(*r, c.host);
      // every byte read is kept, unchanged, for the replay
      EXPECT_EQ(collected, "GE" + c.input);
    }
  });
}

// ---------------------------------------------------------------- class listeners

TEST(PortListener, CloseWakesAcceptAndTheClassIsDroppedUntilTakenAgain) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mux = StartMux(ex);
    auto https = mux->GetHttpsListener();
    EXPECT_EQ(https->address(), mux->address());
    EXPECT_EQ(mux->GetHttpsListener(), https);

    auto waiting = Start(ex, Within(https->Accept()));
    co_await Settle();  // the Accept waits in the queue
    CO_ASSERT(https->Close());
    auto woken = co_await Join(waiting);
    CO_ASSERT(woken.has_value());
    CO_ASSERT(!(*woken));
    EXPECT_EQ(woken->error().message(), "the listener has closed");
    auto again = https->Close();
    CO_ASSERT(!(again));
    EXPECT_EQ(again.error().message(), "the listener has closed");
    auto later = co_await https->Accept();
    CO_ASSERT(!(later));
    EXPECT_EQ(later.error().message(), "the listener has closed");

    // Nobody consumes TLS now: such a connection is closed at once.
    auto client = co_await Dial(*mux);
    co_await client->write(std::string("\x16\x03\x01", 3));
    EXPECT_TRUE((co_await Within(ReadAll(*client), 1000ms)).has_value());

    // Taken again, the class is served by a fresh listener.
    auto fresh = mux->GetHttpsListener();
    EXPECT_NE(fresh, https);
    auto client2 = co_await Dial(*mux);
    co_await client2->write(std::string("\x16\x03\x01", 3));
    auto got = co_await Within(fresh->Accept());
    EXPECT_TRUE(got && *got);

    // The common accept loop over a class listener ends when the listener closes.
    auto http = mux->GetHttpListener();
    auto loop = Start(ex, Done(transport::Accept(*http, [](StreamPtr) -> asio::awaitable<void> { co_return; })));
    co_await Settle();
    http->close();
    EXPECT_TRUE((co_await Within(Join(loop), 1000ms)).has_value());

    // Closing the multiplexer ends every class's Accept.
    auto bridge = mux->GetClientListener();
    auto pending = Start(ex, Within(bridge->Accept()));
    co_await Settle();
    mux->Close();
    auto ended = co_await Join(pending);
    CO_ASSERT(ended.has_value());
    EXPECT_FALSE(*ended);
  });
}

TEST(PortListener, QueueHoldsOneAndTheNextIsDroppedAfterTheHandOverTimeout) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    PortMux::Options opts;
    opts.handover_timeout = 150ms;
    auto mux = StartMux(ex, opts);
    auto first = co_await Dial(*mux);
    co_await first->write(std::string("TST1"));
    auto second = co_await Dial(*mux);
    co_await second->write(std::string("TST2"));
    // Closed on every way out, or the reads below would keep the test running.
    struct Closer {
      std::shared_ptr<TcpStream> a, b;
      std::shared_ptr<PortMux> m;
      ~Closer() {
        a->close();
        b->close();
        m->Close();
      }
    } closer{first, second, mux};
    // Whichever is classified first is queued and stays open; the other waits for room,
    // gives up and is closed.
    auto ended = std::make_shared<std::array<bool, 2>>();
    for (int i : {0, 1}) {
      asio::co_spawn(ex, [c = i ? second : first, ended, i]() -> asio::awaitable<void> {
        co_await ReadAll(*c);
        (*ended)[i] = true;
      }, asio::detached);
    }
    CO_ASSERT(co_await co_eventually([&] { return (*ended)[0] || (*ended)[1]; }));
    CO_ASSERT(!((*ended)[0] && (*ended)[1]));
    auto& kept = (*ended)[0] ? second : first;
    auto got = co_await Within(mux->GetClientListener()->Accept());
    CO_ASSERT(got && *got);
    char buf[8];
    auto r = co_await transport::read_full(***got, std::span<char>(buf, 4));
    EXPECT_EQ(std::string(buf, r.n), kept == first ? "TST1" : "TST2");
    // and it is still open end to end
    co_await kept->write(std::string("more"));
    r = co_await transport::read_full(***got, std::span<char>(buf, 4));
    EXPECT_EQ(std::string(buf, r.n), "more");
  });
}

}  // namespace
}  // namespace tuv::proxy
