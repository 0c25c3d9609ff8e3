#pragma once
// Host mappings of a device: a domain name and path prefix that the HTTP host proxy
// forwards to an address in the device's network. Created, changed and removed in the
// engine registry; listed from the hosts table, where only the host a device announces
// for its own web service is never shown. Names are checked and kept in lower case
// (manage/host_name.hpp): none under the device host suffix, which the devices own.
// Every write waits for the sync engine (synchronize).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/registry.hpp"
#include "manage/sync.hpp"
#include "store/pager.hpp"
#include "store/store.hpp"
#include "domain/reason.hpp"

namespace tuv::manage {

inline constexpr std::string_view kNoSuchHost = "域名不存在";

struct HostAddReq {
  std::string Host;
  std::string Target;
  std::string Remark;
  std::string Location;  // URL path prefix; empty means "/" on creation
};

struct HostPage {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();  // host projections
  int64_t total = 0;
};

// True when a host other than `id` already serves `name` at `location`, whatever its
// scheme. Blocking only on the registry's read lock.
bool HostNameTaken(const engine::DbUtils& reg, int64_t id, std::string_view name, std::string_view location);

class HostService {
 public:
  // sync may be null (no table to refresh).
  HostService(store::DB db, std::shared_ptr<Engine> sync, engine::DbUtils& registry);

  // Add and Update refuse a name that fails its check with "ErrBadRequest" and the
  // fault's text.
  asio::awaitable<Result<domain::Empty>> Add(int64_t device, HostAddReq req);
  asio::awaitable<Result<HostPage>> List(int64_t device, store::PagerFilter pager);
  // Changes the device's host mapping; a new host name must not be served at the
  // location by another host already. A mapping of another device answers as a missing
  // one does (kNoSuchHost).
  asio::awaitable<Result<domain::Empty>> Update(int64_t device, int64_t id, HostAddReq req);
  // Removes the device's host mapping; a missing one or one of another device is refused.
  asio::awaitable<Result<domain::Empty>> Delete(int64_t device, int64_t id);

 private:
  asio::awaitable<void> settle();

  store::DB db_;
  std::shared_ptr<Engine> sync_;
  engine::DbUtils& registry_;
};

}  // namespace tuv::manage
