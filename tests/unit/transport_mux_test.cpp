#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "eventually.hpp"
#include "mux_test_support.hpp"
#include "transport/copy.hpp"
#include "transport/memory_stream.hpp"
#include "transport/mux.hpp"
#include "transport/tcp_stream.hpp"

namespace tuv::transport::mux {
namespace {

using test::RawFrame;
using test::RawPeer;
using test::tcp;
using namespace std::chrono_literals;
using tuv::test_util::eventually;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + seed) % 26);
  return s;
}

// ---------------------------------------------------------------- live multiplexers

TEST(MuxLifecycle, ConnectionThatEndsAtOnceStopsEveryTask) {
  // The reader sees the end before the other tasks have started; none may linger.
  asio::io_context io;
  std::weak_ptr<Mux> weak;
  weak = Mux::NewMux(std::make_shared<MemoryStream>(io.get_executor(), ""), "tcp", 0);
  io.run_for(2s);
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(weak.expired());
}

// Socket buffers small enough that a peer which reads nothing stalls the writer soon.
void SmallBuffers(tcp::socket& s) {
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  s.set_option(asio::socket_base::send_buffer_size(4096));
}

// An io_context run by two threads, and a way to wait for coroutines from the test.
// Every client coroutine ends within a minute and reports no problem ("").
void ExpectEachEmpty(std::vector<std::future<std::string>>& results) {
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(r.get(), "");
  }
}

// Accepts streams for ever and echoes each one on a coroutine of its own.
asio::awaitable<void> EchoEachStream(MuxPtr dev) {
  for (;;) {
    auto s = co_await dev->Accept();
    if (!s) co_return;
    // GCC 12 and co_await: see README
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [st = *s]() -> asio::awaitable<void> {
          std::vector<char> buf(70000);
          for (;;) {
            auto r = co_await st->read_some(buf);
            if (r.ec) break;
            auto w = co_await st->write(std::span<const char>(buf.data(), r.n));
            if (w.ec) break;
          }
          st->close();
        },
        asio::detached);
  }
}

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // Every multiplexer must be gone once closed and its tasks have ended.
    std::vector<std::weak_ptr<Mux>> gone;
    for (auto& m : muxes_) {
      (void)m->Close();
      gone.push_back(m);
    }
    muxes_.clear();
    auto alive = [&] {
      return std::count_if(gone.begin(), gone.end(), [](auto& w) { return !w.expired(); });
    };
    EXPECT_TRUE(eventually([&] { return alive() == 0; })) << "a closed multiplexer was not freed";
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T Await(asio::awaitable<T> a) {
    auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (fut.wait_for(10s) != std::future_status::ready) throw std::runtime_error("operation hung");
    return fut.get();
  }
  template <class T>
  std::future<T> Start(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future);
  }

  MuxPtr Track(MuxPtr m) {
    muxes_.push_back(m);
    return m;
  }

  // A multiplexer whose far end is a raw peer.
  std::pair<MuxPtr, std::unique_ptr<RawPeer>> WithRawPeer(MuxOptions opts = {}, int threshold = 0,
                                                           void (*tune)(tcp::socket&) = nullptr) {
    if (!tune) tune = +[](tcp::socket&) {};
    auto [a, b] = test::SocketPair(io_.get_executor(), raw_io_.get_executor(), tune);
    tune(a);
    auto conn = TcpStream::Create(std::move(a));
    opts.socket_fd = conn->socket().native_handle();
    auto m = Track(Mux::NewMux(conn, "tcp", threshold, opts));
    auto peer = std::make_unique<RawPeer>(std::move(b));
    peer->ReadKind(kPing);  // the ping sent at start
    return {m, std::move(peer)};
  }

  // Two multiplexers over one loopback connection: the opening and the accepting side.
  std::pair<MuxPtr, MuxPtr> Connected(MuxOptions opts = {}) {
    auto [a, b] = test::SocketPair(io_.get_executor(), io_.get_executor());
    auto ca = TcpStream::Create(std::move(a));
    auto cb = TcpStream::Create(std::move(b));
    opts.socket_fd = ca->socket().native_handle();
    auto server = Track(Mux::NewMux(ca, "tcp", 0, opts));
    opts.socket_fd = cb->socket().native_handle();
    auto device = Track(Mux::NewMux(cb, "tcp", 0, opts));
    return {server, device};
  }

  // Opens a stream toward a raw peer, which answers OpenOk.
  std::shared_ptr<MuxStream> OpenTo(Mux& m, RawPeer& peer) {
    auto fut = Start(m.NewConn());
    RawFrame open = peer.ReadKind(kOpenStream);
    peer.Send(kOpenOk, open.id);
    auto r = fut.get();
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  // A stream the raw peer opens with the given id.
  std::shared_ptr<MuxStream> AcceptFrom(Mux& m, RawPeer& peer, int32_t id) {
    auto fut = Start(m.Accept());
    peer.Send(kOpenStream, id);
    auto r = fut.get();
    if (!r) throw std::runtime_error(r.error().message());
    EXPECT_EQ(peer.ReadKind(kOpenOk).id, id);
    return *r;
  }

  IoResult Read(MuxStream& s, std::string& out, size_t cap) {
    out.assign(cap, '\0');
    auto r = Await(s.read_some(std::span<char>(out.data(), out.size())));
    out.resize(r.n);
    return r;
  }
  IoResult Write(MuxStream& s, std::string_view data) {
    return Await(s.write(std::span<const char>(data.data(), data.size())));
  }

  asio::io_context io_;
  asio::io_context raw_io_;  // owns the raw peers' blocking sockets; never run
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<MuxPtr> muxes_;
};

