#pragma once
// Replacing the daemon's own executable with an uploaded one.
//
// The steps, for the executable E:
//  1. The upload is streamed to E.new beside it (mode 0700 while written) and its ELF
//     head must name this build's class, byte order and machine (CheckExecutable);
//     otherwise it is removed and nothing else happens.
//  2. Install: E.bak is made a hard link of the running E (the backup), E.new is renamed
//     over E (atomic), and the trial marker E.upgrade is written.
//  3. Restart: a watchdog is forked off (detached, it runs only system calls), then the
//     process re-executes E in place (execv; same pid, so a service manager keeps
//     tracking it and a foreground run keeps its terminal). In the new process the
//     local web service removes the marker once the daemon has reached the server, or
//     after kTrialAlive of running with its web port open: the new executable is then
//     accepted and the backup stays as it is.
//  4. The watchdog waits for the marker to go. When the process ends with the marker
//     still there, or the marker outlives kTrialLimit (the process is then killed), the
//     start failed: E.bak is renamed back over E and the marker removed. Under a service
//     manager (RestartMode::ServiceManager) the manager then starts the unit again, with
//     the old executable; in the foreground the watchdog itself re-executes the old
//     executable with the original arguments. A stop signal (SIGINT, SIGTERM, SIGHUP)
//     that reaches the watchdog during the trial rolls back without starting anything.
// If execv itself fails, the process rolls back at once and goes on running.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"

namespace tuv::client {

inline constexpr std::chrono::seconds kTrialAlive{30};

// Whether this platform can replace the running executable at all; the reason when not
// (Windows: update.bat does it while the service is stopped).
Result<void> ReplacesItself();
inline constexpr std::chrono::seconds kTrialLimit{90};

// What an ELF head must say to run here.
struct ElfTarget {
  uint8_t elf_class = 0;  // ELFCLASS32 / ELFCLASS64
  uint8_t data = 0;       // ELFDATA2LSB / ELFDATA2MSB
  uint16_t machine = 0;   // EM_*
};
ElfTarget ThisPlatform();
inline constexpr size_t kElfHeadSize = 64;
// Checks the first bytes of a file (at least kElfHeadSize, or all of a shorter file):
// an ELF executable or position-independent executable for `want`.
Result<void> CheckExecutable(std::string_view head, ElfTarget want = ThisPlatform());

struct UpgradePaths {
  std::filesystem::path exe;
  std::filesystem::path incoming() const { return with(".new"); }
  std::filesystem::path backup() const { return with(".bak"); }
  std::filesystem::path marker() const { return with(".upgrade"); }

 private:
  std::filesystem::path with(const char* ext) const {
    auto p = exe;
    p += ext;
    return p;
  }
};

// Step 2. On failure nothing has changed (E is the running executable).
Result<void> InstallIncoming(const UpgradePaths& p);
// Puts the backup back over E and removes the marker.
Result<void> RollBack(const UpgradePaths& p);
// The marker: on trial after an upgrade, and accepting the new executable.
bool OnTrial(const UpgradePaths& p);
void Accept(const UpgradePaths& p);

enum class RestartMode { Reexec, ServiceManager };
// ServiceManager when systemd started the process (INVOCATION_ID is set and the parent
// is the system manager), else Reexec.
RestartMode DetectRestartMode();

// Step 3: forks the watchdog and re-executes E with argv. Returns only when that failed,
// after rolling back.
Result<void> RestartInstalled(const UpgradePaths& p, RestartMode mode, const std::vector<std::string>& argv);
// The watchdog of step 4 for the process `target`, detached; its pid.
Result<pid_t> StartWatchdog(const UpgradePaths& p, RestartMode mode, const std::vector<std::string>& argv,
                            pid_t target, std::chrono::milliseconds limit);

}  // namespace tuv::client
