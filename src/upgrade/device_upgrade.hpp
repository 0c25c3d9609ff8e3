#pragma once
// Pushing the daemon this server carries to one connected device:
//
//   POST /v1/devices/:id/upgrade   (login; the caller must manage the device) "更新成功"
//
// The executable for the device's platform goes as the one file of a multipart form
// (field "file", file name "new_tvd") to the daemon's own POST /upgrade, through the
// server's host proxy on the bridge port (Host = the device's host name), with a device
// token for upgrades. The form is written piece by piece from the carried bytes, which the
// server holds as read-only data: no copy of the file is made.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "domain/caller.hpp"
#include "domain/reason.hpp"
#include "store/records.hpp"
#include "web/setup.hpp"

namespace tuv::upgrade {

namespace asio = boost::asio;

// The daemon builds the server carries; an empty one was not part of this build.
struct CarriedDaemons {
  std::string_view linux_amd64;
  std::string_view linux_arm64;
  std::string_view windows_amd64;
};

struct DeviceUpgrade {
  // The device row by id; its failure is answered as it is ("ErrStore").
  std::function<asio::awaitable<Result<store::Device>>(int64_t id)> device;
  std::string version;      // the server's own version: a device at it or above is current
  int bridge_port = 0;      // where the host proxy listens
  std::string host_suffix;  // the device host suffix
  CarriedDaemons daemons;
  std::chrono::seconds token_lifetime{std::chrono::minutes(30)};
  std::chrono::seconds timeout{std::chrono::hours(24)};  // the whole exchange with the device
};

// The carried executable for the device's system and arch: "windows" the Windows one,
// a Linux ARM device the ARM one, arch "mipsle" refused ("不支持升级的架构"), anything else
// the Linux x86-64 one. A build that does not carry it fails with that text.
Result<std::string_view> CarriedFor(const CarriedDaemons& daemons, const store::Device& d);

// One file part of a multipart/form-data body, framed around content sent separately.
struct MultipartFile {
  std::string boundary;  // random, 32 hex digits
  std::string head;      // the opening boundary and the part's headers
  std::string tail;      // the part's end and the closing boundary
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};
MultipartFile NewMultipartFile(std::string_view field, std::string_view filename);

// The whole upgrade of device id on the caller's behalf; an error carries its reason.
asio::awaitable<Result<void>> UpgradeDevice(const DeviceUpgrade& u, domain::Caller caller, int64_t id);

// Adds the route to v1.
void InstallDeviceUpgrade(web::RouteSetup& setup, std::shared_ptr<const DeviceUpgrade> u);

}  // namespace tuv::upgrade
