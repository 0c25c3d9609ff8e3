#pragma once
// Helpers of the logger's tests.

#include <unistd.h>

#include <filesystem>
#include <string>

namespace tuv::log_util {

namespace fs = std::filesystem;

// An empty folder of this process for the test's files.
inline fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("tuv_log_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace tuv::log_util
