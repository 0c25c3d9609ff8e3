// The /debug pages: a reduced set of process facts (command line, counters, memory).

#include <fstream>
#include <sstream>

#include "web/setup.hpp"

namespace tuv::web {

namespace {

std::string read_proc(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // Reads to the end of the stream, since files in /proc report no usable size. One that cannot be
  // opened gives an empty string.
  ss << in.rdbuf();
  return std::move(ss).str();
}

std::vector<std::string> cmdline() {
  std::vector<std::string> args;
  std::string raw = read_proc("/proc/self/cmdline");
  size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    // Each argument normally ends in a NUL, so "a\0b\0" gives two entries; a last one without it
    // is taken up to the end.
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Resident and virtual size from /proc/self/statm, in bytes.
nlohmann::ordered_json memstats() {
  std::istringstream in(read_proc("/proc/self/statm"));
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  const int64_t page = 4096;
  // statm counts pages: a resident value of 2560 becomes 10485760 bytes. If the read failed, both
  // figures are 0.
  return {{"Sys", size * page}, {"HeapInuse", resident * page}};
}

asio::awaitable<void> vars(const Metrics& m, Context& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["cmdline"] = cmdline();
  for (auto& [k, v] : m.Snapshot().items()) out[k] = v;
  out["memstats"] = memstats();
  c.JSON(200, out);
  co_return;
}

// The relative link "cmdline" resolves to /debug/pprof/cmdline only because the route ends in a
// slash.
asio::awaitable<void> index(Context& c) {
  c.Data(200, "text/html; charset=utf-8",
         "<html><head><title>/debug/pprof/</title></head><body>\n"
         "/debug/pprof/<br>\n<br>\n"
         "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
         "<a href=\"/debug/vars\">vars</a>: counters and memory figures<br>\n"
         "</body></html>\n");
  co_return;
}

asio::awaitable<void> cmdline_page(Context& c) {
  // Sent as the kernel gives it, with NULs between the arguments.
  c.Data(200, "text/plain; charset=utf-8", read_proc("/proc/self/cmdline"));
  co_return;
}

}  // namespace

void InstallDebug(Router& r, std::vector<std::string> access, std::shared_ptr<const Metrics> metrics) {
  auto g = r.Group("/debug", {DebugAccess(std::move(access))});
  g.GET("/vars", [metrics](Context& c) { return vars(*metrics, c); });
  g.GET("/pprof/", [](Context& c) { return index(c); });
  g.GET("/pprof/cmdline", [](Context& c) { return cmdline_page(c); });
}

}  // namespace tuv::web