TEST_F(MuxTest, WriteIsSegmentedAt4085) {
  auto [m, peer] = WithRawPeer();
  auto s = OpenTo(*m, *peer);
  const std::string data = Pattern(10000, 1);
  auto w = Write(*s, data);
  ASSERT_FALSE(w.ec);
  EXPECT_EQ(w.n, 10000u);
  std::vector<std::pair<uint8_t, size_t>> got;
  std::string joined;
  while (joined.size() < data.size()) {
    RawFrame f = peer->Read();
    if (f.kind != kData && f.kind != kDataPart) continue;
    EXPECT_EQ(f.id, s->id());
    got.emplace_back(f.kind, f.payload.size());
    joined += f.payload;
  }
  const std::vector<std::pair<uint8_t, size_t>> want = {{kDataPart, 4085}, {kDataPart, 4085}, {kData, 1830}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(joined, data);
}

TEST_F(MuxTest, ReadsKeepThePeersWriteBoundaries) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, size_t>> segments;  // as the peer sends them
    std::vector<size_t> read_caps;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"two 10-byte writes", {{kData, 10}, {kData, 10}}, {1000, 1000}, {10, 10}},
      {"one 10,000-byte write, large buffer", {{kDataPart, 4085}, {kDataPart, 4085}, {kData, 1830}}, {100000}, {10000}},
      {"one 10,000-byte write, 100-byte buffer",
       {{kDataPart, 4085}, {kDataPart, 4085}, {kData, 1830}}, {100, 100000}, {100, 9900}},
      {"a write ends a read even with room left", {{kDataPart, 5}, {kData, 5}, {kData, 7}}, {64, 64}, {10, 7}},
  };
  auto [m, peer] = WithRawPeer();
  int32_t id = 100;
  // Segments queued before the first read, or arriving while it waits (they are then
  // placed straight into its buffer): the same reads either way.
  for (bool read_waits : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (read_waits ? ", read waiting" : ", queued first"));
      auto s = AcceptFrom(*m, *peer, ++id);
      std::string first(c.read_caps[0], '\0');
      std::future<IoResult> pending;
      // posted to the stream's strand before any of the segments can reach it
      if (read_waits)
        pending = asio::co_spawn(s->get_executor(), s->read_some(std::span<char>(first.data(), first.size())),
                                 asio::use_future);
      std::string sent;
      for (auto [kind, len] : c.segments) {
        std::string part = Pattern(len, unsigned(sent.size()));
        peer->Send(kind, id, part);
        sent += part;
      }
      peer->Sync();
      std::string all, chunk;
      for (size_t i = 0; i < c.read_caps.size(); ++i) {
        IoResult r;
        if (i == 0 && read_waits) {
          ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
          r = pending.get();
          chunk = first.substr(0, r.n);
        } else {
          r = Read(*s, chunk, c.read_caps[i]);
        }
        EXPECT_FALSE(r.ec);
        EXPECT_EQ(chunk.size(), c.want[i]);
        all += chunk;
      }
      EXPECT_EQ(all, sent);
      s->close();
    }
  }
}

