// KCP sessions over UDP on 127.0.0.1: many sessions on one socket, what unknown datagrams
// cost, the idle time-out, back-pressure, and what an idle session holds.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/awaitable.hpp"
#include "transport/conn.hpp"
#include "transport/kcp.hpp"
#include "transport/kcp_arq.hpp"

#include "eventually.hpp"
#include "transport_test_util.hpp"

namespace tuv::transport {
namespace {

using namespace asio::experimental::awaitable_operators;
using test_util::RandomBytes;
using test_util::ReadN;
using test_util::RunVoid;
using tuv::test_util::co_eventually;
using udp = asio::ip::udp;

// An I/O context on a thread of its own: the server side, so that the test's calls hop
// to it as a multiplexer's on another context would.
struct Thread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  ~Thread() {
    work.reset();
    t.join();
  }
  // Runs f there and waits for its answer.
  template <class F>
  auto Call(F f) {
    std::promise<decltype(f())> p;
    asio::post(io, [&] { p.set_value(f()); });
    return p.get_future().get();
  }
};

// Serves every accepted session: echoes what it reads.
asio::awaitable<void> Echo(std::shared_ptr<KcpEndpoint> ep) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await ep->accept();
    if (!s) co_return;
    asio::co_spawn(ex, [](StreamPtr s) -> asio::awaitable<void> {
      std::vector<char> buf(16384);
      for (;;) {
        auto r = co_await s->read_some(buf);
        if (r.ec) co_return;
        if ((co_await s->write({buf.data(), r.n})).ec) co_return;
      }
    }(*s), asio::detached);
  }
}

std::string Loopback(const std::shared_ptr<KcpEndpoint>& ep) { return "127.0.0.1:" + std::to_string(ep->local_endpoint().port()); }

