#include "client/upgrade.hpp"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tuv::client {
namespace fs = std::filesystem;

Result<void> ReplacesItself() { return ok(); }

ElfTarget ThisPlatform() {
  ElfTarget t;
  t.elf_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  t.data = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
  t.machine = EM_X86_64;
#elif defined(__aarch64__)
  t.machine = EM_AARCH64;
#elif defined(__arm__)
  t.machine = EM_ARM;
#elif defined(__i386__)
  t.machine = EM_386;
#elif defined(__mips__)
  t.machine = EM_MIPS;
#elif defined(__riscv)
  t.machine = EM_RISCV;
#elif defined(__powerpc64__)
  t.machine = EM_PPC64;
#elif defined(__powerpc__)
  t.machine = EM_PPC;
#elif defined(__s390x__)
  t.machine = EM_S390;
#elif defined(__loongarch__)
  t.machine = EM_LOONGARCH;
#else
#error "the ELF machine of this platform is not known"
#endif
  return t;
}

Result<void> CheckExecutable(std::string_view head, ElfTarget want) {
  if (head.size() < SELFMAG || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0)
    return fail("the file is not an ELF executable");
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(head[i]); };
  const size_t need = want.elf_class == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (head.size() < need) return fail("the ELF header is cut short");
  if (byte(EI_CLASS) != want.elf_class) return fail("the executable is for another word size");
  if (byte(EI_DATA) != want.data) return fail("the executable is for another byte order");
  if (byte(EI_VERSION) != EV_CURRENT) return fail("the ELF version is unknown");
  // e_type and e_machine follow e_ident in both classes, in the file's byte order
  const auto u16 = [&](size_t i) -> uint16_t {
    return want.data == ELFDATA2LSB ? uint16_t(byte(i) | byte(i + 1) << 8) : uint16_t(byte(i) << 8 | byte(i + 1));
  };
  const uint16_t type = u16(EI_NIDENT), machine = u16(EI_NIDENT + 2);
  if (type != ET_EXEC && type != ET_DYN) return fail("the file is not an executable");
  if (machine != want.machine) return fail("the executable is for another machine (" + std::to_string(machine) + ")");
  return ok();
}

namespace {

Result<void> sys_fail(const std::string& what) { return fail(what + ": " + std::strerror(errno)); }

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What the watchdog needs, prepared before the fork: after it only system calls run.
struct Watch {
  pid_t target = 0;
  const char* exe = nullptr;
  const char* backup = nullptr;
  const char* marker = nullptr;
  const char* dir = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  RestartMode mode = RestartMode::Reexec;
  int64_t deadline_ms = 0;
};

void say(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

bool marker_present(const Watch& w) { return ::access(w.marker, F_OK) == 0; }

// The watchdog of a trial start. Runs in a forked child of a multi-threaded process, so
// it calls only async-signal-safe functions and never allocates.
[[noreturn]] void watchdog(const Watch& w) {
  ::close_range(3, ~0U, 0);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  ::sigprocmask(SIG_SETMASK, &stop, nullptr);
  const int sfd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, w.target, 0));
  const int ifd = ::inotify_init1(IN_CLOEXEC);
  if (ifd >= 0) ::inotify_add_watch(ifd, w.dir, IN_DELETE | IN_MOVED_FROM);

  bool gone = false, stopped = false;
  for (;;) {
    if (!marker_present(w)) ::_exit(0);  // accepted
    if (pfd < 0 && ::kill(w.target, 0) != 0 && errno == ESRCH) {
      gone = true;
      break;
    }
    const int64_t left = w.deadline_ms - monotonic_ms();
    if (left <= 0) break;
    pollfd fds[3] = {{pfd, POLLIN, 0}, {ifd, POLLIN, 0}, {sfd, POLLIN, 0}};
    // without a pidfd (kernels before 5.3) the process is looked at once a second
    const int wait = pfd >= 0 ? static_cast<int>(left) : static_cast<int>(left < 1000 ? left : 1000);
    const int n = ::poll(fds, 3, wait);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[1].revents) {
      alignas(inotify_event) char buf[4096];
      (void)!::read(ifd, buf, sizeof buf);
    }
    if (fds[2].revents) {
      stopped = true;
      break;
    }
    if (fds[0].revents) {
      gone = true;
      break;
    }
  }
  if (!marker_present(w)) ::_exit(0);
  if (!gone && !stopped) {
    // the trial's time is up and the new process has not accepted itself
    say("tuvarid: the new executable did not come up in time; it is stopped\n");
    if (pfd >= 0) {
      ::syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0);
      pollfd f{pfd, POLLIN, 0};
      ::poll(&f, 1, 10000);
    } else if (w.target > 0) {
      ::kill(w.target, SIGKILL);
    }
  }
  if (::rename(w.backup, w.exe) != 0) {
    say("tuvarid: the new executable failed and the backup could not be restored\n");
    ::_exit(1);
  }
  ::unlink(w.marker);
  say("tuvarid: the new executable failed to start; the previous one is restored\n");
  if (stopped || w.mode == RestartMode::ServiceManager) ::_exit(0);  // the manager starts it again
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(w.exe, w.argv, w.envp);
  say("tuvarid: the restored executable could not be started\n");
  ::_exit(127);
}

}  // namespace

