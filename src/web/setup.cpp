#include "web/setup.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/version.hpp"
#include "base/time.hpp"
#include "web/audit.hpp"
#include "web/metrics_page.hpp"
#include "web/server.hpp"
#include "web/token.hpp"

namespace tuv::web {

namespace {

const Time kStartAt = Time::Now();

asio::awaitable<void> health(std::string version, Context& c) {
  nlohmann::ordered_json out = {
      {"App", "tuvaris"}, {"StartAt", kStartAt.RFC3339()}, {"Now", Time::Now().RFC3339()}, {"Version", version}};
  c.JSON(200, out);
  co_return;
}

asio::awaitable<void> to_console(Context& c) {
  c.Redirect(307, "/admin/");
  co_return;
}

}  // namespace

std::unique_ptr<Router> SetupRouter(const RouterInputs& in, const RouteInstaller& install) {

  auto r = std::make_unique<Router>();
  auto metrics = std::make_shared<Metrics>();
  r->Use(SetupMetrics(metrics));
  if (in.metrics) r->Use(RequestMetrics(*in.metrics));
  r->Use(Logger());
  if (in.audit) r->Use(Audit(in.audit));
  r->Use(Panics(metrics));
  r->Use(Limiter(std::make_shared<ConnLimiter>(in.limiter_slots)));

  if (in.pprof) InstallDebug(*r, in.pprof_access, metrics);
  if (in.metrics) InstallMetrics(*r, *in.metrics, in.metrics_token);
  r->NoRoute({NotFound()});

  // The console's files: compressed once by the build (static_files.cpp), never per request.
  auto admin = r->Group("/admin", {CacheControlMaxAge(60, {IgnorePath({"/admin/"})})});
  StaticFS(admin, in.www_dir.empty() ? DefaultWWWDir() : in.www_dir);
  r->GET("/", [](Context& c) { return to_console(c); });

  // signs and checks every login token; a restart draws a new one, ending every login
  const std::string secret = in.secret.empty() ? NewSecret() : in.secret;
  auto v1 = r->Group("/v1");
  auto login_check = in.login_check ? in.login_check : std::make_shared<LoginCheck>();
  auto sessions = in.sessions ? in.sessions : std::make_shared<OpenSessions>();
  RouteSetup setup{*r, v1, in, secret, AuthMiddleware(secret, login_check), login_check, nullptr, sessions};

  v1.GET("/health", [version = in.version](Context& c) { return health(version, c); });
  EventStreams::Options events;
  events.limits = in.event_limits;
  events.secret = secret;
  events.login_check = login_check;
  events.sessions = sessions;
  setup.events = std::make_shared<EventStreams>(std::move(events));
  v1.GET("/sse", [events = setup.events, serve = setup.events->Handler()](Context& c) { return serve(c); });
  if (install) install(setup);
  return r;
}

RouterInputs InputsFrom(const Config& cfg) {
  RouterInputs in;
  in.web_port = cfg.Web.Port;
  in.pprof = cfg.Web.PProf.Enabled;
  in.pprof_access = cfg.Web.PProf.AccessIps.value_or(std::vector<std::string>{});
  in.version = kVersion;
  in.bridge_port = cfg.Port;
  in.compress = cfg.Compress;
  in.crypt = cfg.Crypt;
  in.conn_type = cfg.ConnType;
  const auto& st = cfg.Settings;
  in.metrics_token = st.MetricsToken;
  if (st.EventStreamsPerAddress > 0) in.event_limits.per_address = static_cast<size_t>(st.EventStreamsPerAddress);
  if (st.EventStreamsTotal > 0) in.event_limits.total = static_cast<size_t>(st.EventStreamsTotal);
  if (st.EventStreamIdle.count() > 0) in.event_limits.idle = st.EventStreamIdle;
  return in;
}

Handler ServeRouter(std::shared_ptr<Router> router) {
  return [router](Exchange& ex) { return router->Serve(ex); };
}

HeadHook RouterHeadHook(std::shared_ptr<Router> router) {
  return [router](Exchange& ex) { return router->CheckHead(ex); };
}

}  // namespace tuv::web
