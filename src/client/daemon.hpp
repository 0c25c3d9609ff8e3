#pragma once
// The device daemon's link to the server: it dials the bridge, keeps the signal ("main")
// and tunnel ("chan") connections, and the file-mode connection ("file") when folders are
// configured; announces its local web service with the device's facts on a configuration
// connection; sends health reports on the signal connection; and serves every stream the
// server opens. A lost session is re-established with capped exponential back-off and
// jitter. Many daemons can share one single-threaded context (own_thread), as the fleet
// simulator's devices do.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "base/result.hpp"
#include "client/facts.hpp"
#include "transport/conn.hpp"

namespace tuv::transport::mux {
class Mux;
}

namespace tuv::client {

namespace asio = boost::asio;

class Activity;
class FileServer;
class HealthMonitor;
class P2PProvider;

struct DaemonOptions {
  TVDConfig cfg;
  std::string version;      // this daemon's version, sent in the handshake and announced
  std::string vidmora_api;  // the recorder's address, announced as vidmora_api
  std::chrono::milliseconds min_backoff{1000};
  std::chrono::milliseconds max_backoff{60000};  // the waits between attempts: client/backoff.hpp
  uint64_t backoff_seed = 0;                     // 0: the waits' spread comes from the system's random source
  std::chrono::seconds eip_timeout{5};      // the what-is-my-IP question
  std::chrono::seconds file_retry{5};       // a lost file-mode connection is dialled again
  bool own_thread = false;  // the daemon's context runs on one thread: multiplexers need no strand
};

// The 32 bytes that identify a device at the handshake: its key when that is 32
// characters long, else the MD5 hex of the key.
std::string HandshakeKey(const std::string& vkey);

// The host announcement of the device's own web service, as the bridge reads it, with
// the facts as its remark.
std::string DeviceHostRecord(const DaemonOptions& o, const DeviceFacts& facts);

// Opens a connection to the bridge and runs the handshake up to the work type.
// Fails with "vkey" when the server refused the key.
asio::awaitable<Result<std::shared_ptr<transport::Conn>>> Dial(const DaemonOptions& o, std::string_view work);

// The daemon's half of the handshake on an open connection: the lead bytes, the protocol
// and its own version, the server's version digest, the key (32 bytes), the server's
// verdict, the work type. Fails with "vkey" when the server refused the key.
asio::awaitable<Result<void>> Handshake(transport::Conn& c, std::string_view key, std::string_view version,
                                        std::string_view work);

// One notice of the signal connection: a P2P visitor ("udpc", then the rendezvous
// address and the visitor's key as length-prefixed content). Any other flag is no notice.
struct VisitorNotice {
  std::string addr;
  std::string key;
};
asio::awaitable<Result<std::optional<VisitorNotice>>> ReadSignalNotice(transport::Conn& c);

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  explicit Daemon(DaemonOptions o);
  ~Daemon();

  // Runs sessions until Stop().
  asio::awaitable<void> Run();
  void Stop();

  // Sessions established so far (for tests and status).
  int sessions() const { return sessions_.load(); }
  // Whether a session with the server is up now.
  bool connected() const { return connected_.load(); }
  // The targets served and the latest failures, for the status page.
  const Activity& activity() const { return *activity_; }

 private:
  asio::awaitable<Result<void>> Session();
  asio::awaitable<Result<void>> Announce(std::string local_address);
  asio::awaitable<void> AnnounceTask(std::string local_address);
  asio::awaitable<void> FileLoop(int session);
  void EndSession();

  DaemonOptions o_;
  std::shared_ptr<Activity> activity_;
  std::shared_ptr<P2PProvider> p2p_;
  std::shared_ptr<const FileServer> files_;  // null without folders
  std::atomic<bool> stopped_{false};
  std::atomic<int> sessions_{0};
  std::atomic<bool> connected_{false};
  std::atomic<int> active_{0};  // the number of the session under way, 0 between sessions
  std::mutex mu_;
  std::vector<transport::StreamPtr> live_;  // connections of the current session
  std::shared_ptr<transport::mux::Mux> file_mux_;
  std::shared_ptr<HealthMonitor> health_;
};

}  // namespace tuv::client
