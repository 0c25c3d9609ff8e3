#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base_log_util.hpp"

using namespace tuv;
using namespace tuv::log_util;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
std::vector<std::string> lines_of(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() == "crash.log") continue;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) out.push_back(l);
  }
  return out;
}
}  // namespace

TEST(Log, LineShapeAndKeyOrder) {
  std::vector<std::pair<std::string, std::string>> logger_attrs{{"serviceVersion", "\"v3.0.3\""}};
  auto ctx = log::Context{}.With("trace_id", "t1");
  auto now = std::chrono::system_clock::from_time_t(0) + 1234ms;
  auto line = log::detail::FormatLine(log::Level::Info, &ctx, "new tcp connection,local port %d",
                                      {{"port", 8024}, {"addr", "1.2.3.4:5"}, {"ok", true}, {"took", 1500ms}},
                                      std::source_location::current(), false, logger_attrs, now);
  std::regex shape(
      R"re(^\{"level":"info","ts":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.234","msg":"new tcp connection,local port %d",)re"
      R"re("serviceVersion":"v3\.0\.3","trace_id":"t1","port":8024,"addr":"1\.2\.3\.4:5","ok":true,"took":1\.5\}\n$)re");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;

  auto err = log::detail::FormatLine(log::Level::Error, nullptr, "bad \"q\"\n", {{"err", "x"}},
                                     std::source_location::current(), true, {}, now);
  auto j = nlohmann::ordered_json::parse(err);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg", "err", "stacktrace"}));
  EXPECT_EQ(j["msg"], "bad \"q\"\n");
  EXPECT_TRUE(std::regex_match(j["caller"].get<std::string>(), std::regex(R"(unit/base_log_test\.cpp:\d+)")))
      << j["caller"];
}

namespace {
// A frame of the program's own, one call below the test.
[[gnu::noinline]] std::string TraceFromAFrameOfOurOwn() {
  std::string trace = log::StackTrace();
  asm volatile("" ::: "memory");  // not a tail call: this frame stays on the stack
  return trace;
}
}  // namespace

// The program exports no symbols, so its own frames are named from its symbol table.
TEST(Log, StackTraceNamesTheProgramsOwnFunctions) {
  const std::string trace = TraceFromAFrameOfOurOwn();
  std::istringstream lines(trace);
  std::string first;
  std::getline(lines, first);
  EXPECT_TRUE(first.ends_with("::TraceFromAFrameOfOurOwn()")) << trace;
  EXPECT_NE(trace.find("Log_StackTraceNamesTheProgramsOwnFunctions_Test::TestBody()"), std::string::npos) << trace;
}

TEST(Log, LevelWords) {
  EXPECT_EQ(log::ParseLevel("DEBUG"), log::Level::Debug);
  EXPECT_EQ(log::ParseLevel("warn"), log::Level::Warn);
  EXPECT_EQ(log::ParseLevel("Error"), log::Level::Error);
  EXPECT_EQ(log::ParseLevel(""), log::Level::Info);
  EXPECT_EQ(log::ParseLevel("verbose"), log::Level::Info);
}

TEST(Log, SamplingFirstFiveThenEveryFifthAndLevelFilter) {
  auto dir = fresh_dir("sample");
  log::Options o;
  o.dir = dir.string();
  o.level = "info";
  auto close = log::SetupSlog(o);
  for (int i = 0; i < 12; i++) log::info("same message", {{"i", i}});
  log::info("other message");
  log::debug("below the level");
  close();
  auto lines = lines_of(dir);
  std::vector<int> seen;
  for (auto& l : lines) {
    auto j = nlohmann::json::parse(l);
    if (j["msg"] == "same message") seen.push_back(j["i"].get<int>());
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 9}));
  EXPECT_EQ(lines.size(), 7u);
  EXPECT_TRUE(fs::exists(dir / "crash.log"));
}

TEST(Log, CrashFileSeparator) {
  struct Case {
    std::string before;
    bool separator;
  } cases[] = {{"", false}, {"x", false}, {"earlier crash\n", true}};
  for (auto& tc : cases) {
    auto dir = fresh_dir("crash");
    if (!tc.before.empty()) std::ofstream(dir / "crash.log") << tc.before;  // else we create it
    ASSERT_TRUE(log::OpenCrashFile(dir.string()));
    log::CloseCrashFile();
    std::ifstream in(dir / "crash.log");
    std::stringstream ss;
    ss << in.rdbuf();
    if (tc.separator) {
      EXPECT_TRUE(std::regex_match(ss.str(), std::regex(tc.before + R"(\n\n>>> \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\n\n)")))
          << ss.str();
    } else {
      EXPECT_EQ(ss.str(), tc.before);
    }
    struct stat st {};
    ::stat((dir / "crash.log").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the owner's alone
  }
}
