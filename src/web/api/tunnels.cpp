#include "web/api/api.hpp"

namespace tuv::web::api {

void InstallTunnelRoutes(RouteSetup&, const std::shared_ptr<Services>&) {}

}  // namespace tuv::web::api
