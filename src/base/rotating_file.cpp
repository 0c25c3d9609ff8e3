/*
 * Appends log lines to a file chosen by the local time period and by size. Write works out the
 * period, has OpenFor switch files when the period changes or the line would not fit, then writes.
 * OpenFor also triggers the removal of old files. The mutex guards the descriptor, size, period
 * and generation; OpenFor and RemoveOld expect it to be held already.
 */
#include "base/rotating_file.hpp"

#include "base/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <regex>

namespace tuv::log {
namespace fs = std::filesystem;

// Zero or negative settings fall back to 7 days, 12 hours and 10 MiB, which also keeps the period
// from being a zero divisor.
RotatingFile::RotatingFile(std::string dir, std::chrono::seconds max_age,
                           std::chrono::seconds rotation_time, int64_t rotation_size)
    : dir_(std::move(dir)),
      max_age_(max_age.count() > 0 ? max_age : std::chrono::hours(24 * 7)),
      rotation_time_(rotation_time.count() > 0 ? rotation_time : std::chrono::hours(12)),
      rotation_size_(rotation_size > 0 ? rotation_size : 10 * 1024 * 1024) {}

RotatingFile::~RotatingFile() { Close(); }

int64_t RotatingFile::PeriodStart(Clock::time_point t) const {
  // Periods are aligned on local time, so 12-hour files begin at 00:00 and 12:00.
  time_t secs = Clock::to_time_t(t);
  struct tm lt {};
  localtime_r(&secs, &lt);
  const int64_t offset = platform::UtcOffset(secs, lt);
  int64_t local = static_cast<int64_t>(secs) + offset;
  int64_t period = rotation_time_.count();
  // The double modulo keeps the remainder non-negative before 1970. With 12-hour periods, 13:00
  // local leaves 3600 seconds over, so the start is 12:00.
  int64_t start_local = local - ((local % period) + period) % period;
  return start_local - offset;
}

std::string RotatingFile::NameFor(Clock::time_point t, int generation) const {
  time_t start = static_cast<time_t>(PeriodStart(t));
  struct tm lt {};
  localtime_r(&start, &lt);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y%m%d_%H_%M_%S", &lt);
  std::string name(buf, n);
  if (generation > 0) name += "." + std::to_string(generation);
  return name + ".log";
}

void RotatingFile::OpenFor(Clock::time_point now, int64_t period) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (period != period_) generation_ = 0;
  period_ = period;
  std::error_code ec;
  fs::create_directories(dir_, ec);
  // Skips files that are already full, as after a restart within the same period.
  for (;; generation_++) {
    path_ = (fs::path(dir_) / NameFor(now, generation_)).string();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    (void)::fchmod(fd_, 0600);  // also a file left by an older version
    struct stat st {};
    size_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
    if (size_ < rotation_size_) break;
    ::close(fd_);
    fd_ = -1;
  }
  RemoveOld(now);
}

void RotatingFile::RemoveOld(Clock::time_point now) {
  static const std::regex kShape(R"(^\d{8}_\d{2}_\d{2}_\d{2}(\.\d+)?\.log$)");
  std::error_code ec;
  auto cutoff = now - max_age_;
  for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    // The shape test protects foreign files in the directory, and the path test protects the file
    // just opened.
    if (!std::regex_match(name, kShape) || it->path() == path_) continue;
    struct stat st {};
    if (::stat(it->path().string().c_str(), &st) != 0) continue;
    // A failed removal does not end the scan, as the increment sets ec anew before the loop tests
    // it.
    if (Clock::from_time_t(st.st_mtime) < cutoff) fs::remove(it->path(), ec);
  }
}

void RotatingFile::Write(std::string_view line, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  int64_t period = PeriodStart(now);
  // After a failed open the descriptor stays -1, so the next line tries again.
  if (fd_ < 0 || period != period_) {
    OpenFor(now, period);
  } else if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > rotation_size_) {
    // The period is unchanged, so OpenFor keeps this raised generation.
    generation_++;
    OpenFor(now, period);
  }
  if (fd_ < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(line.size());
}

void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  // Closing is final: later writes are dropped.
  closed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string RotatingFile::CurrentPath() const {
  std::lock_guard lock(mu_);
  return path_;
}

}  // namespace tuv::log
