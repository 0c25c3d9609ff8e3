#pragma once
// The tunnel engine's start-up and task manager.
//
// Start loads the registry from the engine folder, opens the shared port (bridge, HTTP
// and TLS classes), creates the bridge and starts every enabled tunnel. A running task
// is an entry of RunList: the task id and the server that serves it (none for secret
// and P2P tasks). The management side starts, stops and deletes tasks through here;
// the bridge reports ended sessions and secret visitors to the task loop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/config.hpp"
#include "base/conn_limit.hpp"
#include "base/map.hpp"
#include "base/result.hpp"
#include "engine/bridge.hpp"
#include "engine/registry.hpp"
#include "proxy/port_mux.hpp"
#include "proxy/p2p_server.hpp"
#include "proxy/port_server.hpp"

namespace tuv::engine {

inline constexpr std::string_view kErrPortOpen = "the port open error";
inline constexpr std::string_view kErrModeNotCorrect = "the mode is not correct";
inline constexpr std::string_view kErrTaskNotRunning = "task is not running";

// Builds the server of a mode that lives outside this library (the host proxy, SOCKS5).
using ModeFactory =
    std::function<proxy::ServicePtr(asio::any_io_executor, std::shared_ptr<proxy::NetBridge>, TunnelPtr)>;

class TaskManager {
 public:
  struct Options {
    std::chrono::steady_clock::duration client_refresh = std::chrono::seconds(60);
    // How often the clients file is written while changes are due (see
    // DbUtils::StoreClientsSoon).
    std::chrono::steady_clock::duration client_store = std::chrono::seconds(1);
    std::chrono::steady_clock::duration sweep_interval = std::chrono::seconds(5);
    std::string device_host_suffix;
    // Limits of the shared port (zero: none): the time a new connection has to show its
    // class, and the connections one source address may hold.
    std::chrono::steady_clock::duration classify_timeout{0};
    int64_t conns_per_address = 0;
    // Called once the bridge and the start task run (or the start failed after the
    // registry was loaded), so management calls made from then on see a whole engine.
    std::function<void()> on_ready;
    // Where a device's bridge connection goes (BridgeOptions::place_connection).
    std::function<std::optional<asio::any_io_executor>()> place_connection;
    // The count of connections the process's ports share (none: no shared limit).
    std::shared_ptr<ConnBudget> budget;
    // The copy workers of every relay (BridgeOptions::copy_pools).
    std::shared_ptr<proxy::CopyPools> copy_pools;
    // The what-is-my-IP service a SOCKS5 task asks for the server's external address.
    std::string what_is_my_ip_url;
    // Where the bridge, its proxies and the shared port's gate count.
    BridgeCounters bridge_counted;
    proxy::ProxyCounters proxy_counted;
    ConnGate::RefusalCounters port_refused;
  };

  // registry: the engine's clients, tunnels and hosts with their record files; it
  // outlives the task manager.
  explicit TaskManager(DbUtils& registry) : db_(registry) {}
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  DbUtils& registry() const { return db_; }

  // Engine start: prepares the engine folder (the folder of cache_conf), loads the
  // registry, opens the shared port and starts the engine's tasks on ex.
  Result<void> Start(asio::any_io_executor ex, const std::string& cache_conf, const VardeConfig& cfg, Options opts);
  Result<void> Start(asio::any_io_executor ex, const std::string& cache_conf, const VardeConfig& cfg) {
    return Start(std::move(ex), cache_conf, cfg, Options{});
  }
  // Closes every running server, the bridge and the shared port, writes the clients file
  // when changes are due, and empties the registry. The engine normally ends with the
  // process; tests and a clean exit use this.
  void Shutdown();

  Result<void> AddTask(const TunnelPtr& t);
  Result<void> StartTask(int64_t id);
  Result<void> StopServer(int64_t id);
  Result<void> DelTask(int64_t id);
  void DelTunnelAndHostByClientId(int64_t client_id, bool only_unstored);
  Page<TunnelPtr> GetTunnel(int64_t start, int64_t length, std::string_view mode, int64_t client_id,
                            std::string_view search);
  Page<ClientPtr> GetClientList(int64_t start, int64_t length, std::string_view search, std::string_view sort,
                                std::string_view order, int64_t client_id);
  bool TestServerPort(int64_t port, std::string_view mode) const;
  // Refreshes every client's connection state, version and traffic counters.
  void RefreshClients();

  void RegisterMode(std::string mode, ModeFactory f);
  // The server for a task's mode, or null.
  proxy::ServicePtr NewMode(const TunnelPtr& t);

  std::shared_ptr<Bridge> bridge() const;
  std::shared_ptr<proxy::PortMux> port_mux() const;
  bool IsRunning(int64_t id) const { return RunList.Load(id).second; }

  // Task id -> running server (null for tasks without a server of their own).
  Map<int64_t, proxy::ServicePtr> RunList;

 private:
  asio::awaitable<void> run();
  asio::awaitable<void> StartNewServer();
  asio::awaitable<void> CloseClientLoop(std::shared_ptr<Bridge> b);
  asio::awaitable<void> SecretLoop(std::shared_ptr<Bridge> b);
  // The task loop's answer to an ended session: the client's announced tunnels and hosts
  // go, and the client too when it was never stored. Blocking (record files).
  void OnClientClosed(int64_t id);
  asio::awaitable<void> RefreshLoop(uint64_t gen);
  asio::awaitable<void> StoreLoop(uint64_t gen, uint64_t minutes);
  asio::awaitable<void> ClientStoreLoop(uint64_t gen);
  asio::awaitable<void> RunServer(int64_t id, int64_t client_id, proxy::ServicePtr s);
  asio::awaitable<void> ServeSecret(transport::Secret s, TunnelPtr t, std::shared_ptr<Bridge> b);
  void StartTasks();
  void StartP2PServers();
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

  DbUtils& db_;
  asio::any_io_executor ex_;
  VardeConfig cfg_;
  Options opts_;
  std::vector<int> allow_ports_;
  transport::TlsServerConfigPtr link_tls_;  // the engine's identity, made by the first run()
  mutable std::mutex mu_;  // guards the pointers below and modes_
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<proxy::PortMux> mux_;
  std::vector<std::shared_ptr<proxy::P2PServer>> p2p_;  // the rendezvous servers, when P2PPort > 0
  std::map<std::string, ModeFactory> modes_;
  std::once_flag store_started_;
  std::mutex closed_client_mu_;  // the task loop handles one event at a time
  // Each Start begins a generation; background loops of an earlier one end on waking.
  std::atomic<uint64_t> gen_{0};
};

}  // namespace tuv::engine
