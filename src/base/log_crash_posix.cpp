#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/log_crash.hpp"

namespace tuv::log::detail {

namespace {

std::atomic<int>* g_fd = nullptr;

// "name" without template and parameter lists, so frames stay readable.
std::string frame_name(const char* symbol) {
  std::string_view sym(symbol);
  auto open = sym.find('(');
  auto plus = sym.find_first_of("+)", open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1)
    return std::string(sym);
  std::string mangled(sym.substr(open + 1, plus - open - 1));
  int status = 0;
  char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string name = status == 0 && dem ? dem : mangled;
  std::free(dem);
  std::string out;
  int depth = 0;
  for (char c : name) {
    if (c == '<' || c == '(') {
      if (depth++ == 0) out += c == '<' ? "<>" : "()";
    } else if (c == '>' || c == ')') {
      if (depth > 0) depth--;
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return out;
}

void write_text(int fd, const char* s) { (void)!::write(fd, s, std::strlen(s)); }

void on_fatal_signal(int sig) {
  int fd = g_fd ? g_fd->load() : -1;
  if (fd >= 0) {
    write_text(fd, "fatal error: signal ");
    write_text(fd, strsignal(sig));
    write_text(fd, "\n\n");
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    write_text(fd, "\n");
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

std::string Stacktrace() {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  // skip the logger's own frames
  for (int i = 3; i < n; i++) {
    if (!out.empty()) out.push_back('\n');
    out += names ? frame_name(names[i]) : "?";
  }
  std::free(names);
  return out;
}

void InstallCrashHandlers(std::atomic<int>& fd) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_fd = &fd;
  // An alternate stack so that a stack overflow can still be reported.
  static std::vector<char> alt(64 * 1024);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace tuv::log::detail
