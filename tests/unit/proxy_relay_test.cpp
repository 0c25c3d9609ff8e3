// The relay: CopyBuffer, copy jobs, worker pools and their accounting.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proxy/relay.hpp"
#include "transport/memory_stream.hpp"

#include "eventually.hpp"
#include "proxy_util.hpp"
#include "transport_test_util.hpp"

namespace tuv::proxy {
namespace {

using namespace std::chrono_literals;
using namespace proxy_util;
using transport::Deadline;
using transport::IoResult;
using transport::MemoryStream;
using transport::test_util::LoopbackPair;
using transport::test_util::RunVoid;
using tuv::test_util::co_eventually;

// ---------------------------------------------------------------- relay

// Takes at most `limit` bytes of every write and reports no error.
class ShortWriter final : public Stream {
 public:
  ShortWriter(asio::any_io_executor ex, size_t limit) : ex_(std::move(ex)), limit_(limit) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<transport::IoResult> read_some(std::span<char>) override {
    co_return transport::IoResult{asio::error::eof, 0};
  }
  asio::awaitable<transport::IoResult> write(std::span<const char> buf) override {
    co_return transport::IoResult{{}, std::min(buf.size(), limit_)};
  }
  void close() override {}
  std::string local_address() const override { return {}; }
  std::string remote_address() const override { return {}; }
  void set_read_deadline(Deadline) override {}
  void set_write_deadline(Deadline) override {}

 private:
  asio::any_io_executor ex_;
  size_t limit_;
};

TEST(Relay, CopyBufferEndsWithAnErrorAndCountsWhatWasWritten) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::string data(100000, 'd');
    MemoryStream src(ex, data, 40000);
    MemoryStream dst(ex, "");
    auto r = co_await CopyBuffer(dst, src);
    EXPECT_EQ(r.written, 100000);
    EXPECT_EQ(r.ec, asio::error::eof);
    EXPECT_EQ(dst.written(), data);
    // a burst starts in a small buffer and moves to a large one once a read fills it
    EXPECT_GE(dst.writes().size(), 2u);
    if (dst.writes().size() >= 2) {
      EXPECT_EQ(dst.writes()[0].size(), kSmallCopyBufferSize);
      EXPECT_EQ(dst.writes()[1].size(), kCopyBufferSize);
    }

    MemoryStream src2(ex, data);
    ShortWriter shorty(ex, 1000);
    auto s = co_await CopyBuffer(shorty, src2);
    EXPECT_EQ(s.written, 1000);
    EXPECT_EQ(s.ec.message(), "short write");

    MemoryStream src3(ex, data);
    MemoryStream closed(ex, "");
    closed.close();
    auto w = co_await CopyBuffer(closed, src3);
    EXPECT_EQ(w.written, 0);
    EXPECT_EQ(w.ec, asio::error::operation_aborted);
  });
}

struct Pair {
  StreamPtr device_near, device_far;  // the relay's side, the device's side
  StreamPtr user_near, user_far;      // the relay's side, the public user
};

asio::awaitable<Pair> MakePair() {
  auto [dn, df] = co_await LoopbackPair();
  auto [un, uf] = co_await LoopbackPair();
  co_return Pair{dn, df, un, uf};
}

TEST(Relay, CopiesBothWaysClosesBothSidesAndChargesTheFlow) {
  RunVoid(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        CopyPools pools(4, 8);
        for (bool user_ends : {true, false}) {
          const char* name = user_ends ? "user ends" : "device ends";
          auto p = co_await MakePair();
          std::vector<std::pair<int64_t, int64_t>> charged;
          auto job = Start(ex, CopyConns(
                                   p.device_near, p.user_near,
                                   [&](int64_t in, int64_t out) {
                                     charged.push_back({in, out});
                                   },
                                   pools));
          const std::string up(70000, 'u');  // more than two copy buffers
          co_await p.user_far->write(up);
          char buf[70000];
          auto r1 = co_await transport::read_full(*p.device_far, std::span<char>(buf, up.size()));
          EXPECT_EQ(std::string(buf, r1.n), up);
          co_await p.device_far->write(std::string("pong!!!"));
          auto r2 = co_await transport::read_full(*p.user_far, std::span<char>(buf, 7));
          EXPECT_EQ(std::string(buf, r2.n), "pong!!!");

          (user_ends ? p.user_far : p.device_far)->close();
          auto counts = co_await Within(Join(job));
          CO_ASSERT(counts.has_value());
          EXPECT_EQ(counts->inlet, 70000) << name;
          EXPECT_EQ(counts->exported, 7) << name;
          CO_ASSERT(charged.size() == 1u);
          EXPECT_EQ(charged[0], (std::pair<int64_t, int64_t>{70000, 7}));
          // The other side was closed as well.
          auto other = user_ends ? p.device_far : p.user_far;
          EXPECT_TRUE((co_await Within(ReadAll(*other))).has_value()) << name;
        }
        EXPECT_EQ(pools.conns().free(), 4u);
        EXPECT_EQ(pools.directions().free(), 8u);
      },
      2);  // two threads: the directions may run side by side
}

