#include "server/program.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/string_body.hpp>

#include "access/device_access.hpp"
#include "access/terminal.hpp"
#include "manage/tunnel_service.hpp"
#include "store/cipher.hpp"
#include "packages/routes.hpp"
#include "manage/device_service.hpp"
#include "account/core.hpp"
#include "base/conn_limit.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "base/version.hpp"
#include "engine/tasks.hpp"
#include "manage/device_log.hpp"
#include "manage/sync.hpp"
#include "proxy/host_server.hpp"
#include "cli/flags.hpp"
#include "store/store.hpp"
#include "web/api/api.hpp"
#include "web/server.hpp"
#include "web/setup.hpp"

namespace tuv::server {
namespace fs = std::filesystem;
namespace http = web::http;

namespace {

constexpr const char* kDescription =
    "Tuvaris 是一套面向现场设备的远程接入网关，由两部分组成。\n"
    "一是网关设备或网关软件：既可部署在用户自己的硬件上，也可作为开箱即用的网关盒子交付，"
    "支持音视频流的拉流与推流；\n"
    "二是部署在云端的管理平台：集中管理所有已接入的网关，提供接入与控制、远程运维、文件传输和远程命令等能力。\n"
    "它解决了现场没有固定公网 IP、端口无法开放或没有系统权限时难以远程访问的问题。";

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return strsignal(sig);
  }
}

// Waits for the first of: a stop signal, the end of the web server; logs which.
asio::awaitable<void> notify(web::Server* server) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set interrupt(ex, SIGINT, SIGTERM);
  auto tuple = asio::as_tuple(asio::use_awaitable);
  auto which = co_await (interrupt.async_wait(tuple) || server->Notify().async_receive(tuple));
  if (which.index() == 0) {
    auto [ec, sig] = std::get<0>(which);
    if (!ec) log::info("s(%s) := <-interrupt", {{"signal", signal_name(sig)}});
  } else {
    auto [ec, err] = std::get<1>(which);
    log::error("err(%s) = <-server.Notify()", {{"err", ec ? ec.message() : err}});
  }
  log::info("stopping service");
}

int64_t atoi_or_zero(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

Result<std::string> query_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      if (i + 2 >= s.size()) return fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Paths Paths::Beside(const std::string& executable) {
  Paths p;
  p.executable = executable;
  p.root = fs::path(executable).parent_path().string();
  fs::path configs = fs::path(p.root) / "configs";
  p.config_file = (configs / "tvs.toml").string();
  p.db_file = (configs / "data.db").string();
  p.log_dir = (configs / "logs").string();
  p.engine_dir = (configs / ".conf.d").string();
  p.cache_conf = (configs / ".conf.d" / "cache.conf").string();
  return p;
}

Result<void> ApplySetQuery(std::string_view query, Config& cfg) {
  std::map<std::string, std::string> first;
  std::optional<Error> err;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!err) err = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = query_unescape(pair.substr(0, eq));
    auto value = query_unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) {
      if (!err) err = key ? value.error() : key.error();
      continue;
    }
    first.try_emplace(*key, *value);
  }
  if (err) return fail(*err);
  if (auto it = first.find("domain"); it != first.end() && !it->second.empty()) cfg.Domain = it->second;
  if (auto it = first.find("web_port"); it != first.end() && !it->second.empty())
    cfg.Web.Port = atoi_or_zero(it->second);
  if (auto it = first.find("port"); it != first.end() && !it->second.empty()) cfg.Port = atoi_or_zero(it->second);
  return ok();
}

Result<int64_t> CleanLogs(const std::string& db_file, int64_t months) {
  auto db = store::OpenDB(db_file);
  if (!db) return fail(db.error());
  return store::DeviceStore(**db).DeleteAllLogs(MonthsAgo(months));
}

