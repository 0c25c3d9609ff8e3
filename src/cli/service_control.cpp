// The service verbs, the same on every platform; what each does is in service.cpp
// (systemd) or service_win.cpp (the Service Control Manager).
#include "cli/service.hpp"

namespace tuv::cli {

Result<void> SystemService::Control(const std::string& verb) const {
  if (verb == "start") return Start();
  if (verb == "stop") return Stop();
  if (verb == "restart") return Restart();
  if (verb == "uninstall") return Uninstall();
  if (verb == "install") {
    (void)Stop();
    (void)Uninstall();
    return Install();
  }
  return fail("Unknown action " + verb);
}

}  // namespace tuv::cli