TEST(Relay, StartCopyConnsReturnsWhileThePairCopiesAndKeepsItsHoldToTheEnd) {
  RunVoid([]() -> asio::awaitable<void> {
    auto p = co_await MakePair();
    CopyPools pools(1, 2);
    int64_t in = -1, out = -1;
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<int> held = hold;
    FlowCharge charge = [&](int64_t i, int64_t o) { in = i, out = o; };
    // returns while the pair copies: nobody waits for an idle connection
    co_await Within(StartCopyConns(p.device_near, p.user_near, std::move(charge), std::move(hold), pools));
    EXPECT_FALSE(held.expired());
    EXPECT_EQ(pools.conns().free(), 0u);
    co_await p.user_far->write(std::string("HEAD / HTTP/1.1\r\n\r\n"));
    p.user_far->close();
    EXPECT_EQ(co_await ReadAll(*p.device_far), "HEAD / HTTP/1.1\r\n\r\n");
    // the end charges the flow, gives the workers back and lets the hold go
    EXPECT_TRUE(co_await co_eventually([&] { return held.expired(); }));
    EXPECT_EQ(in, 19);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(pools.conns().free(), 1u);
    EXPECT_EQ(pools.directions().free(), 2u);
  });
}

TEST(WorkerPool, SubmittersWaitInTurnForFreeWorkers) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    WorkerPool pool(3);
    auto a = co_await pool.Acquire(2);
    std::vector<int> order;
    auto take = [&](size_t n, int tag) -> asio::awaitable<WorkerPool::Lease> {
      auto l = co_await pool.Acquire(n);
      order.push_back(tag);
      co_return l;
    };
    auto big = Start(ex, take(2, 1));    // waits: one free
    auto small = Start(ex, take(1, 2));  // waits behind it
    EXPECT_TRUE(co_await co_eventually([&] { return pool.waiting() == 2; }));
    EXPECT_EQ(pool.free(), 1u);
    EXPECT_TRUE(order.empty());
    a.reset();
    auto lb = co_await Join(big);
    auto ls = co_await Join(small);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(pool.free(), 0u);
    lb.reset();
    ls.reset();
    EXPECT_EQ(pool.free(), 3u);
    // More than the pool holds is clamped to all of it instead of waiting for ever.
    auto all = co_await pool.Acquire(10);
    EXPECT_EQ(pool.free(), 0u);
  });
}

TEST(Relay, FullPoolsHoldNewPairsBackUntilAWorkerIsFree) {
  struct Case {
    const char* name;
    size_t conns, directions;
    bool conn_pool_full;  // which pool the second pair waits on
  };
  const Case cases[] = {{"connection jobs", 1, 4, true}, {"direction jobs", 2, 2, false}};
  RunVoid(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (const auto& c : cases) {
          CopyPools pools(c.conns, c.directions);
          auto first = co_await MakePair();
          auto second = co_await MakePair();
          auto job1 = Start(ex, CopyConns(first.device_near, first.user_near, nullptr, pools));
          auto job2 = Start(ex, CopyConns(second.device_near, second.user_near, nullptr, pools));
          WorkerPool& full = c.conn_pool_full ? pools.conns() : pools.directions();
          EXPECT_TRUE(co_await co_eventually([&] { return full.waiting() == 1; })) << c.name;
          co_await second.user_far->write(std::string("queued"));
          char buf[6];
          // The first pair copies; the second does not while the first holds the workers.
          co_await first.user_far->write(std::string("x"));
          auto r = co_await transport::read_full(*first.device_far, std::span<char>(buf, 1));
          EXPECT_EQ(r.n, 1u);
          EXPECT_EQ(full.waiting(), 1u) << c.name;
          first.user_far->close();
          EXPECT_TRUE((co_await Within(Join(job1))).has_value());
          auto got = co_await Within(transport::read_full(*second.device_far, std::span<char>(buf, 6)));
          CO_ASSERT(got.has_value());
          EXPECT_EQ(std::string(buf, got->n), "queued") << c.name;
          second.device_far->close();
          EXPECT_TRUE((co_await Within(Join(job2))).has_value());
        }
      },
      2);
}

TEST(Relay, ManyPairsThroughSmallPoolsAllFinishAndGiveTheWorkersBack) {
  transport::test_util::RunVoid(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        CopyPools pools(3, 5);  // an odd direction pool: pairs must not hold one worker each
        std::atomic<int64_t> inlet{0};
        std::vector<Pair> pairs;
        std::vector<Spawned<CopyCounts>> jobs;
        for (int i = 0; i < 20; ++i) {
          pairs.push_back(co_await MakePair());
          jobs.push_back(Start(ex, CopyConns(pairs.back().device_near, pairs.back().user_near,
                                             [&](int64_t in, int64_t) { inlet += in; }, pools)));
        }
        for (auto& p : pairs) {
          co_await p.user_far->write(std::string("ping"));
          p.user_far->close();
        }
        for (auto& j : jobs) EXPECT_TRUE((co_await Within(Join(j))).has_value());
        EXPECT_EQ(inlet.load(), 20 * 4);
        EXPECT_EQ(pools.conns().free(), 3u);
        EXPECT_EQ(pools.directions().free(), 5u);
        EXPECT_EQ(pools.conns().waiting() + pools.directions().waiting(), 0u);
      },
      2);
}

}  // namespace
}  // namespace tuv::proxy