bool RunOptions(const OneShot& o, Config cfg, const Paths& paths) {
  auto report = [](const Result<void>& s) {
    if (!s) std::printf("errors= %s\n", s.error().what());
    return s.has_value();
  };
  if (o.version) {
    std::printf("%s\n", kVersion);
  } else if (o.forgot_password) {
    auto db = store::OpenDB(paths.db_file);
    Result<void> s = db ? account::ResetAdministrator(*db, cfg.Settings.AdminPassword) : Result<void>(std::unexpected(db.error()));
    if (report(s)) std::printf("更新成功\n");
  } else if (o.clean_logs > 0) {
    auto deleted = CleanLogs(paths.db_file, o.clean_logs);
    if (report(deleted ? ok() : Result<void>(std::unexpected(deleted.error())))) {
      std::printf("操作成功，已删除日志: %lld行\n", static_cast<long long>(*deleted));
    }
  } else if (o.show) {
    std::printf("%s\n", cfg.ConfJson().c_str());
  } else if (!o.set.empty()) {
    auto s = ApplySetQuery(o.set, cfg);
    if (s) s = SaveToml(paths.config_file, cfg);
    if (report(s)) std::printf("操作成功\n");
  } else if (o.desc) {
    std::printf("%s\n", kDescription);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

namespace {
// The running executable's modification time: Last-Modified of the daemons it carries.
std::time_t ExecutableTime() {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return std::time(nullptr);
  return st.st_mtime;
}

// What the sync passes read: the task manager's listings, which refresh the clients'
// live state first.
manage::EngineSource TaskManagerSource() {
  auto src = manage::RegistrySource(engine::GetDb());
  src.clients = [] { return engine::TaskManager::Get().GetClientList(0, 99999, "", "", "desc", 0).items; };
  src.tunnels = [](std::string_view mode) {
    return engine::TaskManager::Get().GetTunnel(0, 99999, mode, 0, "").items;
  };
  return src;
}

asio::awaitable<void> first_sync(std::shared_ptr<manage::Engine> e, store::DB db,
                                 std::shared_ptr<std::shared_ptr<manage::DeviceLog>> out) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, std::chrono::seconds(3));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (e->Devices == nullptr) co_return;
  co_await e->Sync();
  *out = manage::NewDeviceLog(db, e);
}

// ---- device access: what the terminals need of the services ----

using ServicesPtr = std::shared_ptr<web::api::Services>;

asio::awaitable<Result<access::PortMapping>> find_port(std::shared_ptr<manage::TunnelService> tunnels,
                                                       int64_t device, std::string port, std::string label) {
  auto found = co_await tunnels->FindPort(device, std::move(port), std::move(label));
  if (!found) co_return std::unexpected(found.error());
  co_return access::PortMapping{found->id >= 0 ? found->id : -1, found->port};
}

asio::awaitable<Result<void>> delete_tunnel(std::shared_ptr<manage::TunnelService> tunnels, int64_t device, int64_t id) {
  auto done = co_await tunnels->Delete(device, id);
  if (!done) co_return fail(done.error().Text());
  co_return ok();
}

// The stored password is sealed with the database's key, in the engine's record file as
// well as in the table.
asio::awaitable<Result<store::SSHInfo>> ssh_credentials(ServicesPtr services, domain::Caller caller,
                                                        int64_t device) {
  auto doc = services->devices->DeviceRemark(device);
  if (!doc) co_return fail(doc.error());
  store::SSHInfo info = doc->ssh;
  // credentials another account saved are not this caller's to use
  if (!caller.ManagesAll() && (info.uid == 0 || info.uid != caller.uid)) co_return store::SSHInfo{};
  if (const auto* cipher = services->db->cipher(); cipher && !info.passwd.empty()) {
    auto plain = cipher->Open(info.passwd);
    if (!plain) co_return fail(plain.error());
    info.passwd = std::move(*plain);
  }
  co_return info;
}

asio::awaitable<Result<void>> save_ssh_credentials(ServicesPtr services, domain::Caller caller, int64_t device,
                                                   store::SSHInfo info) {
  info.uid = caller.uid;
  if (const auto* cipher = services->db->cipher()) {
    auto sealed = cipher->Seal(info.passwd);
    if (!sealed) co_return fail(sealed.error());
    info.passwd = std::move(*sealed);
  }
  // named before the co_await (GCC 12 destroys a temporary closure there twice)
  manage::DeviceService::RemarkChange change = [info](store::DeviceRemark& r) { r.ssh = info; };
  Result<void> st = co_await services->devices->UpdateRemark(device, std::move(change));
  co_return st;
}

std::shared_ptr<const access::DeviceAccess> device_access(const ServicesPtr& services, const Config& cfg) {
  auto a = std::make_shared<access::DeviceAccess>();
  a->device = [services](int64_t id) { return services->devices->Get(id); };
  a->shared_port = static_cast<int>(cfg.Port);
  a->host_suffix = cfg.Settings.DeviceHostSuffix;
  auto tunnels =
      std::make_shared<manage::TunnelService>(services->db, services->sync, *services->registry, *services->tasks,
                                              services->ports);
  a->find_port = [tunnels](int64_t device, std::string port, std::string label) {
    return find_port(tunnels, device, std::move(port), std::move(label));
  };
  a->delete_tunnel = [tunnels](int64_t device, int64_t id) { return delete_tunnel(tunnels, device, id); };
  a->ssh_credentials = [services](const domain::Caller& caller, int64_t device) {
    return ssh_credentials(services, caller, device);
  };
  a->save_ssh_credentials = [services](const domain::Caller& caller, int64_t device, store::SSHInfo info) {
    return save_ssh_credentials(services, caller, device, std::move(info));
  };
  if (auto keys = access::HostKeys::Open(services->db)) a->host_keys = *keys;
  else log::error("ssh host key table", {{"error", keys.error().message()}});
  a->telnet_password = cfg.Settings.TelnetPassword;
  return a;
}
}  // namespace