TEST_F(MuxTest, WindowExhaustionBlocksUntilReported) {
  metrics::Counter stalls;  // every wait for the window is counted, a write that fits is not
  MuxOptions opts;
  opts.window_stalls = &stalls;
  auto [m, peer] = WithRawPeer(opts);
  auto s = OpenTo(*m, *peer);
  // With no report from the peer, exactly one initial window may be in flight.
  ASSERT_FALSE(Write(*s, Pattern(kInitialWindow, 2)).ec);
  EXPECT_EQ(stalls.Value(), 0u);
  size_t in_flight = 0;
  while (in_flight < kInitialWindow) {
    RawFrame f = peer->Read();
    if (f.kind == kData || f.kind == kDataPart) in_flight += f.payload.size();
  }
  EXPECT_EQ(in_flight, kInitialWindow);

  s->set_write_deadline(std::chrono::steady_clock::now() + 100ms);
  auto timed = Write(*s, "x");
  EXPECT_EQ(timed.ec.message(), "conn.writeWindow: write to time out");
  EXPECT_EQ(timed.ec, boost::system::errc::timed_out);
  EXPECT_EQ(timed.n, 0u);

  // A report of more than was sent changes nothing: the window is still full.
  peer->Send(kWindowUpdate, s->id(), {}, ReportWord(kInitialWindow, kInitialWindow + 1));
  peer->Sync();
  s->set_write_deadline(std::chrono::steady_clock::now() + 100ms);
  EXPECT_EQ(Write(*s, "x").ec.message(), "conn.writeWindow: write to time out");

  // A blocked write goes on once the peer reports consumption.
  s->set_write_deadline(std::nullopt);
  auto pending = Start(s->write(std::span<const char>("0123456789", 10)));
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  peer->Send(kWindowUpdate, s->id(), {}, ReportWord(kInitialWindow, 4085));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(peer->ReadKind(kData).payload, "0123456789");
  EXPECT_EQ(stalls.Value(), 3u);
}

