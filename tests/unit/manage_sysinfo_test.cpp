// The /proc readers of the dashboard.
#include <gtest/gtest.h>

#include <chrono>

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
