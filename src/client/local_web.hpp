#pragma once
// The daemon's local web service (HTTP/1.1) on Web.Port, bound to 127.0.0.1 unless
// Web.Bind says otherwise; the server reaches it through the device's own host mapping.
//
//   GET /, /status      the daemon's own page and its state as JSON; HTTP basic
//                       authentication with Web.Username/Web.Password, or a device token
//                       for proxied requests
//   POST /command       {path, command} -> {path, result}; device token for commands
//   POST /upgrade       multipart field "file": the new executable; device token for upgrades
//   any /vidmora/...    passed to the recorder at VidmoraAPI, without "Authorization"
//
// A device token goes in "Authorization", bare or after "tuvarid " or "Bearer ", and is
// checked with the device's verify key and id, and for the purpose of its endpoint
// (device_token.hpp). A request that fails
// the check is answered 401 {msg} from its head: its body is never read and nothing
// runs. Every failure answers a JSON {msg} with a status other than 200.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/result.hpp"
#include "client/command.hpp"
#include "client/upgrade.hpp"

namespace tuv::client {

struct LocalWebOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port (tests)
  std::string username, password;  // basic authentication is off while either is empty
  int64_t device_id = 0;
  std::string key;      // the device's verify key
  std::string vidmora;  // host:port of the recorder; empty: none
  std::filesystem::path executable;  // the daemon's own file, replaced by /upgrade
  std::vector<std::string> argv;     // the arguments it is re-executed with
  RestartMode restart = RestartMode::Reexec;
  // The daemon's state for the page (id, version, server, connected, tunnels, errors, ...).
  std::function<nlohmann::json()> status;
  // Whether the daemon holds a session with the server (accepts an upgrade on trial).
  std::function<bool()> connected;

  size_t head_limit = 16 * 1024;
  size_t command_body_limit = 64 * 1024;
  uint64_t upload_limit = 64ull << 20;
  std::chrono::seconds head_timeout{10};
  std::chrono::seconds body_idle{30};
  int max_connections = 64;
  int basic_failures_per_minute = 10;
  CommandLimits command;
};

// Bind, port, credentials, id, key and recorder address from tvd.toml.
LocalWebOptions LocalWebOptionsFrom(const TVDConfig& cfg);

class LocalWeb {
 public:
  // Listens and serves on ex until Stop(). When the process runs on trial after an
  // upgrade, also accepts the new executable once it proves itself (upgrade.hpp).
  static Result<std::shared_ptr<LocalWeb>> Start(boost::asio::any_io_executor ex, LocalWebOptions o);
  ~LocalWeb();

  uint16_t port() const { return port_; }
  void Stop();

  struct Impl;

 private:
  LocalWeb() = default;
  std::shared_ptr<Impl> impl_;  // shared with its coroutines
  uint16_t port_ = 0;
};

}  // namespace tuv::client
