#pragma once
// The tuvaris command line: the one-shot options, the service verbs and the run.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "base/result.hpp"
#include "server/program.hpp"

namespace tuv::server {

// Performs the first one-shot option that is set; returns false when none was.
struct OneShot {
  bool version = false;
  bool show = false;
  std::string set;
  bool forgot_password = false;
  int64_t clean_logs = 0;
  bool desc = false;
};
bool RunOptions(const OneShot& o, Config cfg, const Paths& paths);

// Deletes the device log entries created before MonthsAgo(months); answers how many.
Result<int64_t> CleanLogs(const std::string& db_file, int64_t months);

// Applies the query string of -F to cfg. Returns the parse error, if any.
Result<void> ApplySetQuery(std::string_view query, Config& cfg);

// The whole process; returns its exit status.
int Main(int argc, char** argv);

}  // namespace tuv::server