TEST_F(MuxTest, FramesTheReaderSkipsOrRejects) {
  {
    auto [m, peer] = WithRawPeer();
    // Unknown kinds are bare heads; a ping is echoed with the same payload and id -1.
    peer->SendRaw(std::string("\x09\x01\x00\x00\x00", 5));
    peer->Send(kData, 555, "nobody");  // unknown stream: dropped
    peer->Send(kPing, -1, "2026-12-16T05:00:00.5Z");
    RawFrame reply = peer->ReadKind(kPingReply);
    EXPECT_EQ(reply.id, -1);
    EXPECT_EQ(reply.payload, "2026-12-16T05:00:00.5Z");
    EXPECT_FALSE(m->IsClose());
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string too_long = RawPeer::Encode(kData, 1, "y");
  too_long[5] = char(4086 & 0xff);
  too_long[6] = char(4086 >> 8);
  const Case closing[] = {
      {"payload length 4086", too_long},
      {"empty ping cannot be answered", RawPeer::Encode(kPing, -1, "")},
  };
  for (const auto& c : closing) {
    SCOPED_TRACE(c.name);
    auto [m, peer] = WithRawPeer();
    peer->SendRaw(c.bytes);
    RawFrame f;
    while (peer->TryRead(f)) {
    }
    EXPECT_TRUE(m->IsClose());
  }
}

TEST_F(MuxTest, PingReplyOvertakesQueuedData) {
  MuxOptions opts;
  opts.batch_bytes = kPayloadHeadSize + kMaxPayload;  // one frame per write
  auto [m, peer] = WithRawPeer(opts, 0, SmallBuffers);
  auto s = OpenTo(*m, *peer);
  // 30 frames, one window: the write returns once all are queued. The peer reads
  // nothing yet, so most of them are still waiting in the queue.
  const std::string data = Pattern(kInitialWindow, 3);
  auto write = Start(s->write(std::span<const char>(data.data(), data.size())));
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(write.get().ec);
  // The peer opens a stream right behind its ping: frames are handled in order, so once
  // that stream is accepted the reply is queued, with most of the data still waiting
  // behind it (whatever the threads' timing).
  auto accepted = Start(m->Accept());
  peer->SendRaw(RawPeer::Encode(kPing, -1, "urgent") + RawPeer::Encode(kOpenStream, 99));
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(accepted.get());
  size_t data_before = 0, data_after = 0;
  bool seen = false;
  while (data_before + data_after < kInitialWindow) {
    RawFrame f = peer->Read();
    if (f.kind == kPingReply && f.payload == "urgent") seen = true;
    if (f.kind == kData || f.kind == kDataPart) (seen ? data_after : data_before) += f.payload.size();
  }
  EXPECT_TRUE(seen);
  EXPECT_GT(data_after, 0u) << "the reply waited behind all the data";
}

TEST_F(MuxTest, FullLowClassHoldsTheWriterBackWithoutLoss) {
  MuxOptions opts;
  opts.batch_bytes = kPayloadHeadSize + kMaxPayload;  // one frame per write
  opts.low_class_limit = 4;
  auto [m, peer] = WithRawPeer(opts, 0, SmallBuffers);
  auto s = OpenTo(*m, *peer);
  const std::string data = Pattern(kInitialWindow, 5);
  // The peer reads nothing yet: the socket fills, then the queue, then the write waits.
  s->set_write_deadline(std::chrono::steady_clock::now() + 200ms);
  auto first = Write(*s, data);
  EXPECT_EQ(first.ec.message(), "conn.writeWindow: write to time out");
  ASSERT_LT(first.n, data.size());
  s->set_write_deadline(std::nullopt);
  const std::string rest = data.substr(first.n);
  auto second = Start(s->write(std::span<const char>(rest.data(), rest.size())));
  // Every byte either write accepted arrives, once and in order.
  std::string got;
  while (got.size() < data.size()) {
    RawFrame f = peer->Read();
    if (f.kind == kData || f.kind == kDataPart) got += f.payload;
  }
  EXPECT_EQ(got, data);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(second.get().ec);
}

TEST_F(MuxTest, UnansweredPingsCloseTheMux) {
  MuxOptions opts;
  opts.ping_interval = 30ms;
  constexpr int kThreshold = 3;
  {
    // Never answered: the start ping plus one per tick until the check at tick T+2.
    auto [m, peer] = WithRawPeer(opts, kThreshold);
    int pings = 1;  // the start ping, already read
    RawFrame f;
    while (peer->TryRead(f)) pings += f.kind == kPing;
    EXPECT_EQ(pings, kThreshold + 2);
    EXPECT_TRUE(m->IsClose());
  }
  {
    // Every reply resets the count: answer ten pings, then fall silent.
    auto [m, peer] = WithRawPeer(opts, kThreshold);
    int pings = 1;  // the start ping stays unanswered
    RawFrame f;
    while (peer->TryRead(f)) {
      if (f.kind != kPing) continue;
      if (++pings <= 10) peer->Send(kPingReply, -1, f.payload);
    }
    EXPECT_EQ(pings, 10 + kThreshold + 1);
    EXPECT_TRUE(m->IsClose());
    EXPECT_GT(m->latency(), 0.0);
  }
}

TEST_F(MuxTest, PeerCloseLetsQueuedDataDrain) {
  auto [m, peer] = WithRawPeer();
  auto s = AcceptFrom(*m, *peer, 3);
  peer->Send(kData, 3, "one");
  peer->Send(kData, 3, "two");
  peer->Send(kCloseStream, 3);
  peer->Sync();
  EXPECT_EQ(Write(*s, "late").ec.message(), "io: write on closed conn");
  std::string got;
  EXPECT_FALSE(Read(*s, got, 100).ec);
  EXPECT_EQ(got, "one");
  EXPECT_FALSE(Read(*s, got, 100).ec);
  EXPECT_EQ(got, "two");
  EXPECT_EQ(Read(*s, got, 100).ec, asio::error::eof);
  EXPECT_EQ(Read(*s, got, 100).ec, asio::error::eof);
  // Our own close answers with CloseStream; afterwards the stream refuses everything.
  s->close();
  s->close();
  EXPECT_EQ(peer->ReadKind(kCloseStream).id, 3);
  EXPECT_EQ(Read(*s, got, 100).ec.message(), "the conn has closed");
  EXPECT_EQ(Write(*s, "x").ec.message(), "the conn has closed");
  // A CloseStream for an id no longer in the table is ignored.
  peer->Send(kCloseStream, 3);
  peer->Sync();
  EXPECT_FALSE(m->IsClose());
}

TEST_F(MuxTest, ReadTimeOutEndsTheReceiveSide) {
  auto [m, peer] = WithRawPeer();
  auto s = AcceptFrom(*m, *peer, 8);
  std::string got;
  EXPECT_EQ(Read(*s, got, 0).n, 0u);  // an empty buffer returns at once
  s->set_read_deadline(std::chrono::steady_clock::now() + 50ms);
  auto r = Read(*s, got, 100);
  EXPECT_EQ(r.ec.message(), "mux.queue: read time out");
  EXPECT_EQ(r.ec, boost::system::errc::timed_out);
  EXPECT_EQ(Read(*s, got, 100).ec, asio::error::eof);
  // Later data cannot be queued: the stream is closed and the peer told so.
  peer->Send(kData, 8, "late");
  EXPECT_EQ(peer->ReadKind(kCloseStream).id, 8);
  s->set_read_deadline(std::nullopt);
  EXPECT_EQ(Read(*s, got, 100).ec.message(), "the conn has closed");
}

TEST_F(MuxTest, DeadlineMovedIntoThePastEndsAPendingRead) {
  auto [m, peer] = WithRawPeer();
  auto s = AcceptFrom(*m, *peer, 4);
  std::string buf(10, '\0');
  auto pending = Start(s->read_some(std::span<char>(buf.data(), buf.size())));
  EXPECT_EQ(pending.wait_for(30ms), std::future_status::timeout);
  s->set_read_deadline(std::chrono::steady_clock::now() - 1s);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().ec.message(), "mux.queue: read time out");
}

