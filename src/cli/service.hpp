#pragma once
// Registration with the host's service manager: systemd on Linux (service.cpp), the
// Service Control Manager on Windows (service_win.cpp). The systemd unit starts the
// executable in its own folder. Two environment settings keep tests away from the real
// system: TUVARIS_SYSTEM_ROOT (a folder standing in for "/") and TUVARIS_SYSTEMCTL (the
// control command to run instead of "systemctl").

#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tuv::cli {

struct ServiceConfig {
  std::string name;          // unit name without ".service"
  std::string display_name;
  std::string description;
  std::string executable;    // absolute path
  std::vector<std::string> arguments;
};

class SystemService {
 public:
  static Result<SystemService> New(ServiceConfig cfg);

  Result<void> Install() const;
  Result<void> Uninstall() const;
  Result<void> Start() const;
  Result<void> Stop() const;
  Result<void> Restart() const;

  // Performs one of the verbs start, stop, restart, install, uninstall.
  Result<void> Control(const std::string& verb) const;
  static bool IsVerb(const std::string& word);

  // systemd: the unit file and its text; Windows: the service name and its command line.
  std::string UnitPath() const;
  std::string UnitText() const;

 private:
  explicit SystemService(ServiceConfig cfg) : cfg_(std::move(cfg)) {}
  Result<void> Systemctl(const std::vector<std::string>& args) const;
  ServiceConfig cfg_;
};

// When the service manager started this process as the service `name` (Windows: the
// Service Control Manager), runs `run` as that service - `stop` is called when the
// manager asks it to stop and must make `run` return - stores run's result in exit_code
// and returns true. Returns false at once otherwise (a console run; systemd runs the
// program as it is).
bool RunAsService(const std::string& name, const std::function<int()>& run, const std::function<void()>& stop,
                  int& exit_code);

// Runs a program with arguments and waits; the error names the command, its exit
// status and what it printed.
Result<void> RunCommand(const std::vector<std::string>& argv);

}  // namespace tuv::cli