TEST(KcpEndpoint, EchoesThroughManySessionsOnOneSocket) {
  Thread server;
  auto ep = KcpEndpoint::Bind(server.io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(ep) << ep.error().message();
  RunVoid([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The accept loop and the echoes run here, the endpoint on the server's thread.
    asio::co_spawn(ex, Echo(*ep), asio::detached);
    // Sessions from sockets of their own, and several from one shared socket.
    auto shared = KcpEndpoint::Bind(ex, "127.0.0.1:0");
    EXPECT_TRUE(shared);
    if (!shared) co_return;
    std::vector<StreamPtr> sessions;
    const std::string addr = Loopback(*ep);
    for (int i = 0; i < 12; ++i) {
      auto s = co_await KcpDial(ex, addr);
      EXPECT_TRUE(s);
      if (s) sessions.push_back(*s);
    }
    for (int i = 0; i < 4; ++i) {
      auto s = (*shared)->Dial((*ep)->local_endpoint());
      EXPECT_TRUE(s);
      if (s) sessions.push_back(*s);
    }
    int left = static_cast<int>(sessions.size());
    for (size_t i = 0; i < sessions.size(); ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        const std::string data = RandomBytes(300 * 1024 + i, static_cast<uint32_t>(i));
        auto both = co_await (sessions[i]->write(data) && ReadN(*sessions[i], data.size()));
        const IoResult& w = std::get<0>(both);
        const std::string& got = std::get<1>(both);
        EXPECT_FALSE(w.ec) << w.ec.message();
        EXPECT_TRUE(got == data) << "session " << i << " got " << got.size();
        --left;
      }, asio::detached);
    }
    EXPECT_TRUE(co_await co_eventually([&] { return left == 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(server.Call([&] { return (*ep)->session_count(); }), sessions.size());
    EXPECT_NE(sessions[0]->remote_address(), "");
    EXPECT_EQ(sessions[0]->remote_address(), Loopback(*ep));
    // Closed sessions are forgotten once acknowledged; the dialled ones take their socket along.
    for (auto& s : sessions) s->close();
    EXPECT_TRUE(co_await co_eventually([&] { return server.Call([&] { return (*shared)->session_count(); }) == 0; }));
    sessions.clear();
    (*shared)->close();
    (*ep)->close();
  });
}

// Datagrams that start nothing: each costs no lasting memory, whatever its source.
TEST(KcpEndpoint, AFloodOfStrangersLeavesNothingBehind) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    KcpOptions o;
    o.accept_backlog = 8;
    auto made = KcpEndpoint::Bind(ex, "127.0.0.1:0", o);
    EXPECT_TRUE(made);
    if (!made) co_return;
    auto ep = *made;
    size_t foreign = 0;
    ep->set_foreign_handler([&](std::span<const char>, const udp::endpoint&) { ++foreign; });
    const size_t before = ep->held_bytes();

    // A data shard of the FEC framing around a KCP payload (no parity: framing only).
    auto shard = [](uint32_t group, uint8_t index, std::string_view payload) {
      std::string d(fec::kOverhead, '\0');
      for (int i = 0; i < 4; ++i) d[i] = static_cast<char>(group >> (8 * i));
      d[4] = static_cast<char>(fec::kData);
      d[5] = static_cast<char>(index);
      d[6] = static_cast<char>(payload.size() & 0xff);
      d[7] = static_cast<char>(payload.size() >> 8);
      return d + std::string(payload);
    };
    auto segment = [](uint32_t conv, uint8_t cmd, uint32_t sn, std::string_view data) {
      kcp::SegmentHeader h{conv, cmd, 0, 32, 0, sn, 0, static_cast<uint32_t>(data.size())};
      std::string out(kcp::kHeaderSize, '\0');
      kcp::EncodeHeader(h, out.data());
      return out + std::string(data);
    };
    const std::string push = segment(7, kcp::kPush, 0, "hello");
    std::string long_len = push;
    long_len[20] = 40;
    const std::vector<std::string> strangers = {
        "",
        "x",
        std::string(fec::kHeaderSize, '\0'),                       // a header and nothing else
        "{\"rendezvous\":1}",                                      // not ours at all
        shard(0, 0, push).substr(0, 20),                           // cut in the KCP header
        shard(0, 0, push.substr(0, 23)),                           // a KCP header cut short
        shard(0, 0, long_len),                                     // len past the datagram
        shard(0, 0, segment(7, kcp::kAck, 0, "")),                 // no session starts with an ack
        shard(0, 0, segment(7, kcp::kWindowTell, 0, "")),          // nor with a window tell
        shard(0, 0, segment(7, 99, 0, "")),                        // unknown command
        shard(0, 200, push),                                       // shard index out of range
        std::string(1, '\0') + std::string(4000, 'z'),             // larger than any datagram
    };
    std::vector<udp::socket> senders;
    for (int i = 0; i < 16; ++i) {
      senders.emplace_back(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    const auto to = udp::endpoint(asio::ip::make_address("127.0.0.1"), ep->local_endpoint().port());
    for (int round = 0; round < 20; ++round)
      for (auto& s : senders)
        for (const auto& d : strangers) {
          co_await s.async_send_to(asio::buffer(d), to, kTuple);
        }
    // The non-shards go to the foreign handler; everything else is dropped.
    const size_t not_shards = 7;
    EXPECT_TRUE(co_await co_eventually([&] { return foreign >= 16 * 20 * not_shards; }));
    EXPECT_EQ(foreign, 16 * 20 * not_shards);
    EXPECT_EQ(ep->session_count(), 0u);
    EXPECT_EQ(ep->held_bytes(), before);

    // Valid first segments from many peers start sessions only up to the backlog.
    for (size_t i = 0; i < senders.size(); ++i) {
      const std::string first = shard(0, 0, segment(100 + uint32_t(i), kcp::kPush, 0, "hi"));
      co_await senders[i].async_send_to(asio::buffer(first), to, kTuple);
    }
    EXPECT_TRUE(co_await co_eventually([&] { return ep->session_count() == o.accept_backlog; }));
    auto first = co_await ep->accept();
    EXPECT_TRUE(first);
    if (first) {
      const std::string got = co_await ReadN(**first, 2);
      EXPECT_EQ(got, "hi");
    }
    ep->close();
  });
}

TEST(KcpEndpoint, ASilentPeerIsTimedOutAndForgotten) {
  struct Case {
    const char* name;
    bool peer_stays;  // the peer's endpoint keeps running (keep-alives) or goes away
  };
  for (const Case c : {Case{"peer gone", false}, Case{"peer idle but alive", true}}) {
    SCOPED_TRACE(c.name);
    RunVoid([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      KcpOptions o;
      o.keep_alive = std::chrono::milliseconds(50);
      o.idle_timeout = std::chrono::milliseconds(400);
      o.sweep_interval = std::chrono::milliseconds(20);
      auto server = KcpEndpoint::Bind(ex, "127.0.0.1:0", o);
      auto client = KcpEndpoint::Bind(ex, "127.0.0.1:0", o);
      EXPECT_TRUE(server && client);
      if (!server || !client) co_return;
      auto dialled = (*client)->Dial((*server)->local_endpoint());
      EXPECT_TRUE(!(co_await (*dialled)->write(std::string_view("x"))).ec);
      auto accepted = co_await (*server)->accept();
      EXPECT_TRUE(accepted);
      if (!accepted) co_return;
      const std::string got = co_await ReadN(**accepted, 1);
      EXPECT_EQ(got, "x");
      if (!c.peer_stays) (*client)->close();
      // A read that waits meanwhile: it fails once the peer is silent for the time-out.
      char b;
      auto read = [&]() -> asio::awaitable<IoResult> { co_return co_await (*accepted)->read_some({&b, 1}); };
      auto idle = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ex, o.idle_timeout * 3);
        co_await t.async_wait(kTuple);
      };
      auto r = co_await (read() || idle());
      if (c.peer_stays) {
        EXPECT_EQ(r.index(), 1u) << "keep-alives hold the session";
        EXPECT_EQ((*server)->session_count(), 1u);
      } else {
        EXPECT_EQ(r.index(), 0u);
        if (r.index() == 0) {
          EXPECT_EQ(std::get<0>(r).ec, asio::error::timed_out);
        }
        EXPECT_EQ((*server)->session_count(), 0u);
      }
      (*client)->close();
      (*server)->close();
    });
  }
}