TEST_F(MuxTest, OpeningFailures) {
  MuxOptions opts;
  opts.open_timeout = 100ms;
  auto [m, peer] = WithRawPeer(opts);
  {
    auto fut = Start(m->NewConn());
    int32_t id = peer->ReadKind(kOpenStream).id;
    peer->Send(kOpenFail, id);
    auto r = fut.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "create connection fail\xEF\xBC\x8Cthe server refused the connection");
    // The refused stream leaves the table at once, and the peer is told.
    EXPECT_EQ(peer->ReadKind(kCloseStream).id, id);
  }
  {
    auto fut = Start(m->NewConn());
    int32_t id = peer->ReadKind(kOpenStream).id;
    auto r = fut.get();  // nobody answers
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "create connection fail\xEF\xBC\x8Cthe server refused the connection");
    EXPECT_EQ(peer->ReadKind(kCloseStream).id, id);
  }
  EXPECT_EQ(m->stream_count(), 0u);
}

TEST_F(MuxTest, StreamIdsWrapBelowTheSignedLimit) {
  auto [m, peer] = WithRawPeer();
  struct Case {
    int32_t last;
    int32_t want;
  };
  for (auto c : {Case{2147473646, 2147473647}, Case{2147473647, 2147473648}, Case{2147473648, 1}}) {
    m->set_last_id(c.last);
    auto fut = Start(m->NewConn());
    RawFrame open = peer->ReadKind(kOpenStream);
    EXPECT_EQ(open.id, c.want) << "after " << c.last;
    peer->Send(kOpenOk, open.id);
    ASSERT_TRUE(fut.get());
  }
  // An id still in use is skipped: 1 is open, so the next wrap gives 2.
  m->set_last_id(2147473648);
  auto fut = Start(m->NewConn());
  EXPECT_EQ(peer->ReadKind(kOpenStream).id, 2);
}

