// Streams: TCP deadlines and accept loop, Snappy framing, TLS, WrapForLink and the rate limiter.
#include <gtest/gtest.h>

#include <random>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <snappy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/awaitable.hpp"
#include "transport/memory_stream.hpp"
#include "transport/rate.hpp"
#include "transport/snappy_stream.hpp"
#include "transport/tls.hpp"
#include "transport/wrap.hpp"

#include "eventually.hpp"
#include "transport_test_util.hpp"

namespace tuv::transport {
namespace {

using namespace asio::experimental::awaitable_operators;
using test_util::LoopbackPair;
using test_util::RunCo;
using test_util::RunVoid;
using tuv::test_util::co_eventually;


std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Reads until n bytes arrived or the stream fails.
asio::awaitable<std::string> ReadN(Stream& s, size_t n) {
  std::string out(n, '\0');
  auto r = co_await read_full(s, out);
  out.resize(r.n);
  co_return out;
}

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

// ---- Snappy ----

struct Chunk {
  uint8_t type;
  std::string body;
};

std::vector<Chunk> SplitChunks(std::string_view s) {
  std::vector<Chunk> out;
  while (s.size() >= 4) {
    size_t len = static_cast<uint8_t>(s[1]) | static_cast<uint8_t>(s[2]) << 8 | static_cast<uint8_t>(s[3]) << 16;
    out.push_back({static_cast<uint8_t>(s[0]), std::string(s.substr(4, len))});
    s.remove_prefix(4 + len);
  }
  EXPECT_TRUE(s.empty());
  return out;
}

uint32_t U32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}

TEST(Snappy, FramesDecodeWithLibsnappyAndCarryMaskedCrc) {
  EXPECT_EQ(Crc32c("123456789"), 0xe3069283u);
  const std::string text = RandomBytes(70000, 2) + std::string(60000, 'a');
  auto writes = RunCo<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, "");
    SnappyStream s(ms);
    auto r = co_await s.write(text);
    EXPECT_EQ(r.n, text.size());
    r = co_await s.write(std::string_view("tail"));
    EXPECT_FALSE(r.ec);
    co_return ms->writes();
  });
  // Two 64 KiB-input chunks for the first write, one for the second: each sent at once.
  ASSERT_EQ(writes.size(), 3u);
  std::string all = writes[0] + writes[1] + writes[2];
  auto chunks = SplitChunks(all);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].type, 0xff);
  EXPECT_EQ(chunks[0].body, "sNaPpY");
  std::string decoded;
  for (size_t i = 1; i < chunks.size(); i++) {
    const auto& c = chunks[i];
    std::string block;
    if (c.type == 0x00) {
      ASSERT_TRUE(snappy::Uncompress(c.body.data() + 4, c.body.size() - 4, &block));
    } else {
      ASSERT_EQ(c.type, 0x01);
      block = c.body.substr(4);
    }
    uint32_t crc = Crc32c(block);
    EXPECT_EQ(U32(c.body), ((crc >> 15) | (crc << 17)) + 0xa282ead8u);
    EXPECT_LE(block.size(), 65536u);
    decoded += block;
  }
  EXPECT_EQ(chunks[1].type, 0x01);  // random: stored
  EXPECT_EQ(chunks[2].type, 0x00);  // mostly repeated: compressed
  EXPECT_TRUE(decoded == text + "tail");
}