TEST(KcpEndpoint, DeadlinesFailWaitingOperations) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = KcpEndpoint::Bind(ex, "127.0.0.1:0");
    const std::string addr = Loopback(*server);
    auto s = co_await KcpDial(ex, addr);
    EXPECT_TRUE(s);
    if (!s) co_return;
    char b;
    (*s)->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    EXPECT_EQ((co_await (*s)->read_some({&b, 1})).ec, boost::system::errc::timed_out);
    // Conn::SetAlive clears it on a raw connection such as this one.
    Conn c(*s);
    c.SetAlive();
    EXPECT_TRUE(!(co_await (*s)->write(std::string_view("y"))).ec);
    auto peer = co_await (*server)->accept();
    EXPECT_TRUE(peer);
    if (peer) {
      EXPECT_TRUE(!(co_await (*peer)->write(std::string_view("z"))).ec);
      auto r = co_await (*s)->read_some({&b, 1});
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_EQ(b, 'z');
    }
    (*s)->close();
    (*server)->close();
  });
}

TEST(KcpEndpoint, AWriterWaitsForAReaderAndMemoryStaysBounded) {
  Thread server;
  KcpOptions o;
  o.send_window = 32;
  o.recv_window = 32;
  auto ep = KcpEndpoint::Bind(server.io.get_executor(), "127.0.0.1:0", o);
  ASSERT_TRUE(ep);
  RunVoid([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = KcpEndpoint::Bind(ex, "127.0.0.1:0", o);
    auto s = (*client)->Dial((*ep)->local_endpoint());
    const std::string data = RandomBytes(4 << 20, 3);
    bool written = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto w = co_await (*s)->write(data);
      EXPECT_FALSE(w.ec);
      written = true;
    }, asio::detached);
    auto peer = co_await (*ep)->accept();
    EXPECT_TRUE(peer);
    if (!peer) co_return;
    // Nobody reads: the writer stalls with about two windows queued, the reader holds one.
    const size_t mss = o.mtu() - kcp::kHeaderSize;
    EXPECT_TRUE(co_await co_eventually([&] {
      return server.Call([&] { return (*ep)->held_bytes(); }) > 30 * mss;
    }));
    const size_t bound = 3 * 32 * (mss + 256) + 64 * 1024;
    for (int i = 0; i < 20; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(10));
      co_await t.async_wait(kTuple);
      EXPECT_FALSE(written);
      EXPECT_LE((*client)->held_bytes(), bound);
      EXPECT_LE(server.Call([&] { return (*ep)->held_bytes(); }), bound);
    }
    // Reading lets the rest through, intact.
    const std::string got = co_await ReadN(**peer, data.size());
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(co_await co_eventually([&] { return written; }));
    (*s)->close();
    (*client)->close();
    (*ep)->close();
  });
}

TEST(KcpEndpoint, AnIdleSessionHoldsLittle) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    KcpOptions o;
    o.sweep_interval = std::chrono::milliseconds(20);
    auto server = KcpEndpoint::Bind(ex, "127.0.0.1:0", o);
    auto client = KcpEndpoint::Bind(ex, "127.0.0.1:0", o);
    const size_t empty = (*server)->held_bytes();
    constexpr int kSessions = 50;
    std::vector<StreamPtr> mine, theirs;
    for (int i = 0; i < kSessions; ++i) {
      auto s = (*client)->Dial((*server)->local_endpoint());
      const std::string data = RandomBytes(64 * 1024, i);
      co_await (*s)->write(data);
      auto peer = co_await (*server)->accept();
      EXPECT_TRUE(peer);
      if (!peer) co_return;
      const std::string got = co_await ReadN(**peer, data.size());
      EXPECT_TRUE(got == data);
      mine.push_back(*s);
      theirs.push_back(*peer);
    }
    // Once everything is acknowledged and a sweep has run, the buffers are given back.
    size_t per = 0;
    EXPECT_TRUE(co_await co_eventually([&] {
      per = ((*server)->held_bytes() - empty) / kSessions;
      return per <= 8 * 1024;
    }));
    std::printf("an idle session holds %zu bytes on the server\n", per);
    EXPECT_LE(per, 64u * 1024);
    for (auto& s : mine) s->close();
    for (auto& s : theirs) s->close();
    (*client)->close();
    (*server)->close();
  });
}

}  // namespace
}  // namespace tuv::transport
