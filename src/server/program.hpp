#pragma once
// The tuvaris process: command line, one-shot actions, service verbs, and the service
// callbacks that start and stop the web server and the tunnel engine.

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/result.hpp"
#include "cli/service.hpp"

namespace tuv::web {
class Server;
}
namespace tuv::manage {
class Engine;
class DeviceLog;
}  // namespace tuv::manage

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

 private:
  void Run(std::function<void()> ready);  // engine start; ready runs once it serves or failed

  Paths paths_;
  Config cfg_;
  std::unique_ptr<web::Server> server_;
  std::shared_ptr<store::Database> db_;  // the management database, open while running
  std::shared_ptr<manage::Engine> sync_;  // mirrors the engine into the database
  std::shared_ptr<std::shared_ptr<manage::DeviceLog>> device_log_;  // set once the first sync ran
  std::optional<cli::SystemService> service_;
};

// Performs the first one-shot option that is set; returns false when none was.
struct OneShot {
  bool version = false;
  bool show = false;
  std::string set;
  bool forgot_password = false;
  int64_t clean_logs = 0;
  bool desc = false;
};
bool RunOptions(const OneShot& o, Config cfg, const Paths& paths);

// Deletes the device log entries created before MonthsAgo(months); answers how many.
Result<int64_t> CleanLogs(const std::string& db_file, int64_t months);

// Applies the query string of -F to cfg. Returns the parse error, if any.
Result<void> ApplySetQuery(std::string_view query, Config& cfg);

// The whole process; returns its exit status.
int Main(int argc, char** argv);

}  // namespace tuv::server
