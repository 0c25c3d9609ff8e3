// The /proc readers of the dashboard.
#include <gtest/gtest.h>

#include <chrono>

#include "manage/net_history.hpp"
#include "manage/sysinfo.hpp"

using namespace tuv;
using namespace tuv::manage;

namespace {

TEST(SysInfo, ReadsProcTexts) {
  auto cpu = sysinfo::ParseCpuTimes(
      "cpu  100 5 50 800 40 3 2 0 7 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1\n");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->total, 1000u);  // guest time is already inside user time
  EXPECT_EQ(cpu->busy, 160u);    // all but idle and I/O wait
  EXPECT_FALSE(sysinfo::ParseCpuTimes("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(sysinfo::ParseCpuTimes("cpu  1 x 3 4 5\n"));

  EXPECT_DOUBLE_EQ(sysinfo::CpuShare({100, 1000}, {150, 1100}), 50.0);
  EXPECT_DOUBLE_EQ(sysinfo::CpuShare({100, 1000}, {100, 1000}), 0.0);  // no time passed
  EXPECT_DOUBLE_EQ(sysinfo::CpuShare({100, 1000}, {90, 1100}), 0.0);   // counters went back

  auto mem = sysinfo::ParseMemoryPercent("MemTotal:  1000 kB\nMemFree: 100 kB\nMemAvailable:   250 kB\n");
  ASSERT_TRUE(mem);
  EXPECT_DOUBLE_EQ(*mem, 75.0);
  EXPECT_FALSE(sysinfo::ParseMemoryPercent("MemTotal: 1000 kB\n"));

  auto net = sysinfo::ParseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo:     500       5    0    0    0     0          0         0      500       5    0    0    0     0       0 "
      "         0\n"
      "  eth0:1000 10 0 0 0 0 0 0 3000 30 0 0 0 0 0 0\n");
  EXPECT_EQ(net.recv, 1500u);
  EXPECT_EQ(net.sent, 3500u);

  // the live readers answer shares within bounds on this machine
  const double share = sysinfo::CpuPercent();
  EXPECT_GE(share, 0.0);
  EXPECT_LE(share, 100.0);
  EXPECT_GT(sysinfo::MemoryPercent(), 0.0);
  EXPECT_LE(sysinfo::ProcessStart(), std::chrono::system_clock::now());
}

}  // namespace

TEST(NetHistory, RatesOfTheLastTenMinutes) {
  manage::NetHistory h;
  h.Add(1000, {5000, 100});  // the first reading only starts the history
  EXPECT_TRUE(h.Points().empty());
  h.Add(1010, {15000, 600});
  h.Add(1010, {99999, 99999});  // no time passed: ignored
  h.Add(1020, {14000, 1600});   // a counter that went back counts as nothing
  auto p = h.Points();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ((std::vector<uint64_t>{p[0].sent, p[0].recv, p[1].sent, p[1].recv}),
            (std::vector<uint64_t>{1000, 50, 0, 100}));
  EXPECT_EQ(p[1].at, 1020);
  for (int i = 3; i < 100; ++i) h.Add(1000 + 10 * i, {20000u + 10u * i, 2000});
  p = h.Points();
  ASSERT_EQ(p.size(), manage::NetHistory::kPoints);
  EXPECT_EQ(p.front().at, 1000 + 10 * (100 - 60));
  EXPECT_EQ(p.back().at, 1990);
}

TEST(NetHistory, LastWindowIsTheBytesOfHalfASecond) {
  using namespace std::chrono_literals;
  manage::NetHistory h;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  h.AddWindow(t0, {1000, 100});  // the first reading only starts a window
  EXPECT_FALSE(h.LastWindow());
  struct Case {
    const char* name;
    std::chrono::milliseconds after;  // since the previous reading
    manage::sysinfo::NetCounters counters;
    uint64_t sent, recv;
  };
  const Case cases[] = {
      {"half a second", 500ms, {6000, 600}, 5000, 500},
      {"a late reading is scaled to half a second", 1000ms, {10000, 1600}, 2000, 500},
      {"an early one too", 250ms, {10500, 1600}, 1000, 0},
      {"a counter that went back counts as nothing", 500ms, {400, 1700}, 0, 100},
  };
  auto at = t0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    at += c.after;
    h.AddWindow(at, c.counters);
    auto w = h.LastWindow();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->sent, c.sent);
    EXPECT_EQ(w->recv, c.recv);
  }
  h.AddWindow(at, {99999, 99999});  // no time passed: ignored
  EXPECT_EQ(h.LastWindow()->sent, 0u);
}
