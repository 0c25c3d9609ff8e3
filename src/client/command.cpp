#include "client/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/awaitable.hpp"
#include "base/runtime.hpp"

extern char** environ;

namespace tuv::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Evaluated by the shell itself so that `cd` moves it; the folder it ends in goes to fd 3,
// which the line itself does not get.
constexpr const char* kWrapper = "trap 'pwd >&3' EXIT; eval \"$1\" 3>&-";
constexpr size_t kFolderCap = 4096;

std::mutex g_mu;
std::set<pid_t> g_running;  // process groups of the commands running now

// A command's place among the running ones, and the end of its process group.
class Running {
 public:
  explicit Running(pid_t pid) : pid_(pid) {
    std::lock_guard lock(g_mu);
    g_running.insert(pid_);
  }
  ~Running() {
    std::lock_guard lock(g_mu);
    g_running.erase(pid_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  void KillGroup() const {
    if (pid_ > 1) ::kill(-pid_, SIGKILL);  // never kill(-1): that reaches every process
  }

 private:
  pid_t pid_;
};

// A place among the commands that may run at once.
int g_slots = 0;  // under g_mu
class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (!taken_) return;
    std::lock_guard lock(g_mu);
    g_slots--;
  }
  bool Take(int limit) {
    std::lock_guard lock(g_mu);
    if (g_slots >= limit) return false;
    g_slots++;
    taken_ = true;
    return true;
  }

 private:
  bool taken_ = false;
};

asio::awaitable<void> read_capped(asio::posix::stream_descriptor& d, std::string& out, size_t cap, bool& cut,
                                  const Running& run) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), kTuple);
    if (n > 0) {
      const size_t room = cap - out.size();
      out.append(buf, std::min(n, room));
      if (n > room) {
        cut = true;
        run.KillGroup();
        co_return;
      }
    }
    if (ec) co_return;
  }
}

// The folder pipe closes when the shell ends; what is left of the group ends with it.
asio::awaitable<void> read_folder(asio::posix::stream_descriptor& d, std::string& out, const Running& run) {
  bool cut = false;
  co_await read_capped(d, out, kFolderCap, cut, run);
  run.KillGroup();
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  int release_read() { return std::exchange(r, -1); }
  void close_write() {
    if (w >= 0) ::close(std::exchange(w, -1));
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string DefaultCommandFolder() {
  const char* home = std::getenv("HOME");
  return home && home[0] == '/' ? home : "/";
}

void KillRunningCommands() {
  std::lock_guard lock(g_mu);
  for (pid_t pg : g_running)
    if (pg > 1) ::kill(-pg, SIGKILL);
}

asio::awaitable<Result<CommandOutcome>> RunShellCommand(std::string folder, std::string line, CommandLimits limits) {
  if (folder.empty() || folder.front() != '/') co_return fail("the folder must be an absolute path");
  if (folder.find('\0') != std::string::npos || line.find('\0') != std::string::npos)
    co_return fail("the command or folder holds a NUL byte");
  Slot slot;
  if (!slot.Take(limits.max_running)) co_return fail("too many commands are running");
  Pipe out, where;
  if (!out.open() || !where.open()) co_return fail(std::string("pipe: ") + std::strerror(errno));

  SpawnSetup s;
  posix_spawn_file_actions_addchdir_np(&s.fa, folder.c_str());
  posix_spawn_file_actions_addopen(&s.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.fa, out.w, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&s.fa, out.w, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&s.fa, where.w, 3);
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 4);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  std::string sh = "/bin/sh", dash_c = "-c", wrapper = kWrapper, name = "sh";
  char* argv[] = {sh.data(), dash_c.data(), wrapper.data(), name.data(), line.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &s.fa, &s.attr, argv, environ);
  out.close_write();
  where.close_write();
  if (rc != 0) co_return fail("run the command in " + folder + ": " + std::strerror(rc));

  Running run(pid);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out_d(ex, out.release_read());
  asio::posix::stream_descriptor where_d(ex, where.release_read());
  CommandOutcome o;
  std::string folder_after;
  asio::steady_timer timer(ex, limits.timeout);
  auto r = co_await ((read_capped(out_d, o.output, limits.output_cap, o.cut, run) &&
                      read_folder(where_d, folder_after, run)) ||
                     timer.async_wait(kTuple));
  o.timed_out = r.index() == 1;
  run.KillGroup();
  // the shell is dead or dying now: reaping it may wait a moment, off the I/O threads
  co_await run_blocking([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  while (!folder_after.empty() && (folder_after.back() == '\n' || folder_after.back() == '\r')) folder_after.pop_back();
  o.path = !o.timed_out && !folder_after.empty() && folder_after.front() == '/' ? folder_after : folder;
  co_return o;
}

}  // namespace tuv::client
