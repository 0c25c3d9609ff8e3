#pragma once
// A log file that starts anew each rotation period and when it grows past a size.
// Files are named after the start of their period ("%Y%m%d_%H_%M_%S.log"); a file that
// outgrows the size within one period continues as "<period>.1.log", "<period>.2.log"...
// Files of that shape older than the maximum age are removed whenever a file is begun.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tuv::log {

class RotatingFile {
 public:
  using Clock = std::chrono::system_clock;

  RotatingFile(std::string dir, std::chrono::seconds max_age, std::chrono::seconds rotation_time,
               int64_t rotation_size);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one whole line; safe from any thread.
  void Write(std::string_view line, Clock::time_point now = Clock::now());
  void Close();
  // The path of the file currently written (empty before the first write).
  std::string CurrentPath() const;

  // The file name for the period that contains `t` (local time) and generation n.
  std::string NameFor(Clock::time_point t, int generation) const;

 private:
  int64_t PeriodStart(Clock::time_point t) const;
  void OpenFor(Clock::time_point now, int64_t period);
  void RemoveOld(Clock::time_point now);

  const std::string dir_;
  const std::chrono::seconds max_age_, rotation_time_;
  const int64_t rotation_size_;
  mutable std::mutex mu_;
  int fd_ = -1;
  int64_t period_ = -1;
  int generation_ = 0;
  int64_t size_ = 0;
  std::string path_;
  bool closed_ = false;
};

}  // namespace tuv::log
