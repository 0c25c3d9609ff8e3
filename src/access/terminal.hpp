#pragma once
// The browser's terminals on a device, over websockets:
//
//   GET /v1/ws/tvd/:id/ssh      an SSH shell (SshTerminal), after login prompts unless
//                               the device's saved credentials are complete
//   GET /v1/ws/tvd/:id/telnet   a telnet session with automatic login as root
//
// Nothing happens before the browser sends a valid login token in band
// ("tuvaristoken <token>"). The device's SSH or telnet port is reached through a TCP
// tunnel of the device (an existing one, or a temporary one deleted when the terminal
// ends), so the session runs through the port proxy, the bridge and the device's daemon.
// Each terminal's work (the websocket reader, the output pump, the connect step, the
// telnet reader) runs on the request's strand; an SSH session's libssh calls run on a
// thread of its own.

#include <memory>
#include <optional>
#include <string>

#include "access/device_access.hpp"

namespace tuv::web {
class LoginCheck;
class WebSocket;
}

namespace tuv::access {

// The request upgraded to a websocket from any origin, and the device of the path's id.
// Nothing when the upgrade was refused (the API's bad-request answer carries the reason)
// or the device is unknown (the websocket is closed).
struct OpenedTerminal {
  std::shared_ptr<web::WebSocket> ws;
  store::Device device;
};
asio::awaitable<std::optional<OpenedTerminal>> OpenTerminal(const DeviceAccess& a, web::Context& c);

// A "tuvaristoken <token>" control message for a terminal of device: the account it
// names, or "身份验证失败，请重新进入" / "身份已过期，请重新进入". A token whose holder
// was disabled or deleted is refused as the API's middleware would, and so is one whose
// account may not manage the device.
asio::awaitable<Result<domain::Caller>> CheckTerminalToken(std::string control, std::string secret,
                                                          std::shared_ptr<web::LoginCheck> check,
                                                          const store::Device& device);

// Adds the SSH and telnet routes to setup.v1.
void InstallTerminals(web::RouteSetup& setup, std::shared_ptr<const DeviceAccess> a);

}  // namespace tuv::access
