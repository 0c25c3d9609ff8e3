#pragma once
// What differs between the systems the daemon runs on (Linux and Windows), behind one set
// of calls: platform_posix.cpp and platform_win.cpp. Names of the C library that the
// shared code uses and Windows spells differently are provided here too, so the shared
// files only include this header.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#ifdef _WIN32
#include <iomanip>
#include <sstream>
#endif

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // handles are not inherited unless asked for
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
inline int fsync(int fd) { return _commit(fd); }
inline int fchmod(int, int) { return 0; }  // no mode bits on Windows
inline time_t timegm(struct tm* t) { return _mkgmtime(t); }
#endif

namespace tuv::platform {

// Seconds east of UTC of `local`, the local time of t.
inline long UtcOffset([[maybe_unused]] std::time_t t, const std::tm& local) {
#ifdef _WIN32
  std::tm copy = local;
  return static_cast<long>(_mkgmtime(&copy) - t);
#else
  return local.tm_gmtoff;
#endif
}

// strptime where there is none: the end of what was read, or nullptr.
inline const char* ParseTime(const char* text, const char* format, std::tm* out) {
#ifdef _WIN32
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> std::get_time(out, format);
  if (in.fail()) return nullptr;
  const auto used = in.eof() ? std::char_traits<char>::length(text) : static_cast<size_t>(in.tellg());
  return text + used;
#else
  return strptime(text, format, out);
#endif
}

// First thing in main: one malloc arena (Linux); files opened in binary mode (Windows).
void Init();
// "linux" or "windows": the system a device reports.
const char* SystemName();
// The running executable's absolute path.
std::filesystem::path ExecutablePath();
// The machine as `uname -m` names it ("x86_64", "aarch64", ...).
std::string MachineName();
// The first IPv4 address of an interface that is up and not loopback, or "".
std::string FirstInterfaceIPv4();
// A socket's receive buffer size in bytes, or -1 with errno/last error set.
int SocketReceiveBuffer(int64_t socket);
// Keeps a socket from child processes.
void SetCloseOnExec(int64_t socket);
// Reads up to n bytes at offset off without moving a shared file position (per reader).
int64_t ReadAt(int fd, void* buf, size_t n, int64_t off);
// The soft limit on open files, 0 when there is none or it is unknown.
uint64_t OpenFilesLimit();

}  // namespace tuv::platform
