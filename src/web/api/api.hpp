#pragma once
// The JSON API under /v1: what its handlers share, and one installer per route group.
// The server calls them from the installer it gives SetupRouter: the device routes
// first (they build the device and group services the others use), then the user
// routes (they build the account core and install the login check), then the rest.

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
class PortAllocator;
namespace pnet {
class Core;
}
}
namespace tuv::account {
class Core;
}

namespace tuv::web::api {

// What the handlers are built on; lives as long as the router.
struct Services {
  store::DB db;
  std::shared_ptr<manage::Engine> sync;  // the database mirror of the engine
  engine::DbUtils* registry = nullptr;   // the engine's registry (required)
  engine::TaskManager* tasks = nullptr;  // the engine's task manager (required)
  Config cfg;                            // the configuration the process started with
  std::function<Result<void>()> restart;       // the process's restart operation
  std::shared_ptr<account::Core> users;  // built by the Users stage
  std::shared_ptr<manage::DeviceService> devices;  // built by the Services stage
  std::shared_ptr<manage::pnet::Core> groups;      // built by the Services stage
  std::shared_ptr<manage::PortAllocator> ports;    // the tunnel port range (required)
};

// A numeric path parameter; text that is not a whole decimal number counts as 0.
int64_t PathID(const Context& c, std::string_view key = "id");
// Whether the caller may manage device id; when not, answers the refusal (a device of
// another account answers as a missing one) and returns false.
asio::awaitable<bool> DeviceOwned(const Services& s, Context& c, int64_t id);

// Device, system and group routes; builds s->devices and s->groups.
void InstallDeviceRoutes(RouteSetup& setup, const std::shared_ptr<Services>& s);
// User tables, the account core, the initial accounts, user and app routes; builds
// s->users and installs setup.login_check.
void InstallUserRoutes(RouteSetup& setup, const std::shared_ptr<Services>& s);
// Tunnel, port and host routes (after the device routes).
void InstallTunnelRoutes(RouteSetup& setup, const std::shared_ptr<Services>& s);

}  // namespace tuv::web::api
