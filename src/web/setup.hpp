#pragma once
// SetupRouter: the one router of the web port. Start-up order:
//   global chain (SetupMetrics, RequestMetrics when a registry is given, Logger, Audit when
//   given, Panics, Limiter); /debug when enabled; GET /metrics when a registry is given;
//   the unknown-path answer; /admin/ and GET "/";
//   the process secret; GET /v1/health; the event streams (GET /v1/sse); then the
//   caller's installer, which adds the API's routes in the order of its own code.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/result.hpp"
#include "base/metrics.hpp"
#include "web/events.hpp"
#include "web/middleware.hpp"
#include "web/router.hpp"
#include "web/sessions.hpp"

namespace tuv::store {
class Database;
}

namespace tuv::web {

class AuditLog;

struct RouterInputs {
  int64_t web_port = 0;
  bool pprof = false;                     // the /debug pages
  std::vector<std::string> pprof_access;  // client IPs admitted there; empty = all
  std::shared_ptr<store::Database> db;
  std::string version;
  int64_t bridge_port = 0;
  bool compress = false;
  bool crypt = false;
  std::string conn_type;
  std::function<Result<void>()> restart;        // the process's restart operation
  std::string www_dir;                    // console files; empty = "www" beside the executable
  int64_t limiter_slots = 1000;
  EventStreamLimits event_limits;         // GET /v1/sse
  std::string secret;                     // the process secret; empty: SetupRouter draws one
  // The login tokens' holder check and the accounts' open sessions, when the caller
  // built them (the account core ends sessions through them); none: the router's own.
  std::shared_ptr<LoginCheck> login_check;
  std::shared_ptr<OpenSessions> sessions;
  // The process's metrics: GET /metrics and the API's request counts (none: neither).
  // It outlives the router.
  metrics::Registry* metrics = nullptr;
  std::string metrics_token;  // Settings.MetricsToken (web/metrics_page.hpp)
  // Where the state-changing requests are recorded (web/audit.hpp); none: not recorded.
  std::shared_ptr<AuditLog> audit;
};

struct RouteSetup {
  Router& router;
  RouterGroup& v1;           // "/v1" with the global chain only
  const RouterInputs& inputs;
  const std::string& secret;  // the process secret
  HandlerFunc auth;          // AuthMiddleware under the process secret and login_check
  // The holder check behind `auth` (and CheckLoginToken for in-band tokens); the user
  // routes' installer installs it, routes installed before them already use it.
  std::shared_ptr<LoginCheck> login_check;
  // The event streams of GET /v1/sse.
  std::shared_ptr<EventStreams> events;
  // The long-lived sessions of each account (terminals, command channels, event
  // streams), ended where the account's logins end.
  std::shared_ptr<OpenSessions> sessions;
};
using RouteInstaller = std::function<void(RouteSetup&)>;

// The router with the built-in routes, then whatever install adds (nothing when empty).
std::unique_ptr<Router> SetupRouter(const RouterInputs& inputs, const RouteInstaller& install = {});

// The inputs that come from the configuration (database and restart left empty).
RouterInputs InputsFrom(const Config& cfg);
// The server handler of a router it keeps alive.
Handler ServeRouter(std::shared_ptr<Router> router);
// The server's head hook of a router it keeps alive (Router::CheckHead).
HeadHook RouterHeadHook(std::shared_ptr<Router> router);

// Pieces of the router, usable on their own.
// 404 with the JSON string "来到了无人的荒漠".
void WriteNotFound(Context& c);
HandlerFunc NotFound();
// GET and HEAD of group + "/*filepath" from the folder dir.
void StaticFS(RouterGroup& group, std::string dir);
// /debug/pprof/ (index, cmdline) and /debug/vars behind DebugAccess.
void InstallDebug(Router& r, std::vector<std::string> access, std::shared_ptr<const Metrics> metrics);
// The folder "www" beside the running executable.
std::string DefaultWWWDir();

}  // namespace tuv::web