TEST_F(MuxTest, ClosedMuxRefusesEverything) {
  auto [server, device] = Connected();
  auto pending_accept = Start(device->Accept());
  ASSERT_EQ(pending_accept.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(device->Close());
  auto again = device->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the mux has closed");
  auto accepted = pending_accept.get();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().message(), "accpet error,the conn has closed");
  EXPECT_EQ(Await(device->Accept()).error().message(), "accpet error,the mux has closed");
  EXPECT_EQ(Await(device->NewConn()).error().message(), "the mux has closed");
  Listener& as_listener = *device;
  EXPECT_NE(Await(as_listener.accept()).error().message().find("the mux has closed"), std::string::npos);
  // The far end sees the connection end and closes itself.
  EXPECT_TRUE(eventually([&] { return server->IsClose(); }));
}

// Both sides over a real loopback connection: many streams, each echoed back whole.
TEST_F(MuxTest, ManyStreamsEchoedOverLoopback) {
  auto [server, device] = Connected();
  asio::co_spawn(io_, EchoEachStream(device), asio::detached);

  constexpr int kStreams = 16;
  constexpr size_t kBytes = 600 * 1000;
  auto client = [](MuxPtr srv, unsigned seed) -> asio::awaitable<std::string> {
    auto s = co_await srv->NewConn();
    if (!s) co_return "open: " + s.error().message();
    auto st = *s;
    std::string data = Pattern(kBytes, seed), back;
    std::mt19937 rng(seed);
    // The echo answers each write as one read, so reads come back write by write.
    size_t off = 0;
    std::vector<char> buf(70000);
    while (off < data.size()) {
      size_t n = std::min<size_t>(data.size() - off, 1 + rng() % 60000);
      auto w = co_await st->write(std::span<const char>(data.data() + off, n));
      if (w.ec) co_return "write: " + w.ec.message();
      size_t got = 0;
      while (got < n) {
        auto r = co_await st->read_some(buf);
        if (r.ec) co_return "read: " + r.ec.message();
        back.append(buf.data(), r.n);
        got += r.n;
      }
      if (got != n) co_return "a read spanned two writes";
      off += n;
    }
    st->close();
    co_return back == data ? "" : "data differs";
  };
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kStreams; ++i) results.push_back(Start(client(server, unsigned(i))));
  ExpectEachEmpty(results);
  EXPECT_FALSE(server->IsClose());
  EXPECT_FALSE(device->IsClose());
  EXPECT_TRUE(eventually([&] { return server->stream_count() == 0; })) << server->stream_count();
}

