#pragma once
// The device daemon's link to the server: it dials the bridge, keeps the signal ("main")
// and tunnel ("chan") connections, announces its local web service on a configuration
// connection, and serves every stream the server opens by connecting to the stream's
// target inside the device's network. A lost session is re-established with capped
// exponential back-off.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "base/config.hpp"
#include "base/result.hpp"
#include "transport/conn.hpp"

namespace tuv::client {

namespace asio = boost::asio;

struct DaemonOptions {
  TVDConfig cfg;
  std::string device_host_suffix;
  std::string version;  // this daemon's version, sent in the handshake
  std::chrono::milliseconds min_backoff{1000};
  std::chrono::milliseconds max_backoff{60000};
};

// The 32 bytes that identify a device at the handshake: its key when that is 32
// characters long, else the MD5 hex of the key.
std::string HandshakeKey(const std::string& vkey);

// The host announcement of the device's own web service, as the bridge reads it.
std::string DeviceHostRecord(const DaemonOptions& o, std::chrono::system_clock::time_point login);

// Opens a connection to the bridge and runs the handshake up to the work type.
// Fails with "vkey" when the server refused the key.
asio::awaitable<Result<std::shared_ptr<transport::Conn>>> Dial(const DaemonOptions& o, std::string_view work);

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  explicit Daemon(DaemonOptions o) : o_(std::move(o)) {}

  // Runs sessions until Stop().
  asio::awaitable<void> Run();
  void Stop();

  // Sessions established so far (for tests and status).
  int sessions() const { return sessions_.load(); }
  // Whether a session with the server is up now.
  bool connected() const { return connected_.load(); }

 private:
  asio::awaitable<Status> Session();
  static asio::awaitable<void> ServeStream(transport::StreamPtr s);
  asio::awaitable<Status> Announce();

  DaemonOptions o_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> sessions_{0};
  std::atomic<bool> connected_{false};
  std::mutex mu_;
  std::vector<transport::StreamPtr> live_;  // connections of the current session
};

}  // namespace tuv::client
