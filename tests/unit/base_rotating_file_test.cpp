#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/rotating_file.hpp"
#include "base_log_util.hpp"

using namespace tuv;
using namespace tuv::log_util;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Log, RotationByTimeAndSizeAndAge) {
  auto dir = fresh_dir("rotate");
  // an old file of ours and a foreign one
  std::ofstream(dir / "20000101_00_00_00.log") << "old\n";
  fs::last_write_time(dir / "20000101_00_00_00.log", fs::file_time_type::clock::now() - 48h);
  std::ofstream(dir / "notes.txt") << "keep\n";
  auto t0 = std::chrono::system_clock::now();
  {
    log::RotatingFile f(dir.string(), std::chrono::hours(24), std::chrono::hours(1), 100);
    std::string line(60, 'x');
    line += "\n";
    f.Write(line, t0);
    f.Write(line, t0);                // over 100 bytes: next generation
    f.Write(line, t0 + 1h);           // next period
    EXPECT_EQ(fs::path(f.CurrentPath()).filename().string(), f.NameFor(t0 + 1h, 0));
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{f.NameFor(t0, 0), f.NameFor(t0, 1), f.NameFor(t0 + 1h, 0), "notes.txt"}));
  }
  std::regex name(R"(\d{8}_\d{2}_00_00\.log)");
  log::RotatingFile f(dir.string(), 0s, 0s, 0);  // defaults: 7 days, 12 hours
  EXPECT_TRUE(std::regex_match(f.NameFor(t0, 0), name)) << f.NameFor(t0, 0);
}
