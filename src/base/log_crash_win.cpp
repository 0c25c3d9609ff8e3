/*
 * Reports unhandled Windows exceptions to the crash file and captures stack traces as bare
 * addresses. InstallCrashHandlers stores the shared descriptor and registers a filter, which reads
 * that descriptor only when an exception arrives.
 */
#include <windows.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include "base/log_crash.hpp"

namespace tuv::log::detail {

namespace {

std::atomic<int>* g_fd = nullptr;

void write_text(int fd, const char* s) { (void)!_write(fd, s, static_cast<unsigned>(std::strlen(s))); }

LONG WINAPI on_fatal_exception(EXCEPTION_POINTERS* info) {
  int fd = g_fd ? g_fd->load() : -1;
  if (fd >= 0 && info && info->ExceptionRecord) {
    // Text is built in a stack buffer and written straight to the descriptor, so this code asks
    // for no heap memory after a crash.
    char text[96];
    std::snprintf(text, sizeof text, "fatal error: exception 0x%08lx at %p\n\n",
                  static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
                  info->ExceptionRecord->ExceptionAddress);
    write_text(fd, text);
    void* frames[64];
    const USHORT n = CaptureStackBackTrace(0, 64, frames, nullptr);
    for (USHORT i = 0; i < n; ++i) {
      std::snprintf(text, sizeof text, "%p\n", frames[i]);
      write_text(fd, text);
    }
    write_text(fd, "\n");
    // Flushes the report to disk before the process ends.
    _commit(fd);
  }
  // Lets the system's normal handling go on and end the process.
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

// Addresses only: the Windows build carries no symbols.
std::string Stacktrace(int skip) {
  void* frames[32];
  const USHORT n = CaptureStackBackTrace(ULONG(skip), 32, frames, nullptr);
  std::string out;
  char text[32];
  for (USHORT i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back('\n');
    std::snprintf(text, sizeof text, "%p", frames[i]);
    out += text;
  }
  return out;
}

void InstallCrashHandlers(std::atomic<int>& fd) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Set before the filter is registered, so the filter never finds it null.
  g_fd = &fd;
  SetUnhandledExceptionFilter(on_fatal_exception);
}

}  // namespace tuv::log::detail