Program::Program(Paths paths, Config cfg) : paths_(std::move(paths)), cfg_(std::move(cfg)) {}

Program::~Program() = default;

Result<void> Program::Start() {
  const int64_t web_port = cfg_.Web.Port;
  if (PortUsed("tcp", web_port)) {
    std::printf("服务启动失败，端口 %lld 已被占用\n", static_cast<long long>(web_port));
    std::fflush(stdout);
    log::error("服务启动失败，端口 %d 已被占用", {{"port", web_port}});
  }
  if (auto s = Mkdir(paths_.db_file); !s) {
    log::error("Mkdir err", {{"err", s.error().message()}});
    return s;
  }
  // The web and bridge ports' connections together stay below the open-files limit.
  web::RaiseOpenFilesLimit(65535);
  ConnBudget::Global().SetLimit(ConnBudgetFromOpenFiles(cfg_.Settings.FileReserve));
  auto db = store::OpenDB(paths_.db_file);
  if (!db) {
    log::error("OpenDB err", {{"err", db.error().message()}});
    return fail(db.error());
  }
  db_ = std::move(*db);
  if (auto s = store::InitData(*db_); !s) {
    log::error("InitData err", {{"err", s.error().message()}});
    return s;
  }
  // Names under the device host suffix are the devices' own, in the host lookup and in
  // the host API alike.
  engine::GetDb().SetDeviceHostSuffix(cfg_.Settings.DeviceHostSuffix);
  // The API changes the engine, so the web port opens once the engine runs (its start
  // takes milliseconds; a stuck start is not waited for beyond 10 s).
  auto engine_ready = std::make_shared<std::promise<void>>();
  auto ready = engine_ready->get_future();
  std::thread([this, engine_ready] {
    auto once = std::make_shared<std::once_flag>();
    Run([once, engine_ready] { std::call_once(*once, [&] { engine_ready->set_value(); }); });
  }).detach();

  // The database mirror of the engine: a first full pass 3 seconds after start, then the
  // device log.
  sync_ = manage::NewEngine(db_, TaskManagerSource(), cfg_.Settings.DeviceHostSuffix);
  device_log_ = std::make_shared<std::shared_ptr<manage::DeviceLog>>();
  asio::co_spawn(Runtime::Get().io(), first_sync(sync_, db_, device_log_), asio::detached);

  auto inputs = web::InputsFrom(cfg_);
  inputs.db = db_;
  inputs.restart = [this] { return Restart(); };
  auto services = std::make_shared<web::api::Services>();
  services->db = db_;
  services->sync = sync_;
  services->registry = &engine::GetDb();
  services->tasks = &engine::TaskManager::Get();
  services->cfg = cfg_;
  services->restart = inputs.restart;
  services->ports = std::make_shared<manage::PortAllocator>(
      manage::PortRange{static_cast<int32_t>(cfg_.StartPort), static_cast<int32_t>(cfg_.EndPort)});
  auto access = device_access(services, cfg_);
  auto downloads = std::make_shared<packages::ClientDownloads>();
  downloads->device = access->device;
  downloads->owned_device = [services](domain::Caller caller, int64_t id) {
    return services->devices->Owned(caller, id);
  };
  downloads->bridge_port = cfg_.Port;
  downloads->conn_type = cfg_.ConnType;
  downloads->host_suffix = cfg_.Settings.DeviceHostSuffix;
  downloads->built = ExecutableTime();
  // The API's routes, in this order: the device routes build the device and group
  // services the others use, the user routes the account core and the login check.
  auto install = [services, access, downloads](web::RouteSetup& setup) {
    web::api::InstallDeviceRoutes(setup, services);
    web::api::InstallUserRoutes(setup, services);
    web::api::InstallTunnelRoutes(setup, services);
    access::InstallDeviceAccess(setup, access);
    access::InstallTerminals(setup, access);
    packages::InstallClientDownloads(setup, downloads);
  };
  const auto& limits = cfg_.Settings;
  std::shared_ptr<web::Router> router = web::SetupRouter(inputs, install);
  server_ = std::make_unique<web::Server>(
      web::ServeRouter(router),
      std::vector<web::Option>{
          web::Port(std::to_string(web_port)), web::ReadTimeout(limits.HeadTimeout),
          web::WriteTimeout(std::chrono::minutes(30)), web::BodyIdleTimeout(limits.BodyIdleTimeout),
          web::BodyLimit(static_cast<uint64_t>(std::max<int64_t>(limits.BodyLimit, 1))),
          web::OnHead(web::RouterHeadHook(router)), web::ConnsPerAddress(limits.ConnsPerAddress),
          web::HTTP2Limits(static_cast<uint32_t>(std::clamp<int64_t>(limits.HTTP2MaxStreams, 1, 1000)),
                           static_cast<uint64_t>(std::max<int64_t>(limits.HTTP2BufferLimit, 1)))});
  if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    log::warn("engine start is slow, serving the web port anyway");
  // notify listens before the server can end, so no end is missed
  asio::co_spawn(Runtime::Get().io(), notify(server_.get()), asio::detached);
  server_->Start();
  return ok();
}

