// tuvarid: the device daemon. Reads configs/tvd.toml beside the executable and keeps
// the device connected to the server; the verbs install, start, stop, uninstall manage
// its system service (they do not read the configuration). On Windows the same program
// runs as that service when the Service Control Manager starts it.

#include <chrono>
#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/runtime.hpp"
#include "base/version.hpp"
#include "client/config.hpp"
#include "client/activity.hpp"
#include "client/daemon.hpp"
#include "client/facts.hpp"
#include "client/local_web.hpp"
#include "client/visitor.hpp"
#include "cli/flags.hpp"
#include "cli/service.hpp"

namespace fs = std::filesystem;
using namespace tuv;

namespace {

// Runs the daemon until a stop signal or stop() (the service manager's request).
int run_daemon(int argc, char** argv, const fs::path& exe, const std::function<void(std::function<void()>)>& on_stop);

}  // namespace

int main(int argc, char** argv) {
  platform::Init();
  bool version = false;
  cli::FlagSet flags(argv[0]);
  flags.Bool("v", &version, "显示当前版本");
  flags.Footer(
      "Commands:\n"
      "  install | start | stop | uninstall\n"
      "    \tmanage the system service\n"
      "  visit -mode secret|p2p -server HOST:PORT -password PASSWORD -local ADDR:PORT\n"
      "    \treach a secret or p2p tunnel: connections to -local are carried to its target\n");
  switch (flags.Parse({argv + 1, argv + argc}, std::cerr)) {
    case cli::FlagSet::Outcome::Help: return 0;
    case cli::FlagSet::Outcome::Error: return 2;
    case cli::FlagSet::Outcome::Ok: break;
  }
  if (version) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (!flags.Args().empty() && flags.Args()[0] == "visit")
    return client::RunVisitCommand({flags.Args().begin() + 1, flags.Args().end()});
  std::error_code ec;
  const fs::path exe = platform::ExecutablePath();
  const fs::path root = exe.parent_path();
  fs::current_path(root, ec);
  if (ec) return 1;

  if (!flags.Args().empty()) {
    const std::string& verb = flags.Args()[0];
    if (verb != "install" && verb != "start" && verb != "stop" && verb != "uninstall") {
      std::fprintf(stderr, "unknown command %s\n", verb.c_str());
      return 2;
    }
    auto svc = cli::SystemService::New({"tuvarid", "tuvarid", "tuvarid service", exe.string(), {}});
    if (!svc) return 1;
    auto s = svc->Control(verb);
    std::printf(">>> %-9s\t\t%s\n", verb.c_str(), s ? "OK" : s.error().what());
    return s ? 0 : 1;
  }

  // Started by the service manager (Windows): the daemon runs as the service. Its stop
  // request comes on the manager's thread, possibly before the daemon can take it.
  struct StopHook {
    std::mutex mu;
    std::function<void()> stop;
    bool requested = false;
  } hook;
  int code = 0;
  auto run = [&] {
    return run_daemon(argc, argv, exe, [&](std::function<void()> f) {
      std::lock_guard lock(hook.mu);
      if (hook.requested && f) f();
      hook.stop = std::move(f);  // empty once the daemon has ended
    });
  };
  auto stop = [&] {
    std::lock_guard lock(hook.mu);
    hook.requested = true;
    if (hook.stop) hook.stop();
  };
  if (cli::RunAsService("tuvarid", run, stop, code)) return code;
  return run_daemon(argc, argv, exe, [](std::function<void()>) {});
}

namespace {

int run_daemon(int argc, char** argv, const fs::path& exe, const std::function<void(std::function<void()>)>& on_stop) {
  std::error_code ec;
  const fs::path root = exe.parent_path();
  const std::string cfg_path = (root / "configs" / "tvd.toml").string();
  auto loaded = client::LoadConfig(cfg_path);
  if (!loaded) {
    std::fprintf(stderr, "tuvarid: %s\n", loaded.error().what());
    return 1;
  }
  const TVDConfig& cfg = *loaded;

  const char* dbg = std::getenv("TVS_DEBUG");
  log::Options lo;
  lo.dir = cfg.Log.Dir.empty() ? (root / "configs" / "logs").string() : fs::absolute(cfg.Log.Dir).string();
  fs::create_directories(lo.dir, ec);
  if (ec) {
    std::fprintf(stderr, "tuvarid: %s: Log.Dir: %s\n", cfg_path.c_str(), ec.message().c_str());
    return 1;
  }
  lo.service_version = kVersion;
  lo.debug = dbg && std::string_view(dbg) == "true";
  lo.level = lo.debug ? "debug" : (cfg.Log.Level.empty() ? "info" : cfg.Log.Level);
  lo.rotation_size = 10 << 20;
  auto close_log = log::SetupSlog(lo);

  // One I/O thread carries everything: the daemon serves a handful of streams at a time;
  // file reads go to two blocking threads, started when first needed. Built first, so
  // it ends after everything that uses it.
  Runtime rt(2);

  client::DaemonOptions o;
  o.cfg = cfg;
  o.version = kVersion;
  o.vidmora_api = cfg.VidmoraAPI;
  o.own_thread = true;  // StartThreads(1) below
  auto daemon = std::make_shared<client::Daemon>(o);

  // The local web service: own page, /command, /upgrade and /vidmora (client/local_web.hpp).
  std::shared_ptr<client::LocalWeb> web;
  if (cfg.Web.Port > 0 && cfg.Web.Port < 65536) {
    auto wo = client::LocalWebOptionsFrom(cfg);
    wo.executable = exe;
    wo.argv.assign(argv, argv + argc);
    wo.restart = client::DetectRestartMode();
    wo.connected = [daemon] { return daemon->connected(); };
    wo.status = [daemon, cfg] {
      nlohmann::json health = nlohmann::json::array();
      for (const auto& h : cfg.HealthCheck) {
        for (const auto& target : h.AllTargets())
          health.push_back({{"target", target}, {"interval", FormatDuration(h.Interval)}});
      }
      nlohmann::json st{{"id", cfg.ID},           {"version", kVersion},
                        {"server", cfg.ServerAddr}, {"connected", daemon->connected()},
                        {"sessions", daemon->sessions()}, {"remark", cfg.Remark},
                        {"system", platform::SystemName()}, {"arch", client::MachineArch()},
                        {"health", std::move(health)}};
      daemon->activity().Describe(st);
      return st;
    };
    auto started = client::LocalWeb::Start(rt.io().get_executor(), std::move(wo));
    if (started) web = *started;
    else log::warn("local web service not started", {{"err", started.error().message()}});
  }

  asio::signal_set stop(rt.io(), SIGINT, SIGTERM);
  on_stop([&rt, &stop] { asio::post(rt.io(), [&stop] { stop.cancel(); }); });
  rt.StartThreads(1);
  auto ran = asio::co_spawn(rt.io(), daemon->Run(), asio::use_future);
  log::info("tuvarid started", {{"addr", cfg.ServerAddr}});
  try {
    stop.async_wait(asio::use_future).get();
  } catch (const std::exception&) {
  }
  on_stop({});
  daemon->Stop();
  log::info("tuvarid stopping");
  // The loop ends once its session has, and with it the session's multiplexer, whose
  // end runs on the runtime: stopping the runtime before would leave the multiplexer and
  // its streams to each other, never freed. A session that does not end within a few
  // seconds (a dial under way) is not waited for.
  (void)ran.wait_for(std::chrono::seconds(5));
  rt.Stop();
  rt.Join();
  close_log();
  return 0;
}

}  // namespace
