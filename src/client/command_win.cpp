// The Windows side of client/command.hpp: the line runs with cmd.exe in a job object, so
// that a timeout, the output cap or KillRunningCommands ends everything it started. The
// shell prints a marker and its folder last (`cd` moves it). The whole run waits on the
// blocking pool, never on an I/O thread.

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/runtime.hpp"
#include "client/command.hpp"

namespace tuv::client {
namespace {

constexpr std::string_view kMarker = "\r\n#tuvarid-folder#";

std::mutex g_mu;
std::set<HANDLE> g_jobs;  // jobs of the commands running now
int g_slots = 0;          // under g_mu

// An owned handle.
struct Owned {
  HANDLE h = nullptr;
  Owned() = default;
  explicit Owned(HANDLE v) : h(v) {}
  ~Owned() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// The job's place among the running commands.
struct Registered {
  HANDLE job;
  explicit Registered(HANDLE j) : job(j) {
    std::lock_guard lock(g_mu);
    g_jobs.insert(job);
  }
  ~Registered() {
    std::lock_guard lock(g_mu);
    g_jobs.erase(job);
  }
};

struct Slot {
  bool taken = false;
  bool Take(int limit) {
    std::lock_guard lock(g_mu);
    if (g_slots >= limit) return false;
    g_slots++;
    return taken = true;
  }
  ~Slot() {
    if (!taken) return;
    std::lock_guard lock(g_mu);
    g_slots--;
  }
};

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Ends the job when the time is up.
struct Deadline {
  HANDLE job;
  std::atomic<bool> fired{false};
};
void CALLBACK on_timeout(void* arg, BOOLEAN) {
  auto* d = static_cast<Deadline*>(arg);
  d->fired = true;
  TerminateJobObject(d->job, 1);
}

Result<CommandOutcome> run(const std::string& folder, const std::string& line, const CommandLimits& limits) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return fail("pipe: error " + std::to_string(GetLastError()));
  Owned read_end(r), write_end(w);
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);

  Owned job(CreateJobObjectW(nullptr, nullptr));
  if (!job.h) return fail("job: error " + std::to_string(GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION lim{};
  lim.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &lim, sizeof lim);

  std::wstring cmd = L"cmd.exe /d /s /c \"" + wide(line) + L" & echo " + wide(std::string(kMarker.substr(2))) + L"& cd\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = w;
  si.hStdError = w;
  PROCESS_INFORMATION pi{};
  const std::wstring where = wide(folder);
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                      where.c_str(), &si, &pi))
    return fail("run the command in " + folder + ": error " + std::to_string(GetLastError()));
  Owned process(pi.hProcess), thread(pi.hThread);
  AssignProcessToJobObject(job.h, pi.hProcess);
  Registered reg(job.h);
  ResumeThread(pi.hThread);
  CloseHandle(std::exchange(write_end.h, nullptr));  // EOF once every process of the job is gone

  Deadline deadline{job.h};
  HANDLE timer = nullptr;
  CreateTimerQueueTimer(&timer, nullptr, on_timeout, &deadline, static_cast<DWORD>(limits.timeout.count()), 0,
                        WT_EXECUTEONLYONCE);
  CommandOutcome o;
  std::string all;
  const size_t cap = limits.output_cap + kMarker.size() + MAX_PATH * 4;
  char buf[16384];
  DWORD n = 0;
  while (ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) {
    all.append(buf, std::min<size_t>(n, cap - all.size()));
    if (all.size() >= cap) {
      o.cut = true;
      TerminateJobObject(job.h, 1);
      break;
    }
  }
  // waits for a running callback, so `deadline` outlives it
  if (timer) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
  const bool expired = deadline.fired;
  TerminateJobObject(job.h, 1);
  WaitForSingleObject(process.h, 5000);

  o.path = folder;
  const size_t at = all.rfind(kMarker);
  if (at != std::string::npos) {
    std::string after = all.substr(at + kMarker.size());
    all.resize(at);
    while (!after.empty() && (after.front() == '\r' || after.front() == '\n')) after.erase(0, 1);
    while (!after.empty() && (after.back() == '\r' || after.back() == '\n' || after.back() == ' ')) after.pop_back();
    if (!after.empty()) o.path = after;
  } else {
    o.timed_out = !o.cut && expired;
  }
  if (all.size() > limits.output_cap) {
    all.resize(limits.output_cap);
    o.cut = true;
  }
  o.output = std::move(all);
  return o;
}

}  // namespace

std::string DefaultCommandFolder() {
  const char* home = std::getenv("USERPROFILE");
  return home && *home ? home : "C:\\";
}

void KillRunningCommands() {
  std::lock_guard lock(g_mu);
  for (HANDLE job : g_jobs) TerminateJobObject(job, 1);
}

asio::awaitable<Result<CommandOutcome>> RunShellCommand(std::string folder, std::string line, CommandLimits limits) {
  if (folder.empty() || !std::filesystem::path(folder).is_absolute())
    co_return fail("the folder must be an absolute path");
  if (folder.find('\0') != std::string::npos || line.find('\0') != std::string::npos)
    co_return fail("the command or folder holds a NUL byte");
  auto slot = std::make_shared<Slot>();
  if (!slot->Take(limits.max_running)) co_return fail("too many commands are running");
  auto job = [slot, folder = std::move(folder), line = std::move(line), limits] { return run(folder, line, limits); };
  auto outcome = co_await run_blocking(std::move(job));
  co_return outcome;
}

}  // namespace tuv::client