void Program::Run(std::function<void()> ready) {
  log::info("starting service", {{"version", kBuildKind}});
  VardeConfig v;
  v.BridgePort = cfg_.Port;
  v.HTTPProxyPort = cfg_.Port;
  v.HTTPProxyIP = "0.0.0.0";
  v.BridgeType = cfg_.ConnType;
  v.WebPort = cfg_.Web.Port;
  engine::TaskManager::Options eo;
  eo.deviceHostSuffix = cfg_.Settings.DeviceHostSuffix;
  eo.classifyTimeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg_.Settings.ClassifyTimeout);
  eo.connsPerAddress = cfg_.Settings.ConnsPerAddress;
  engine::TaskManager::Get().RegisterMode(
      "httpHostServer",
      proxy::NewHostServerMode([] { return engine::TaskManager::Get().portMux(); },
                               [](std::string_view host, std::string_view scheme, std::string_view target) {
                                 return engine::GetDb().GetInfoByHost(host, scheme, target);
                               },
                               v, cfg_.Settings.DeviceHostSuffix));
  eo.onReady = ready;
  if (auto s = engine::TaskManager::Get().Start(Runtime::Get().io().get_executor(), paths_.cache_conf, v, eo); !s) {
    log::error("Start err", {{"err", s.error().message()}});
    ready();
  }
}

Result<void> Program::Stop() {
  if (device_log_ && *device_log_) (*device_log_)->Stop();
  if (sync_) sync_->Close();
  if (server_) {
    if (auto s = server_->Shutdown(); !s) log::error("server.Shutdown()", {{"err", s.error().message()}});
  }
  std::error_code ec;
  if (!fs::remove(paths_.cache_conf, ec)) {
    log::error("Remove err", {{"err", "remove " + paths_.cache_conf + ": " +
                                          (ec ? ec.message() : std::string("no such file or directory"))}});
  }
  return ok();
}

Result<void> Program::Restart() {
  if (!service_) return fail("service is not registered");
  return service_->Restart();
}

namespace {

std::string executable_path(const char* argv0) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.string();
  return fs::absolute(argv0, ec).string();
}

// Blocks until SIGINT or SIGTERM.
void wait_for_stop_signal(asio::signal_set& set) {
  auto f = set.async_wait(asio::use_future);
  try {
    f.get();
  } catch (const std::exception&) {
  }
}

}  // namespace

namespace {

// The options of one run; nullopt to go on, else the exit status (help or a bad option).
std::optional<int> parse_flags(cli::FlagSet& flags, OneShot& o, int argc, char** argv) {
  flags.Bool("v", &o.version, "显示当前版本");
  flags.Bool("f", &o.show, "查看配置");
  flags.String("F", &o.set, "设置配置");
  flags.Bool("forgot-password", &o.forgot_password, "如果忘记密码，可重置为默认密码");
  flags.Int("clean-logs", &o.clean_logs, "清理设备几个月前的日志");
  flags.Bool("desc", &o.desc, "获取描述信息");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case cli::FlagSet::Outcome::Help: return 0;
    case cli::FlagSet::Outcome::Error: return 2;
    case cli::FlagSet::Outcome::Ok: break;
  }
  return std::nullopt;
}

