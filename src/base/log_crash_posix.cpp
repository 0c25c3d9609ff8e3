#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "base/log_crash.hpp"

namespace tuv::log::detail {

namespace {

std::atomic<int>* g_fd = nullptr;

// "name" without template and parameter lists, so frames stay readable.
std::string simple_name(const std::string& mangled) {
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

// A line of backtrace_symbols ("file(name+0x12) [0x...]") as its simple name; lines
// without a name stay as they are.
std::string frame_name(const char* symbol) {
  std::string_view sym(symbol);
  auto open = sym.find('(');
  auto plus = sym.find_first_of("+)", open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1)
    return std::string(sym);
  return simple_name(std::string(sym.substr(open + 1, plus - open - 1)));
}

// Names of the program's own functions. The program exports none (a dynamic symbol
// table of every function is megabytes the loader reads at each start), so the C
// library names only frames in shared libraries. Ours come from the symbol table of the
// program file, mapped on the first trace and kept for the life of the process: its
// pages are the file's, dropped and read again as memory needs. A stripped program has
// no table; its frames stay addresses.
class ProgramSymbols {
 public:
  static const ProgramSymbols& Get() {
    static const ProgramSymbols* symbols = new ProgramSymbols;  // used until exit
    return *symbols;
  }

  // The mangled name of the function that holds addr, or nothing.
  std::string_view find(const void* addr) const {
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr) - bias_;
    for (const ElfW(Sym)& s : syms_) {
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
      if (a < s.st_value || a - s.st_value >= std::max<uint64_t>(s.st_size, 1)) continue;
      if (s.st_name >= names_.size()) return {};
      const std::string_view rest = names_.substr(s.st_name);
      return rest.substr(0, rest.find('\0'));
    }
    return {};
  }

 private:
  ProgramSymbols() {
    // The program is the first object the loader reports; its load address is the bias.
    dl_iterate_phdr([](dl_phdr_info* info, size_t, void* bias) {
      *static_cast<uintptr_t*>(bias) = info->dlpi_addr;
      return 1;
    }, &bias_);
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && size_t(st.st_size) >= sizeof(ElfW(Ehdr)))
      map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    const std::span<const char> file(static_cast<const char*>(map), size_t(st.st_size));
    if (!read_tables(file)) ::munmap(map, file.size());
  }

  // Finds the symbol table and its names in the file, checking every offset.
  bool read_tables(std::span<const char> file) {
    auto fits = [&](uint64_t off, uint64_t len) { return off <= file.size() && len <= file.size() - off; };
    ElfW(Ehdr) eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_shentsize != sizeof(ElfW(Shdr)) ||
        !fits(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(ElfW(Shdr))) || eh.e_shoff % alignof(ElfW(Shdr)) != 0)
      return false;
    const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(file.data() + eh.e_shoff);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      const ElfW(Shdr)& t = sh[i];
      if (t.sh_type != SHT_SYMTAB || t.sh_link >= eh.e_shnum || t.sh_entsize != sizeof(ElfW(Sym))) continue;
      const ElfW(Shdr)& str = sh[t.sh_link];
      if (!fits(t.sh_offset, t.sh_size) || !fits(str.sh_offset, str.sh_size) ||
          t.sh_offset % alignof(ElfW(Sym)) != 0)
        return false;
      syms_ = {reinterpret_cast<const ElfW(Sym)*>(file.data() + t.sh_offset), t.sh_size / sizeof(ElfW(Sym))};
      names_ = std::string_view(file.data() + str.sh_offset, str.sh_size);
      return true;
    }
    return false;
  }

  uintptr_t bias_ = 0;
  std::span<const ElfW(Sym)> syms_;
  std::string_view names_;
};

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

[[gnu::noinline]] std::string Stacktrace(int skip) {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** names = backtrace_symbols(frames, n);
  const ProgramSymbols& own = ProgramSymbols::Get();
  // `skip` counts from this function's own frame, which is the one below our caller's:
  // a sanitizer's wrapper of backtrace() adds frames above it.
  int first = 1;
  for (int i = 0; i < n; i++) {
    if (frames[i] == __builtin_return_address(0)) {
      first = i;
      break;
    }
  }
  std::string out;
  for (int i = first + skip - 1; i < n; i++) {
    if (!out.empty()) out.push_back('\n');
    // a return address may sit just past its function's end: look up the call
    const auto name = own.find(static_cast<const char*>(frames[i]) - 1);
    if (!name.empty()) out += simple_name(std::string(name));
    else out += names ? frame_name(names[i]) : "?";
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
  static char alt[64 * 1024];  // untouched until a crash uses it
  stack_t ss{};
  ss.ss_sp = alt;
  ss.ss_size = sizeof alt;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace tuv::log::detail
