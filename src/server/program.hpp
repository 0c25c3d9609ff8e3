#pragma once
// The composition root of tuvaris: one Program builds, top-down, every long-lived object
// of the server — the runtime, the engine's registry and task manager, the management
// database, the tunnel port range, the sync engine, the services and the router with the
// web server — and hands each what it uses. Its Start and Stop are the service's
// callbacks.

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/conn_limit.hpp"
#include "base/metrics.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "cli/service.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/registry.hpp"
#include "engine/tasks.hpp"

namespace tuv::web {
class AuditLog;
class Server;
class Router;
}  // namespace tuv::web
namespace tuv::manage {
class Engine;
class DeviceLog;
class NetHistory;
class PortAllocator;
}  // namespace tuv::manage

namespace tuv::proxy {
class CopyPools;
}

namespace tuv::store {
class Database;
}

namespace tuv::server {

// Everything the process keeps lies in "configs" beside the executable.
struct Paths {
  std::string root;         // folder of the executable
  std::string executable;
  std::string config_file;  // configs/tvs.toml
  std::string db_file;      // configs/data.db
  std::string log_dir;      // configs/logs
  std::string engine_dir;   // configs/.conf.d
  std::string cache_conf;   // configs/.conf.d/cache.conf

  static Paths Beside(const std::string& executable);
};

// What the web API may ask of the process.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<void> Restart() = 0;
};

class Program : public Service {
 public:
  Program(Paths paths, Config cfg);
  ~Program() override;

  // Service callbacks.
  Result<void> Start();
  Result<void> Stop();
  Result<void> Restart() override;

  void SetService(std::optional<cli::SystemService> svc) { service_ = std::move(svc); }
  const Config& config() const { return cfg_; }
  // The I/O threads everything runs on; the caller starts and stops them.
  Runtime& runtime() { return runtime_; }
  // The web server, once started.
  web::Server* web_server() const { return server_.get(); }

 private:
  void Run(std::function<void()> ready);  // engine start; ready runs once it serves or failed

  Paths paths_;
  Config cfg_;
  metrics::Registry metrics_;  // GET /metrics; made before the runtime, so it outlives all that counts on it
  Runtime runtime_;  // first built, last gone
  std::shared_ptr<ConnBudget> budget_;  // what the web and bridge ports' connections share
  std::shared_ptr<proxy::CopyPools> copy_pools_;  // the workers of every relay
  engine::DbUtils registry_;            // the engine's records and their files
  engine::TaskManager tasks_;
  engine::EngineCounters counted_;  // the engine's handles on metrics_
  std::shared_ptr<manage::PortAllocator> ports_;  // the tunnel port range
  std::shared_ptr<store::Database> db_;  // the management database, open while running
  std::shared_ptr<manage::Engine> sync_;  // mirrors the engine into the database
  std::shared_ptr<std::shared_ptr<manage::DeviceLog>> device_log_;  // set once the first sync ran
  std::shared_ptr<manage::NetHistory> net_history_;  // the dashboard's network chart
  std::shared_ptr<web::AuditLog> audit_;  // the audit log's writer
  std::shared_ptr<web::Router> router_;
  std::unique_ptr<web::Server> server_;
  std::optional<cli::SystemService> service_;
};

}  // namespace tuv::server
