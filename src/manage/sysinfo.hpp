#pragma once
// What the dashboard and the system route read about the machine and the process:
// CPU and memory shares and network byte counters from /proc, and the process start.
// Every reader blocks briefly on /proc files; callers on I/O threads use run_blocking().

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace tuv::manage::sysinfo {

// Jiffies of all CPUs: in use (everything but idle and I/O wait) and in total.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
// The first "cpu " line of a /proc/stat text; nullopt when it is missing or short.
std::optional<CpuTimes> ParseCpuTimes(std::string_view proc_stat);
// Share of physical memory in use, 0 to 100, from a /proc/meminfo text (MemTotal and
// MemAvailable); nullopt when either is missing.
std::optional<double> ParseMemoryPercent(std::string_view meminfo);

struct NetCounters {
  uint64_t sent = 0;
  uint64_t recv = 0;
};
// Bytes sent and received, summed over every interface of a /proc/net/dev text.
NetCounters ParseNetDev(std::string_view net_dev);

// The CPU share in use between two samples, 0 to 100 (0 when no time passed).
double CpuShare(const CpuTimes& from, const CpuTimes& to);

// The CPU share since the previous call; the first call measures since the process
// started. 0 when /proc/stat cannot be read.
double CpuPercent();
// 0 when /proc/meminfo cannot be read.
double MemoryPercent();
// Zero counters when /proc/net/dev cannot be read.
NetCounters ReadNetCounters();

// The moment the process started (taken once, when the program is loaded).
std::chrono::system_clock::time_point ProcessStart();

}  // namespace tuv::manage::sysinfo