TEST(Snappy, ReaderChecksEveryChunk) {
  std::string good;
  SnappyStream::Encode(std::string(5000, 'z'), true, good);
  const std::string id = good.substr(0, 10);
  const std::string body = good.substr(10);
  std::string bad_crc = good;
  bad_crc[14] ^= 0x01;
  std::string padded = id + std::string("\xfe\x03\x00\x00xyz", 7) + std::string("\x80\x01\x00\x00q", 5) + body;
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // decoded text, or error text
  };
  const Case cases[] = {
      {"good", good, std::string(5000, 'z')},
      {"corrupt crc", bad_crc, "snappy: corrupt input"},
      {"no stream identifier", body, "snappy: corrupt input"},
      {"padding and skippable skipped", padded, std::string(5000, 'z')},
      {"reserved unskippable", id + std::string("\x02\x01\x00\x00q", 5), "snappy: unsupported input"},
      {"truncated chunk", good.substr(0, good.size() - 3), "snappy: corrupt input"},
      {"oversized uncompressed", id + std::string("\x01\x05\x00\x01", 4) + std::string(65541, 'a'),
       "snappy: corrupt input"},
  };
  for (const auto& c : cases) {
    auto got = RunCo<std::string>([&]() -> asio::awaitable<std::string> {
      auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, c.input, 1000);
      SnappyStream s(ms);
      std::string out;
      char buf[777];
      for (;;) {
        auto r = co_await s.read_some(buf);
        out.append(buf, r.n);
        if (r.ec == asio::error::eof) co_return out;
        if (r.ec) co_return r.ec.message();
      }
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Snappy, RoundTripOverLoopbackAndCloseRules) {
  RunVoid([]() -> asio::awaitable<void> {
    auto [a, b] = co_await LoopbackPair();
    auto sa = std::make_shared<SnappyStream>(a);
    auto sb = std::make_shared<SnappyStream>(b);
    const std::string payload = RandomBytes(200000, 3) + std::string(300000, 'k');
    auto [w, got] = co_await (sa->write(payload) && ReadN(*sb, payload.size()));
    EXPECT_EQ(w.n, payload.size());
    EXPECT_TRUE(got == payload);
    EXPECT_TRUE(sa->Close());
    auto after = co_await sa->write(std::string_view("x"));
    EXPECT_EQ(after.ec.message(), "snappy: Writer is closed");
    char c;
    EXPECT_EQ((co_await sb->read_some({&c, 1})).ec, asio::error::eof);
  });
}

// ---- TLS ----

TEST(Tls, EngineCertificateHasTheDescribedShape) {
  ASSERT_TRUE(MakeEngineCertificate());
  auto* cert = const_cast<X509*>(EngineCertificate());
  ASSERT_NE(cert, nullptr);
  char subject[256], issuer[256];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
  EXPECT_STREQ(subject, "/C=US/O=Halvert/CN=Halvert");
  EXPECT_STREQ(issuer, subject);
  EXPECT_EQ(EVP_PKEY_get_bits(const_cast<EVP_PKEY*>(EngineKey())), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(const_cast<EVP_PKEY*>(EngineKey())), EVP_PKEY_RSA);
  int days = 0, secs = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_GE(X509_get_extension_flags(cert) & EXFLAG_BCONS, 1u);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);  // self-signed
  // A second start keeps the certificate.
  ASSERT_TRUE(MakeEngineCertificate());
  EXPECT_EQ(EngineCertificate(), cert);
}

TEST(Tls, RoundTripOverLoopbackBothWaysAtOnce) {
  RunVoid([]() -> asio::awaitable<void> {
    auto [a, b] = co_await LoopbackPair();
    auto server = TlsServer(a);
    auto client = TlsClient(b);
    const std::string up = RandomBytes(300000, 4), down = RandomBytes(250000, 5);
    // Both sides write first and read at the same time: the handshake is driven by
    // whichever operation comes first.
    auto side = [](StreamPtr s, const std::string& out, size_t in) -> asio::awaitable<std::string> {
      auto [w, got] = co_await (s->write(out) && ReadN(*s, in));
      EXPECT_FALSE(w.ec) << w.ec.message();
      co_return got;
    };
    auto [at_server, at_client] = co_await (side(server, down, up.size()) && side(client, up, down.size()));
    EXPECT_TRUE(at_server == up);
    EXPECT_TRUE(at_client == down);
    client->close();
    char c;
    EXPECT_TRUE((co_await server->read_some({&c, 1})).ec);
  }, 2);
}

TEST(Tls, ClientRejectsAPlainPeer) {
  RunVoid([]() -> asio::awaitable<void> {
    auto [a, b] = co_await LoopbackPair();
    auto client = TlsClient(b);
    auto junk = [&]() -> asio::awaitable<void> {
      co_await ReadN(*a, 5);
      co_await a->write(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n"));
    };
    auto r = co_await (client->write(std::string_view("hello")) && junk());
    EXPECT_TRUE(r.ec);
  });
}

// ---- WrapForLink ----

TEST(WrapForLink, WrapsTlsBeforeSnappyAndNothingWithoutFlags) {
  struct Case {
    bool crypt, compress;
    uint8_t first_byte;  // of the first bytes on the wire for a client write
  };
  const Case cases[] = {{true, true, 0x16}, {true, false, 0x16}, {false, true, 0xff}, {false, false, 'h'}};
  for (const auto& c : cases) {
    auto wire = RunCo<std::string>([&]() -> asio::awaitable<std::string> {
      auto ms = std::make_shared<MemoryStream>(co_await asio::this_coro::executor, "");
      auto s = WrapForLink(ms, c.crypt, c.compress, nullptr, false);
      EXPECT_NE(dynamic_cast<RateStream*>(s.get()), nullptr);
      co_await s->write(std::string_view("hello"));  // TLS: fails after its hello, no peer
      co_return ms->written();
    });
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(static_cast<uint8_t>(wire[0]), c.first_byte) << c.crypt << c.compress;
  }
}

// ---- Rate ----

TEST(Rate, RefillMeasuresAndCapsTheBucket) {
  auto r = Rate::NewRate(1000);
  EXPECT_EQ(r->BucketSize(), 2000);
  EXPECT_EQ(r->Surplus(), 0);
  r->Tick();
  EXPECT_EQ(r->Surplus(), 1000);
  r->Tick();
  r->Tick();
  EXPECT_EQ(r->Surplus(), 2000);  // never beyond twice the rate
  RunVoid([&]() -> asio::awaitable<void> { co_await r->Get(1500); });
  r->Tick();
  EXPECT_EQ(r->NowRate(), 500);  // rate - tokens left: 1000 - 500
  EXPECT_EQ(r->Surplus(), 1500);
  RunVoid([&]() -> asio::awaitable<void> { co_await r->Get(1200); });
  r->Tick();
  EXPECT_EQ(r->NowRate(), 700);  // 1000 - 300
  EXPECT_EQ(r->Surplus(), 1300);
}

TEST(Rate, OversizedChargeWaitsForAFullBucketAndGoesIntoDebt) {
  RunVoid([&]() -> asio::awaitable<void> {
    // Like every I/O object, a started limiter goes before its io_context.
    auto r = Rate::NewRate(1000);
    r->Start(co_await asio::this_coro::executor);
    co_await r->Get(5000);  // more than the bucket ever holds
    EXPECT_LE(r->Surplus(), 2000 - 5000 + 1000);
    co_await r->Stop();
  });
}

// A charge that needs no waiting completes among the handlers ready now: poll() runs
// only those, so a charge still pending afterwards is one that waits for a refill.
bool ChargeCompletesAtOnce(Rate& r, int64_t n) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await r.Get(n);
    done = true;
  }, asio::detached);
  io.poll();
  return done;
}

