#include "web/api/api.hpp"

#include "manage/device_service.hpp"
#include "web/middleware.hpp"
#include "web/response.hpp"

namespace tuv::web::api {

void Register(std::shared_ptr<Services> s) {
  AddRoutes(RouteStage::Services, [s](RouteSetup& setup) { InstallDeviceRoutes(setup, s); });
  AddRoutes(RouteStage::Users, [s](RouteSetup& setup) { InstallUserRoutes(setup, s); });
  AddRoutes(RouteStage::Remaining, [s](RouteSetup& setup) { InstallTunnelRoutes(setup, s); });
}

int64_t PathID(const Context& c, std::string_view key) { return c.ParamInt(key); }

asio::awaitable<bool> DeviceOwned(const Services& s, Context& c, int64_t id) {
  auto d = co_await s.devices->Owned(CallerOf(c), id);
  if (d) co_return true;
  Fail(c, d.error());
  co_return false;
}

}  // namespace tuv::web::api