// Reads the configuration file; a failure is printed.
bool load_config(const Paths& paths, Config& cfg) {
  cfg = Config{};
  if (auto s = ParseToml(paths.config_file, cfg); !s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return false;
  }
  return true;
}

// Logging as the configuration asks (level and rotation defaults filled in); the
// returned guard closes the log.
struct LogGuard {
  std::function<void()> close;
  ~LogGuard() {
    if (close) close();
  }
};
std::unique_ptr<LogGuard> start_logging(const Paths& paths, Config& cfg, bool debug) {
  if (cfg.Log.Level.empty()) cfg.Log.Level = "error";
  if (cfg.Log.RotationSize < 1) cfg.Log.RotationSize = 50;
  std::error_code ec;
  fs::create_directories(paths.log_dir, ec);
  log::Options lo;
  lo.dir = paths.log_dir;
  lo.service_version = kVersion;
  lo.debug = debug;
  lo.max_age = std::chrono::duration_cast<std::chrono::seconds>(cfg.Log.MaxAge);
  lo.rotation_time = std::chrono::duration_cast<std::chrono::seconds>(cfg.Log.RotationTime);
  lo.rotation_size = cfg.Log.RotationSize * 1048576;
  lo.level = debug ? "debug" : cfg.Log.Level;
  auto guard = std::make_unique<LogGuard>();
  guard->close = log::SetupSlog(lo);
  return guard;
}

// Starts the program and serves until SIGINT or SIGTERM.
int serve(const Paths& paths, const Config& cfg, cli::SystemService& svc) {
  Program program(paths, cfg);
  program.SetService(svc);
  auto& rt = Runtime::Get();
  asio::signal_set stop_signals(rt.io(), SIGINT, SIGTERM);
  rt.StartThreads();
  struct StopRuntime {
    ~StopRuntime() {
      Runtime::Get().Stop();
      Runtime::Get().Join();
    }
  } stop_runtime;

  const char* fg = std::getenv("DEBUG_TUVARIS");
  if (fg && std::string_view(fg) == "TRUE") {
    // foreground debug mode: serve until the first signal, then stop.
    if (auto s = program.Start(); !s) return 1;
    wait_for_stop_signal(stop_signals);
    (void)program.Stop();
    return 0;
  }

  // as the service (or in the foreground from a terminal) until told to stop
  log::info("Run", {{"port", cfg.Port}});
  if (auto s = program.Start(); !s) {
    log::error("Run err", {{"err", s.error().message()}});
    return 1;
  }
  wait_for_stop_signal(stop_signals);
  (void)program.Stop();
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  OneShot o;
  cli::FlagSet flags(argv[0]);
  if (auto exit = parse_flags(flags, o, argc, argv)) return *exit;
  const char* dbg = std::getenv("TVS_DEBUG");
  const bool debug = dbg && std::string_view(dbg) == "true";

  // the executable's folder is the working directory
  Paths paths = Paths::Beside(executable_path(argv[0]));
  if (::chdir(paths.root.c_str()) != 0) {
    std::fprintf(stderr, "chdir %s: %s\n", paths.root.c_str(), std::strerror(errno));
    return 1;
  }
  Config cfg;
  if (!load_config(paths, cfg)) return 1;
  auto log_guard = start_logging(paths, cfg, debug);

  // one-shot options end the run; otherwise the file is read again (they may change it)
  if (RunOptions(o, cfg, paths)) return 0;
  if (!load_config(paths, cfg)) return 1;

  auto svc = cli::SystemService::New({"tuvaris", "tuvaris", "tuvaris service", paths.executable, {}});
  if (!svc) {
    log::error("New err", {{"err", svc.error().message()}});
    return 0;
  }
  if (!flags.Args().empty() && cli::SystemService::IsVerb(flags.Args()[0])) {
    const std::string& verb = flags.Args()[0];
    auto s = svc->Control(verb);
    std::printf(">>> %-9s\t\t%s\n", verb.c_str(), s ? "OK" : s.error().what());
    return 0;
  }
  return serve(paths, cfg, *svc);
}

}  // namespace tuv::server