TEST(Rate, UnlimitedNeverWaits) {
  for (int64_t rate : {0, -5}) {
    auto r = Rate::NewRate(rate);
    EXPECT_EQ(r->BucketSize(), 0) << rate;
    EXPECT_TRUE(ChargeCompletesAtOnce(*r, 1 << 30)) << rate;
    EXPECT_EQ(r->Surplus(), 0) << rate;  // nothing is counted
  }
  // a limited one does not wait for nothing either, even with an empty bucket
  auto limited = Rate::NewRate(1000);
  EXPECT_TRUE(ChargeCompletesAtOnce(*limited, 0));
  EXPECT_TRUE(ChargeCompletesAtOnce(*limited, -7));
  EXPECT_FALSE(ChargeCompletesAtOnce(*limited, 1));
  EXPECT_EQ(limited->Surplus(), 0);
}

// A limited stream moves exactly what the refills pay for: a full bucket, then one
// second's worth per refill, and between refills it is held back. The refills are made
// by hand, so the figures are counts of bytes, not of seconds.
TEST(Rate, LimitedStreamPassesWhatTheRefillsPayFor) {
  constexpr int64_t kRate = 64 * 1024;
  constexpr size_t kChunk = 16 * 1024;  // a refill pays for four writes
  int64_t admitted = 0, received = 0;
  bool pump_done = false, drain_done = false, stop = false;
  asio::io_context io;
  auto rate = Rate::NewRate(kRate);  // no refill task
  rate->Tick();
  rate->Tick();  // a full bucket: two seconds' worth
  std::pair<StreamPtr, StreamPtr> pair;
  asio::co_spawn(io, LoopbackPair(), [&](std::exception_ptr, std::pair<StreamPtr, StreamPtr> p) { pair = p; });
  ASSERT_TRUE(tuv::test_util::run_until(io, [&] { return pair.first != nullptr; }));
  auto [a, b] = pair;
  auto limited = WrapForLink(a, false, false, rate, true);
  // Writes are charged after they went out: a write whose charge waits has already
  // reached the far side.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const std::string chunk(kChunk, 'r');
    while (!stop) {
      auto w = co_await limited->write(chunk);
      if (w.ec) break;
      admitted += static_cast<int64_t>(w.n);
    }
    pump_done = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto r = co_await b->read_some(buf);
      if (r.ec) break;
      received += static_cast<int64_t>(r.n);
    }
    drain_done = true;
  }, asio::detached);

  int64_t paid = 2 * kRate;
  for (int refill = 0; refill < 3; ++refill) {
    SCOPED_TRACE(refill);
    ASSERT_TRUE(tuv::test_util::run_until(io, [&] { return admitted == paid && received == paid + int64_t(kChunk); }))
        << admitted << " admitted, " << received << " received";
    EXPECT_EQ(rate->Surplus(), 0);
    io.poll();  // held back: nothing that is ready now moves it on
    EXPECT_EQ(admitted, paid);
    EXPECT_EQ(received, paid + int64_t(kChunk));
    rate->Tick();
    EXPECT_EQ(rate->NowRate(), kRate);  // the whole last refill was used
    paid += kRate;
  }

  // the end: a refill frees the waiting charge, the next write fails on the closed stream
  stop = true;
  a->close();
  b->close();
  EXPECT_TRUE(tuv::test_util::run_until(io, [&] { return pump_done && drain_done; }));
}

}  // namespace
}  // namespace tuv::transport