TEST_F(MuxTest, QuietMultiplexersHoldNoBuffers) {
  // Frequent pings: the short read that gives the reader's buffer back after a flow.
  MuxOptions opts;
  opts.ping_interval = 50ms;
  auto [server, device] = Connected(opts);
  asio::co_spawn(io_, EchoEachStream(device), asio::detached);
  auto quiet = [&] { return server->buffer_bytes() == 0 && device->buffer_bytes() == 0; };
  EXPECT_TRUE(eventually(quiet)) << server->buffer_bytes() << " " << device->buffer_bytes();

  // A flow takes buffers and gives them back once it stops; the next flow takes them again.
  auto echo = [](MuxPtr srv, size_t bytes) -> asio::awaitable<std::string> {
    auto s = co_await srv->NewConn();
    if (!s) co_return "open: " + s.error().message();
    const std::string data = Pattern(bytes, 3);
    std::string back;
    std::vector<char> buf(70000);
    for (size_t off = 0; off < data.size(); off += 60000) {
      const size_t n = std::min<size_t>(60000, data.size() - off);
      if (auto w = co_await (*s)->write(std::span<const char>(data.data() + off, n)); w.ec) co_return "write";
      for (size_t got = 0; got < n;) {
        auto r = co_await (*s)->read_some(buf);
        if (r.ec) co_return "read: " + r.ec.message();
        back.append(buf.data(), r.n);
        got += r.n;
      }
    }
    (*s)->close();
    co_return back == data ? "" : "data differs";
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Await(echo(server, 4 << 20)), "");
    EXPECT_TRUE(eventually(quiet)) << server->buffer_bytes() << " " << device->buffer_bytes();
  }
}

TEST_F(MuxTest, FrameSplitAcrossReadsArrivesWhole) {
  // Quick ticks (never a time-out): a reader that waits through one gives its buffer back,
  // but never one that holds a half-read frame.
  MuxOptions opts;
  opts.ping_interval = 20ms;
  auto [m, peer] = WithRawPeer(opts, 1 << 30);
  int32_t id = 10;
  for (size_t cut : {size_t(1), size_t(5), kPayloadHeadSize, kPayloadHeadSize + 1000}) {
    SCOPED_TRACE(cut);
    auto s = AcceptFrom(*m, *peer, ++id);
    const std::string payload = Pattern(3000, unsigned(cut));
    const std::string frame = RawPeer::Encode(kData, id, payload);
    ASSERT_TRUE(eventually([&] { return m->buffer_bytes() == 0; }));
    peer->SendRaw(std::string_view(frame).substr(0, cut));
    // two pings: a whole tick has passed with the first piece read and the rest not sent
    peer->ReadKind(kPing);
    peer->ReadKind(kPing);
    peer->SendRaw(std::string_view(frame).substr(cut));
    std::string got;
    auto r = Read(*s, got, 10000);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(got, payload);
    s->close();
  }
}

// The relay a tunnel makes: a public socket copied both ways into a multiplexed stream,
// and on the far side the stream copied both ways into a socket to the origin (an echo
// here), many at once on two I/O threads while both ends write and read together. Run
// under ThreadSanitizer by scripts/tsan.sh.
TEST_F(MuxTest, CopyLoopsRelayManyStreamsBothWays) {
  auto [server, device] = Connected();
  constexpr int kStreams = 12;
  constexpr size_t kBytes = 192 * 1024;
  auto echo = [](StreamPtr st) -> asio::awaitable<void> {
    std::vector<char> buf(16384);
    for (;;) {
      auto r = co_await st->read_some(buf);
      if (r.n) {
        auto w = co_await st->write(std::span<const char>(buf.data(), r.n));
        if (w.ec) break;
      }
      if (r.ec) break;
    }
    st->close();
  };
  auto device_side = [this, echo](MuxPtr dev) -> asio::awaitable<void> {
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await dev->Accept();
      if (!s) co_return;
      auto [a, b] = test::SocketPair(io_.get_executor(), io_.get_executor());
      StreamPtr to_origin = TcpStream::Create(std::move(a));
      asio::co_spawn(io_, echo(TcpStream::Create(std::move(b))), asio::detached);
      asio::co_spawn(io_, CopyBothWays(*s, to_origin), asio::detached);
    }
  };
  Start(device_side(device));
  auto client = [this](MuxPtr srv, unsigned seed) -> asio::awaitable<std::string> {
    auto st = co_await srv->NewConn();
    if (!st) co_return "open: " + st.error().message();
    auto [a, b] = test::SocketPair(io_.get_executor(), io_.get_executor());
    StreamPtr public_side = TcpStream::Create(std::move(a));
    asio::co_spawn(io_, CopyBothWays(public_side, *st), asio::detached);
    auto user = TcpStream::Create(std::move(b));
    const std::string data = Pattern(kBytes, seed);
    auto writer = [](std::shared_ptr<TcpStream> u, std::string d) -> asio::awaitable<void> {
      for (size_t off = 0; off < d.size(); off += 10000) {
        auto w = co_await u->write(std::span<const char>(d.data() + off, std::min<size_t>(10000, d.size() - off)));
        if (w.ec) co_return;
      }
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, writer(user, data), asio::detached);
    std::string back;
    std::vector<char> buf(7000);
    while (back.size() < data.size()) {
      auto r = co_await user->read_some(buf);
      back.append(buf.data(), r.n);
      if (r.ec) co_return "read: " + r.ec.message();
    }
    user->close();
    co_return back == data ? "" : "data differs";
  };
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kStreams; ++i) results.push_back(Start(client(server, unsigned(i))));
  ExpectEachEmpty(results);
  // closing the users' sockets ends every copy loop and closes every stream
  EXPECT_TRUE(eventually([&] { return server->stream_count() == 0 && device->stream_count() == 0; }))
      << server->stream_count() << " " << device->stream_count();
}

