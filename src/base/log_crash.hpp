#pragma once
// The logger's system-specific parts (log_crash_posix.cpp, log_crash_win.cpp).

#include <atomic>
#include <string>

namespace tuv::log::detail {

// The caller's frames, one a line, without the logger's own.
std::string Stacktrace();
// Once per process: fatal signals (or exceptions) write their cause and the frames to
// the descriptor held in fd, then end the process as they would have.
void InstallCrashHandlers(std::atomic<int>& fd);

}  // namespace tuv::log::detail
