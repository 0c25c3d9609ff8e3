#pragma once
// The bridge: the server end of the device daemons' connections.
//
// Every connection on the bridge port runs the handshake, then names its work type:
// "main" becomes a client's signal connection (health reports arrive on it), "chan" and
// "file" carry the client's stream multiplexers, "conf" announces host mappings, "rgst"
// registers the user's IP, "sert" hands a secret-mode visitor to the task manager and
// "p2pm" introduces a P2P visitor. One session per client id holds these pieces; the
// proxies open their streams through it (SendLinkInfo).
//
// A sweeper removes sessions that never got both a signal and a tunnel multiplexer, or
// whose multiplexer closed; every ended session is announced on CloseClient, which the
// task manager reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/map.hpp"
#include "base/result.hpp"
#include "engine/records.hpp"
#include "engine/registry.hpp"
#include "proxy/net_bridge.hpp"
#include "proxy/relay.hpp"
#include "transport/conn.hpp"
#include "transport/listener.hpp"
#include "transport/mux.hpp"

namespace tuv::engine {

namespace asio = boost::asio;
using transport::StreamPtr;
using MuxPtr = std::shared_ptr<transport::mux::Mux>;
using ConnPtr = std::shared_ptr<transport::Conn>;

inline constexpr std::string_view kErrClientConnect = "the client connect error";

// One connected client. The connection fields change under the bridge's client_mutex_.
struct Session {
  MuxPtr tunnel;    // multiplexer over the "chan" connection
  ConnPtr signal;   // the "main" connection
  MuxPtr file;      // multiplexer over the "file" connection
  std::string Version;
  int retry_time = 0;
};
using SessionPtr = std::shared_ptr<Session>;

using ClientIdChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int64_t)>;
using SecretChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, transport::Secret)>;

// What the bridge counts (each may be null): connections refused before they became a
// session's, by reason, and the window stalls of its multiplexers.
struct BridgeCounters {
  metrics::Counter* bad_handshake = nullptr;      // cut short, timed out or another protocol
  metrics::Counter* disabled_client = nullptr;    // the key of a disabled client
  metrics::Counter* no_key = nullptr;             // a work type that needs a valid key, without one
  metrics::Counter* unknown_work_type = nullptr;
  metrics::Counter* window_stalls = nullptr;
};

struct BridgeOptions {
  int64_t tunnel_port = 0;         // for log lines
  std::string tunnel_type = "tcp";  // "kcp" or anything else for TCP
  bool ip_verify = false;
  int disconnect_time = 60;        // ping-check threshold of new multiplexers
  std::string device_host_suffix;   // e.g. "dev.example.net" (without the leading point)
  std::string p2p_addr;            // "P2PIP:P2PPort", told to P2P visitors
  // Whether a tunnel id is in the task manager's running list ("stus" answers).
  std::function<bool(int64_t)> is_running;
  std::chrono::steady_clock::duration sweep_interval = std::chrono::seconds(5);
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(5);
  // The longest pause between two flags of a configuration connection.
  std::chrono::steady_clock::duration config_idle_timeout = std::chrono::seconds(30);
  // Where a device's bridge connection, its streams and their relays go (the runtime's
  // contexts in turn); none: they stay on the executor the connection came on.
  std::function<std::optional<asio::any_io_executor>()> place_connection;
  // The copy workers of the relays through the bridge; none: pools of its own.
  std::shared_ptr<proxy::CopyPools> copy_pools;
  // The engine's identity, shown at the server's end of encrypted links.
  transport::TlsServerConfigPtr link_tls;
  BridgeCounters counted;
  // Where the proxies behind the bridge count.
  proxy::ProxyCounters proxy_counters;
};

class Bridge : public proxy::NetBridge, public std::enable_shared_from_this<Bridge> {
 public:
  // registry: the clients, tunnels and hosts the bridge checks and changes; it outlives
  // the bridge.
  Bridge(asio::any_io_executor ex, DbUtils& registry, BridgeOptions o);
  ~Bridge() override;

  // Starts the sweeper and serves the listener until it closes (or Close).
  asio::awaitable<Result<void>> StartTunnel(std::shared_ptr<transport::Listener> listener);
  // Stops the sweeper and closes the listener; sessions stay as they are.
  void Close();
  // Ends every device session (the server's stop, after Close).
  void CloseSessions();

  asio::awaitable<Result<StreamPtr>> SendLinkInfo(int64_t client_id, transport::Link& link, TunnelPtr t) override;
  std::optional<asio::any_io_executor> HomeExecutor(int64_t client_id) override;
  proxy::CopyPools& copy_pools() override { return *o_.copy_pools; }
  transport::TlsServerConfigPtr link_tls() const override { return o_.link_tls; }
  const proxy::ProxyCounters& counters() const override { return o_.proxy_counters; }

  // Ends the session of a client: closes its signal, forgets the session and, unless the
  // client record is missing or hidden, sends the id on CloseClient (waiting for the
  // task manager to take it).
  asio::awaitable<void> DelClient(int64_t id);

  // The session of a client, if connected.
  SessionPtr GetSession(int64_t id) const;
  // A copy of the session's version, "" when there is none.
  std::string SessionVersion(int64_t id) const;
  // A copy of the session's fields taken under the lock; nullopt when not connected.
  std::optional<Session> SessionCopy(int64_t id) const;

  ClientIdChannel& CloseClient() { return close_client_; }
  SecretChannel& SecretChan() { return secret_chan_; }

  // The handshake and work type of one bridge connection.
  asio::awaitable<void> ServeConnection(StreamPtr s);

  Map<int64_t, SessionPtr> Client;
  // IP text -> registration expiry.
  Map<std::string, std::chrono::system_clock::time_point> Register;
  const BridgeOptions& options() const { return o_; }

 private:
  asio::awaitable<void> ServeWorkType(ConnPtr c, std::string flag, int64_t id, std::string version);
  SessionPtr session_for(int64_t id, const std::string& version);
  MuxPtr new_mux(const ConnPtr& c);
  asio::awaitable<void> ServeConfigConnection(ConnPtr c, ClientPtr client);
  // Places a host the client announced: only the client's own device host name is
  // taken, with the server-side settings cleared; true when it is stored or the client
  // already has it. Blocking (record files).
  bool place_host(const HostPtr& h, const ClientPtr& client);
  asio::awaitable<void> GetHealthFromClient(int64_t id, ConnPtr c);
  asio::awaitable<void> ping();
  asio::awaitable<void> p2p(ConnPtr c);
  void apply_health(int64_t id, const transport::HealthInfo& h);

  asio::any_io_executor ex_;
  DbUtils& registry_;
  BridgeOptions o_;
  mutable std::mutex client_mutex_;
  ClientIdChannel close_client_;
  SecretChannel secret_chan_;
  std::mutex listener_mu_;
  std::shared_ptr<transport::Listener> listener_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<asio::steady_timer> sweep_timer_;
};

using BridgePtr = std::shared_ptr<Bridge>;

}  // namespace tuv::engine
