// The rate limiter: the bucket's arithmetic and a limited stream over loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "transport/rate.hpp"
#include "transport/wrap.hpp"
#include "eventually.hpp"
#include "transport_test_util.hpp"

namespace tuv::transport {
namespace {

using test_util::LoopbackPair;
using test_util::RunVoid;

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

TEST(RefillTicker, RefillsEachLimiterOnceASecondUntilItIsGoneOrStopped) {
  asio::io_context io;
  auto ticker = std::make_shared<RefillTicker>(io.get_executor());
  auto a = Rate::NewRate(1000), b = Rate::NewRate(10), gone = Rate::NewRate(5);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& r : {a, b, gone}) ticker->Add(r);
  ticker->Add(a);  // a second time: still one refill a second
  EXPECT_EQ(ticker->size(), 3u);
  ASSERT_TRUE(tuv::test_util::run_until(io, [&] { return a->Surplus() == 1000; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));  // a second's worth
  EXPECT_EQ(b->Surplus(), 10);
  ASSERT_TRUE(tuv::test_util::run_until(io, [&] { return a->Surplus() == 2000; }));
  EXPECT_EQ(b->Surplus(), 20);
  EXPECT_EQ(b->NowRate(), 10);

  // One limiter destroyed, one stopped, one left: the timer runs while one is left.
  gone.reset();
  RunVoid([&]() -> asio::awaitable<void> { co_await b->Stop(); });
  ASSERT_TRUE(tuv::test_util::run_until(io, [&] { return ticker->size() == 1; }));
  RunVoid([&]() -> asio::awaitable<void> { co_await a->Get(2000); });
  ASSERT_TRUE(tuv::test_util::run_until(io, [&] { return a->Surplus() == 1000; }));
  EXPECT_EQ(b->Surplus(), 20);
  a.reset();
  io.restart();
  io.run_for(std::chrono::seconds(5));  // returns at once when the ticker has stopped
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(ticker->size(), 0u);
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

// The refill task holds no reference to its limiter: a started limiter nobody holds any
// more (its client removed) is freed at once, and its task ends instead of ticking on.
TEST(Rate, AStartedLimiterIsFreedWithItsLastHolderAndItsTaskEnds) {
  asio::io_context io;
  std::weak_ptr<Rate> running, idle;
  {
    auto r = Rate::NewRate(1000);
    r->Start(io.get_executor());
    running = r;
    auto s = Rate::NewRate(1000);
    s->Start(io.get_executor());
    idle = s;
    io.poll();  // r's task is waiting for its first refill; s's has not run yet
    EXPECT_FALSE(running.expired());
  }
  EXPECT_TRUE(running.expired());
  EXPECT_TRUE(idle.expired());
  // both tasks end: the context runs out of work
  EXPECT_TRUE(tuv::test_util::run_until(io, [&] { return io.stopped(); }));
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
  auto limited = WrapForLink(a, false, false, rate, nullptr);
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