Result<void> InstallIncoming(const UpgradePaths& p) {
  std::error_code ec;
  fs::remove(p.backup(), ec);
  if (::link(p.exe.c_str(), p.backup().c_str()) != 0) {
    // a file system without hard links: a copy does as well
    fs::copy_file(p.exe, p.backup(), fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("back up " + p.exe.string() + ": " + ec.message());
    fs::permissions(p.backup(), fs::perms(0755), ec);
  }
  {
    nlohmann::json doc = {{"backup", p.backup().string()}, {"since", static_cast<int64_t>(::time(nullptr))}};
    const std::string text = doc.dump() + "\n";
    int fd = ::open(p.marker().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return sys_fail("write " + p.marker().string());
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fsync(fd);
    ::close(fd);
    if (!written) {
      ::unlink(p.marker().c_str());
      return fail("write " + p.marker().string() + ": short write");
    }
  }
  if (::rename(p.incoming().c_str(), p.exe.c_str()) != 0) {
    auto st = sys_fail("replace " + p.exe.string());
    ::unlink(p.marker().c_str());
    return st;
  }
  sync_folder(p.exe.parent_path());
  return ok();
}

Result<void> RollBack(const UpgradePaths& p) {
  if (::rename(p.backup().c_str(), p.exe.c_str()) != 0) return sys_fail("restore " + p.backup().string());
  ::unlink(p.marker().c_str());
  sync_folder(p.exe.parent_path());
  return ok();
}

bool OnTrial(const UpgradePaths& p) { return ::access(p.marker().c_str(), F_OK) == 0; }

void Accept(const UpgradePaths& p) {
  ::unlink(p.marker().c_str());
  sync_folder(p.exe.parent_path());
}

RestartMode DetectRestartMode() {
  // systemd sets INVOCATION_ID for a unit's processes, and starts the main one itself;
  // a program run by hand from something that a unit started inherits only the first
  const char* id = std::getenv("INVOCATION_ID");
  return id && *id && ::getppid() == 1 ? RestartMode::ServiceManager : RestartMode::Reexec;
}

Result<pid_t> StartWatchdog(const UpgradePaths& p, RestartMode mode, const std::vector<std::string>& argv,
                            pid_t target, std::chrono::milliseconds limit) {
  // Everything the watchdog reads is made here; the fork copies it into the child.
  if (target <= 0) return fail("no process to watch");
  const std::string exe = p.exe.string(), backup = p.backup().string(), marker = p.marker().string();
  std::string dir = p.exe.parent_path().string();
  if (dir.empty()) dir = ".";
  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{exe} : argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  Watch w;
  w.target = target;
  w.exe = exe.c_str();
  w.backup = backup.c_str();
  w.marker = marker.c_str();
  w.dir = dir.c_str();
  w.argv = cargs.data();
  w.envp = environ;
  w.mode = mode;
  w.deadline_ms = monotonic_ms() + limit.count();

  // Two forks, so that the watchdog belongs to no one here and leaves no zombie behind;
  // the one in the middle tells its pid.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(sys_fail("start the upgrade watchdog").error());
  const pid_t middle = ::_Fork();
  if (middle == 0) {
    const pid_t dog = ::_Fork();
    if (dog == 0) watchdog(w);
    (void)!::write(pipefd[1], &dog, sizeof dog);
    ::_exit(dog < 0 ? 1 : 0);
  }
  ::close(pipefd[1]);
  if (middle < 0) {
    ::close(pipefd[0]);
    return fail(sys_fail("start the upgrade watchdog").error());
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t dog = -1;
  const bool told = ::read(pipefd[0], &dog, sizeof dog) == static_cast<ssize_t>(sizeof dog);
  ::close(pipefd[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !told || dog <= 0)
    return fail("start the upgrade watchdog: fork failed");
  return dog;
}

Result<void> RestartInstalled(const UpgradePaths& p, RestartMode mode, const std::vector<std::string>& argv) {
  auto dog = StartWatchdog(p, mode, argv, ::getpid(), kTrialLimit);
  if (!dog) {
    (void)RollBack(p);
    return fail(dog.error());
  }
  const std::string exe = p.exe.string();
  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{exe} : argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  // Nothing of this process may live on in the new one: its sockets and files close,
  // and the signal mask of this thread (the pool's threads block every signal) is
  // cleared.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(exe.c_str(), cargs.data());
  auto st = sys_fail("execute " + exe);
  (void)RollBack(p);  // the watchdog sees the marker go and ends
  return st;
}

}  // namespace tuv::client
