#pragma once
// Device access from the console: a device's own web page (Proxy), its video recorder's
// API (ProxyNVR) and a simple command line over a websocket (commandHandle), all through
// the server's own host proxy on 127.0.0.1 and the shared port, addressed by the device's
// host name (its verify key and the device host suffix). Nothing dials the device
// directly: every byte goes over the device's outbound bridge connection.
//
//   any   /v1/tvd/:id/*path        Proxy (behind the authentication middleware)
//   any   /v1/nvr/:id/*path        ProxyNVR
//   GET   /v1/ws/tvd/:id/command   commandHandle (the login token comes in band)

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "domain/reason.hpp"
#include "store/records.hpp"
#include "web/setup.hpp"

namespace tuv::access {

namespace asio = boost::asio;

struct DeviceAccess {
  // The device row by id; its failure is answered as it is.
  std::function<asio::awaitable<domain::Answer<store::Device>>(int64_t id)> device;
  int shared_port = 0;         // the bridge port, where the host proxy listens too
  std::string host_suffix;     // the device host suffix
  std::chrono::milliseconds command_timeout{2000};
};

// The device's host name: its verify key, a dot and the suffix.
std::string DeviceHost(const std::string& verify_key, const std::string& suffix);

// Runs one command line on the device in the folder `path`: the new folder and the
// output, or "网络超时" (no answer in time), the device's own message, or "未知错误".
struct CommandResult {
  std::string path;
  std::string result;
};
asio::awaitable<Result<CommandResult>> PostTVDCommand(const DeviceAccess& a, const store::Device& d,
                                                      std::string command, std::string path);

// Adds the three routes to v1.
void InstallDeviceAccess(web::RouteSetup& setup, std::shared_ptr<const DeviceAccess> a);

}  // namespace tuv::access
