// The Windows side of client/upgrade.hpp: a running executable cannot be replaced in
// place there, so the daemon refuses uploads; update.bat replaces tuvarid.exe while the
// service is stopped.

#include "client/upgrade.hpp"

namespace tuv::client {

namespace {
constexpr const char* kRefused = "upgrades over the web service are not supported on Windows (use update.bat)";
}

Result<void> ReplacesItself() { return fail(kRefused); }
ElfTarget ThisPlatform() { return {}; }

Result<void> CheckExecutable(std::string_view, ElfTarget) { return fail(kRefused); }
Result<void> InstallIncoming(const UpgradePaths&) { return fail(kRefused); }
Result<void> RollBack(const UpgradePaths&) { return fail(kRefused); }
bool OnTrial(const UpgradePaths&) { return false; }
void Accept(const UpgradePaths&) {}
RestartMode DetectRestartMode() { return RestartMode::ServiceManager; }
Result<void> RestartInstalled(const UpgradePaths&, RestartMode, const std::vector<std::string>&) { return fail(kRefused); }
Result<pid_t> StartWatchdog(const UpgradePaths&, RestartMode, const std::vector<std::string>&, pid_t,
                            std::chrono::milliseconds) {
  return fail(kRefused);
}

}  // namespace tuv::client
