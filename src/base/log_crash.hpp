#pragma once
// The logger's system-specific parts (log_crash_posix.cpp, log_crash_win.cpp).

#include <atomic>
#include <string>

namespace tuv::log::detail {

// The calling thread's frames, one a line, innermost first, leaving out the innermost
// `skip` (this function's own among them).
std::string Stacktrace(int skip);
// Once per process: fatal signals (or exceptions) write their cause and the frames to
// the descriptor held in fd, then end the process as they would have.
void InstallCrashHandlers(std::atomic<int>& fd);

}  // namespace tuv::log::detail
