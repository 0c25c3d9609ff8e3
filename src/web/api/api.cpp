#include "web/api/api.hpp"

#include "manage/device_service.hpp"
#include "web/middleware.hpp"
#include "web/response.hpp"

namespace tuv::web::api {

int64_t PathID(const Context& c, std::string_view key) { return c.ParamInt(key); }

asio::awaitable<bool> DeviceOwned(const Services& s, Context& c, int64_t id) {
  auto d = co_await s.devices->Owned(CallerOf(c), id);
  if (d) co_return true;
  Fail(c, d.error());
  co_return false;
}

}  // namespace tuv::web::api
