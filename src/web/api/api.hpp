#pragma once
// The JSON API under /v1: the services its handlers use, which the server builds, and
// one installer per route group, which only adds routes. The server calls them from the
// installer it gives SetupRouter, in the order of its own code.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/config.hpp"
#include "base/result.hpp"
#include "engine/registry.hpp"
#include "store/store.hpp"
#include "web/setup.hpp"

namespace tuv::engine {
class TaskManager;
}
namespace tuv::manage {
class Engine;
class DeviceService;
class TunnelService;
class HostService;
class PortAllocator;
namespace pnet {
class Core;
}
}  // namespace tuv::manage
namespace tuv::account {
class Core;
class TokenGuard;
}  // namespace tuv::account

namespace tuv::web::api {

// What the handlers are built on; lives as long as the router. Every member is required.
struct Services {
  asio::any_io_executor io;  // the runtime's first context (its blocking pool serves the API)
  store::DB db;
  std::shared_ptr<manage::Engine> sync;  // the database mirror of the engine
  engine::DbUtils* registry = nullptr;   // the engine's registry
  engine::TaskManager* tasks = nullptr;  // the engine's task manager
  Config cfg;                            // the configuration the process started with
  std::function<Result<void>()> restart;       // the process's restart operation
  std::shared_ptr<account::Core> users;
  // What the account core tells of changed accounts; the login check asks it.
  std::shared_ptr<account::TokenGuard> token_guard;
  std::shared_ptr<manage::DeviceService> devices;
  std::shared_ptr<manage::pnet::Core> groups;
  std::shared_ptr<manage::TunnelService> tunnels;
  std::shared_ptr<manage::HostService> hosts;
  std::shared_ptr<manage::PortAllocator> ports;  // the tunnel port range
};

// The account core over the users tables with the initial accounts seeded, and the token
// guard it keeps up to date: every change that ends logins or disables or enables an
// account makes the guard forget what it kept of that account and ends the account's
// open sessions (after the guard has forgotten, so a session that starts meanwhile is
// refused or ended).
Result<std::pair<std::shared_ptr<account::Core>, std::shared_ptr<account::TokenGuard>>> BuildAccounts(
    const Services& s, std::shared_ptr<OpenSessions> sessions);

// A numeric path parameter; text that is not a whole decimal number counts as 0.
int64_t PathID(const Context& c, std::string_view key = "id");
// Whether the caller may manage device id; when not, answers the refusal (a device of
// another account answers as a missing one) and returns false.
asio::awaitable<bool> DeviceOwned(const Services& s, Context& c, int64_t id);

// Device, system and group routes.
void InstallDeviceRoutes(RouteSetup& setup, const std::shared_ptr<Services>& s);
// Captcha, login, user and app routes; installs the token guard's check behind
// setup.login_check.
void InstallUserRoutes(RouteSetup& setup, const std::shared_ptr<Services>& s);
// Tunnel, port and host routes.
void InstallTunnelRoutes(RouteSetup& setup, const std::shared_ptr<Services>& s);
// The audit log's listing (GET /v1/audit), levels 1 and 2 only.
void InstallAuditRoutes(RouteSetup& setup, const std::shared_ptr<Services>& s);

}  // namespace tuv::web::api