// A device's connection moved to a context of its own with one thread (as the server
// places each bridge connection; its multiplexer then needs no strand), and relays
// started from the accepting context: the public socket follows
// the multiplexer there and data flows both ways; a deadline armed before the move still
// fires, and closing from the old context ends the relay.
TEST_F(MuxTest, RelaysFollowTheMultiplexerToItsContext) {
  asio::io_context other(1);
  auto guard = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  auto stop_other = [&] {
    guard.reset();
    other.stop();
    if (other_thread.joinable()) other_thread.join();
  };
  auto [a, b] = test::SocketPair(io_.get_executor(), io_.get_executor());
  auto ca = TcpStream::Create(std::move(a));
  auto cb = TcpStream::Create(std::move(b));
  ca->rehome(other.get_executor());
  EXPECT_EQ(&asio::query(ca->get_executor(), asio::execution::context), static_cast<asio::execution_context*>(&other));
  MuxOptions own;
  own.own_thread = true;  // `other` runs on one thread: no strand
  auto server = Mux::NewMux(ca, "tcp", 0, own);  // freed below, while its context still runs
  auto device = Track(Mux::NewMux(cb, "tcp", 0, {}));

  Start(EchoEachStream(device));

  auto opened = Await(server->NewConn());
  ASSERT_TRUE(opened) << opened.error().message();
  auto [p, u] = test::SocketPair(io_.get_executor(), io_.get_executor());
  auto public_side = TcpStream::Create(std::move(p));
  public_side->set_read_deadline(std::chrono::steady_clock::now() + 60s);
  auto relay = Start(CopyBothWays(public_side, *opened));

  const std::string data = Pattern(300 * 1000, 7);
  asio::write(u, asio::buffer(data));
  std::string back(data.size(), '\0');
  asio::read(u, asio::buffer(back));
  EXPECT_TRUE(back == data);

  // a deadline armed on the old context still ends the public side's reads
  public_side->set_read_deadline(std::chrono::steady_clock::now() + 50ms);
  ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
  auto [to_device, to_public] = relay.get();
  EXPECT_EQ(to_device.written, int64_t(data.size()));
  EXPECT_EQ(to_device.ec, make_error_code(boost::system::errc::timed_out)) << to_device.ec.message();
  // read once the relay is over: the socket object is the relay's while it runs
  EXPECT_EQ(&asio::query(public_side->get_executor(), asio::execution::context),
            static_cast<asio::execution_context*>(&other));
  EXPECT_TRUE(eventually([&] { return server->stream_count() == 0; }));
  (void)server->Close();
  std::weak_ptr<Mux> gone = server;
  server.reset();
  opened = fail("released");
  EXPECT_TRUE(eventually([&] { return gone.expired(); })) << "a closed multiplexer was not freed";
  stop_other();
}

}  // namespace
}  // namespace tuv::transport::mux
