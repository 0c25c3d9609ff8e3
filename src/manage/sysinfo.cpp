/*
 * Turns the text of three /proc files into CPU, memory and network figures. The parsers take text
 * and touch no files, while the readers at the end feed them through slurp and turn missing data
 * into zeros. CPU use needs two samples, so one meter shared by the whole process keeps the last
 * sample under a mutex, starting with one taken at load.
 */
#include "manage/sysinfo.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tuv::manage::sysinfo {

namespace {

// Whole small /proc files; empty text when unreadable.
std::string slurp(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream ss;
  // Reads to the end of the stream and does not ask for a size, because /proc files report a size
  // of 0.
  ss << in.rdbuf();
  return ss.str();
}

// Runs of blanks count as one separator, so "cpu  10 2" gives three fields. The views point into
// line and must not outlive its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool to_u64(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be a number: "12kB", "-1", empty text and values above 64 bits all fail.
  return ec == std::errc{} && p == s.data() + s.size();
}

template <class F>
void each_line(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // A newline at the end of the text yields no extra empty line, but blank lines inside it are
    // passed on.
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Taken while the program is loaded, so both measure from the process start.
const std::chrono::system_clock::time_point g_start = std::chrono::system_clock::now();

struct CpuMeter {
  std::mutex mu;
  std::optional<CpuTimes> last = ParseCpuTimes(slurp("/proc/stat"));
};
CpuMeter g_cpu;

}  // namespace

std::optional<CpuTimes> ParseCpuTimes(std::string_view proc_stat) {
  std::optional<CpuTimes> out;
  each_line(proc_stat, [&](std::string_view line) {
    // The blank after "cpu" keeps out the per-core lines such as "cpu0".
    if (out || !line.starts_with("cpu ")) return;
    auto f = fields(line);
    // cpu user nice system idle iowait irq softirq steal [guest guest_nice]; guest time
    // is already part of user time.
    if (f.size() < 5) return;
    uint64_t v[8] = {};
    for (size_t i = 0; i < 8; ++i) {
      // Columns absent after the fourth count as 0; one that is present but malformed rejects the
      // line.
      if (i + 1 < f.size() && !to_u64(f[i + 1], v[i])) return;
    }
    CpuTimes t;
    for (uint64_t x : v) t.total += x;
    // v[3] is idle and v[4] iowait. User 10, nice 0, system 5, idle 80 and iowait 5 give total 100
    // and busy 15.
    t.busy = t.total - v[3] - v[4];
    out = t;
  });
  return out;
}

std::optional<double> ParseMemoryPercent(std::string_view meminfo) {
  std::optional<uint64_t> total, available;
  each_line(meminfo, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 2) return;
    uint64_t v = 0;
    if (!to_u64(f[1], v)) return;
    if (f[0] == "MemTotal:") total = v;
    if (f[0] == "MemAvailable:") available = v;
  });
  if (!total || !available || *total == 0 || *available > *total) return std::nullopt;
  // Both values carry the same unit, so it cancels out: 8000 in total with 6000 available gives
  // 25.
  return 100.0 * static_cast<double>(*total - *available) / static_cast<double>(*total);
}

NetCounters ParseNetDev(std::string_view net_dev) {
  NetCounters out;
  each_line(net_dev, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two heading lines
    // Cutting at the colon matters because the first counter may follow it without a blank.
    auto f = fields(line.substr(colon + 1));
    // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes ...
    uint64_t rx = 0, tx = 0;
    if (f.size() < 9 || !to_u64(f[0], rx) || !to_u64(f[8], tx)) return;
    out.recv += rx;
    out.sent += tx;
  });
  return out;
}

double CpuShare(const CpuTimes& from, const CpuTimes& to) {
  // Also covers counters that went backwards, where the unsigned subtraction below would wrap.
  if (to.total <= from.total || to.busy < from.busy) return 0;
  const double share = 100.0 * static_cast<double>(to.busy - from.busy) / static_cast<double>(to.total - from.total);
  // Idle or iowait may shrink between samples: busy up by 30 and total by 20 would give 150.
  return share > 100.0 ? 100.0 : share;
}

double CpuPercent() {
  auto now = ParseCpuTimes(slurp("/proc/stat"));
  if (!now) return 0;
  std::lock_guard lock(g_cpu.mu);
  const double share = g_cpu.last ? CpuShare(*g_cpu.last, *now) : 0;
  // Each call moves the shared starting point, so callers shorten one another's interval.
  g_cpu.last = now;
  return share;
}

double MemoryPercent() { return ParseMemoryPercent(slurp("/proc/meminfo")).value_or(0); }

NetCounters ReadNetCounters() { return ParseNetDev(slurp("/proc/net/dev")); }

std::chrono::system_clock::time_point ProcessStart() { return g_start; }

}  // namespace tuv::manage::sysinfo
