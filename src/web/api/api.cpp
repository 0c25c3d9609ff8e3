/*
 * Assigns the three route installers to router stages; each lambda shares the one Services object,
 * so what an installer builds there is seen by the others.
 */
#include "web/api/api.hpp"

namespace tuv::web::api {

void Register(std::shared_ptr<Services> s) {
  AddRoutes(RouteStage::Services, [s](RouteSetup& setup) { InstallDeviceRoutes(setup, s); });
  AddRoutes(RouteStage::Users, [s](RouteSetup& setup) { InstallUserRoutes(setup, s); });
  AddRoutes(RouteStage::Remaining, [s](RouteSetup& setup) { InstallTunnelRoutes(setup, s); });
}

int64_t PathID(const Context& c, std::string_view key) { return c.ParamInt(key); }

}  // namespace tuv::web::api
