#include "cli/service.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace tuv::cli {
namespace fs = std::filesystem;

namespace {
std::string env_or(const char* name, const char* def) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? v : def;
}

std::string quote_arg(const std::string& s) {
  // A word without blanks, quotes or backslashes goes out unchanged. An empty one must be quoted,
  // or it would vanish from the command line.
  if (s.find_first_of(" \t\"\\") == std::string::npos && !s.empty()) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

Result<void> RunCommand(const std::vector<std::string>& argv) {
  std::string shown;
  for (auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return fail("\"" + shown + "\" failed: exec: " + std::strerror(rc));
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 64 * 1024) output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
  std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : std::string("signal: ") + strsignal(WTERMSIG(status));
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return fail("\"" + shown + "\" failed: " + why + (output.empty() ? "" : ", " + output));
}

bool RunAsService(const std::string&, const std::function<int()>&, const std::function<void()>&, int&) {
  return false;
}

Result<SystemService> SystemService::New(ServiceConfig cfg) {
  if (cfg.name.empty()) return fail("service name is empty");
  if (cfg.executable.empty()) return fail("executable path is unknown");
  return SystemService(std::move(cfg));
}

bool SystemService::IsVerb(const std::string& w) {
  return w == "start" || w == "stop" || w == "restart" || w == "install" || w == "uninstall";
}

std::string SystemService::UnitPath() const {
  fs::path root = env_or("TUVARIS_SYSTEM_ROOT", "/");
  // The part after root has to stay relative: joining a path that starts with "/" would discard
  // root.
  return (root / "etc/systemd/system" / (cfg_.name + ".service")).string();
}

std::string SystemService::UnitText() const {
  std::string exec = quote_arg(cfg_.executable);
  for (auto& a : cfg_.arguments) exec += " " + quote_arg(a);
  std::string dir = fs::path(cfg_.executable).parent_path().string();
  // Restarts come 10 s apart, so automatic ones alone do not reach the limit of 10 starts within 5
  // s.
  return "[Unit]\n"
         "Description=" + cfg_.description + "\n"
         "ConditionFileIsExecutable=" + quote_arg(cfg_.executable) + "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "StartLimitInterval=5\n"
         "StartLimitBurst=10\n"
         "ExecStart=" + exec + "\n"
         "WorkingDirectory=" + quote_arg(dir) + "\n"
         "Restart=always\n"
         "RestartSec=10\n"
         "LimitNOFILE=65535\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Result<void> SystemService::Systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{env_or("TUVARIS_SYSTEMCTL", "systemctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

Result<void> SystemService::Install() const {
  const std::string path = UnitPath();
  std::error_code ec;
  if (fs::exists(path, ec)) return fail("Init already exists: " + path);
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return fail("mkdir " + fs::path(path).parent_path().string() + ": " + ec.message());
  {
    std::ofstream out(path, std::ios::trunc);
    out << UnitText();
    out.close();
    if (!out) return fail("write " + path + ": " + std::strerror(errno));
  }
  fs::permissions(path, fs::perms(0644), ec);
  if (auto s = Systemctl({"enable", cfg_.name + ".service"}); !s) return s;
  return Systemctl({"daemon-reload"});
}

Result<void> SystemService::Uninstall() const {
  if (auto s = Systemctl({"disable", cfg_.name + ".service"}); !s) return s;
  const std::string path = UnitPath();
  std::error_code ec;
  if (!fs::remove(path, ec)) return fail("remove " + path + ": " + (ec ? ec.message() : "no such file or directory"));
  return Systemctl({"daemon-reload"});
}

Result<void> SystemService::Start() const { return Systemctl({"start", cfg_.name + ".service"}); }
Result<void> SystemService::Stop() const { return Systemctl({"stop", cfg_.name + ".service"}); }
Result<void> SystemService::Restart() const { return Systemctl({"restart", cfg_.name + ".service"}); }

}  // namespace tuv::cli
