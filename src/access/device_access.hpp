#pragma once
// Device access from the console: a device's own web page (Proxy), its video recorder's
// API (ProxyNVR) and a simple command line over a websocket (commandHandle), all through
// the server's own host proxy on 127.0.0.1 and the shared port, addressed by the device's
// host name (its verify key and the device host suffix). Nothing dials the device
// directly: every byte goes over the device's outbound bridge connection. The SSH and
// telnet terminals (terminal.hpp) share this configuration.
//
//   any   /v1/tvd/:id/*path        Proxy (behind the authentication middleware; the
//                                  caller must manage the device)
//   any   /v1/nvr/:id/*path        ProxyNVR
//   GET   /v1/ws/tvd/:id/command   commandHandle (the login token comes in band)

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "access/host_keys.hpp"
#include "domain/caller.hpp"
#include "domain/reason.hpp"
#include "store/records.hpp"
#include "web/setup.hpp"

namespace tuv::access {

namespace asio = boost::asio;

// A TCP mapping from a port of the server to a loopback port of a device.
struct PortMapping {
  int64_t temporary = -1;  // the tunnel made for the caller, to delete when done; -1: an existing one
  int64_t port = 0;        // the server's port
};

struct DeviceAccess {
  // The device row by id; its failure is answered as it is.
  std::function<asio::awaitable<Result<store::Device>>(int64_t id)> device;
  int shared_port = 0;         // the bridge port, where the host proxy listens too
  std::string host_suffix;     // the device host suffix
  std::chrono::milliseconds command_timeout{2000};

  // ---- the remote terminals (terminal.hpp) ----
  // A mapping to 127.0.0.1:<port> on the device: an existing TCP tunnel, or a temporary
  // one labelled with label. Fails with "端口错误" for a port that is no number above 0.
  std::function<asio::awaitable<Result<PortMapping>>(int64_t device, std::string port, std::string label)>
      find_port;
  std::function<asio::awaitable<Result<void>>(int64_t device, int64_t tunnel)> delete_tunnel;
  // The SSH credentials saved for a device, the password in plain, as the caller may
  // use them (only the account that saved them, or levels 1 and 2: empty otherwise), and
  // their saving on the caller's behalf.
  std::function<asio::awaitable<Result<store::SSHInfo>>(const domain::Caller&, int64_t device)> ssh_credentials;
  std::function<asio::awaitable<Result<void>>(const domain::Caller&, int64_t device, store::SSHInfo)>
      save_ssh_credentials;
  std::shared_ptr<HostKeys> host_keys;  // null: host keys are neither recorded nor checked
  std::string telnet_password;          // sent after "root" when a telnet terminal starts
  std::string terminal_host = "127.0.0.1";  // where the server's mapped ports are reached
  std::chrono::seconds ssh_timeout{180};
  std::chrono::seconds telnet_timeout{5};
};

// The device's host name: its verify key, a dot and the suffix.
std::string DeviceHost(const std::string& verify_key, const std::string& suffix);

// Runs one command line on the device in the folder `path`: the new folder and the
// output, or "命令执行超时" (the device took the command and did not answer in time),
// "网络超时" (the device could not be reached), the device's own message, or "未知错误".
struct CommandResult {
  std::string path;
  std::string result;
};
asio::awaitable<Result<CommandResult>> PostTVDCommand(const DeviceAccess& a, const store::Device& d,
                                                      std::string command, std::string path);

// Adds the three routes to v1.
void InstallDeviceAccess(web::RouteSetup& setup, std::shared_ptr<const DeviceAccess> a);

}  // namespace tuv::access
