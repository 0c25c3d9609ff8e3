#include "server/program.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "access/device_access.hpp"
#include "access/terminal.hpp"
#include "account/core.hpp"
#include "base/log.hpp"
#include "base/utils.hpp"
#include "base/version.hpp"
#include "manage/device_log.hpp"
#include "manage/net_history.hpp"
#include "manage/device_service.hpp"
#include "manage/group_service.hpp"
#include "manage/host_service.hpp"
#include "manage/sync.hpp"
#include "manage/tunnel_service.hpp"
#include "packages/embedded.hpp"
#include "packages/routes.hpp"
#include "proxy/host_server.hpp"
#include "proxy/relay.hpp"
#include "store/cipher.hpp"
#include "store/store.hpp"
#include "upgrade/device_upgrade.hpp"
#include "upgrade/self_update.hpp"
#include "web/api/api.hpp"
#include "web/audit.hpp"
#include "web/server.hpp"
#include "web/setup.hpp"

namespace tuv::server {
namespace fs = std::filesystem;

namespace {
// The running executable's modification time: Last-Modified of the daemons it carries.
std::time_t ExecutableTime() {
  struct stat st {};
  // stat follows the link to the running file; if that fails, the current time stands in.
  if (::stat("/proc/self/exe", &st) != 0) return std::time(nullptr);
  return st.st_mtime;
}

// What the sync passes read: the task manager's client listing, which refreshes the
// clients' live state first, and the registry's tunnels and hosts.
manage::EngineSource TaskManagerSource(engine::TaskManager& tasks) {
  auto src = manage::RegistrySource(tasks.registry());
  src.clients = [&tasks] { return tasks.GetClientList(0, 99999, "", "", "desc", 0).items; };
  return src;
}

asio::awaitable<void> first_sync(std::shared_ptr<manage::Engine> e, store::DB db,
                                 std::shared_ptr<std::shared_ptr<manage::DeviceLog>> out) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, std::chrono::seconds(3));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (e->Devices == nullptr) co_return;
  co_await e->Sync();
  *out = manage::NewDeviceLog(db, e, ex);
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
  auto tunnels = services->tunnels;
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

// The device upgrade reaches the device as the device access does, with the daemons this
// executable carries.
std::shared_ptr<const upgrade::DeviceUpgrade> device_upgrade(const std::shared_ptr<const access::DeviceAccess>& a,
                                                              const Config& cfg) {
  auto u = std::make_shared<upgrade::DeviceUpgrade>();
  u->device = a->device;
  u->version = kVersion;
  u->bridge_port = a->shared_port;
  u->host_suffix = cfg.Settings.DeviceHostSuffix;
  u->daemons = {packages::Embedded(packages::File::DaemonLinuxAmd64),
                packages::Embedded(packages::File::DaemonLinuxArm64),
                packages::Embedded(packages::File::DaemonWindowsAmd64)};
  return u;
}

// The self-update replaces this executable and the console beside it, then asks the
// service manager for the restart.
std::shared_ptr<const upgrade::SelfUpdate> self_update(const Paths& paths, const Config& cfg,
                                                       asio::any_io_executor io,
                                                       std::function<Result<void>()> restart) {
  auto u = std::make_shared<upgrade::SelfUpdate>();
  u->io = std::move(io);
  u->version = kVersion;
  u->release_url = cfg.Settings.ReleaseURL;
  u->package_url = cfg.Settings.PackageURL;
  u->public_key = cfg.Settings.ReleasePublicKey;
  u->root = paths.root;
  u->executable = paths.executable;
  u->restart = std::move(restart);
  return u;
}
}  // namespace

Program::Program(Paths paths, Config cfg)
    : paths_(std::move(paths)),
      cfg_(std::move(cfg)),
      budget_(std::make_shared<ConnBudget>()),
      copy_pools_(std::make_shared<proxy::CopyPools>()),
      tasks_(registry_),
      counted_(engine::AddEngineCounters(metrics_)),
      ports_(std::make_shared<manage::PortAllocator>(
          manage::PortRange{static_cast<int32_t>(cfg_.StartPort), static_cast<int32_t>(cfg_.EndPort)})) {
  engine::AddEngineSeries(metrics_, tasks_);
}

Program::~Program() {
  // Nothing may run on the runtime while the objects it serves go away; the contexts
  // themselves (with what is still queued on them) go last.
  runtime_.Stop();
  runtime_.Join();
  server_.reset();
}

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
  budget_->SetLimit(ConnBudgetFromOpenFiles(cfg_.Settings.FileReserve));
  auto db = store::OpenDB(paths_.db_file);
  if (!db) {
    log::error("OpenDB err", {{"err", db.error().message()}});
    return fail(db.error());
  }
  db_ = std::move(*db);
  // The record files keep their passwords sealed under the database's key.
  if (db_->cipher()) {
    registry_.SetRecordSecrets({[db = db_](std::string_view plain) { return db->cipher()->Seal(plain); },
                                [db = db_](std::string_view stored) { return db->cipher()->Open(stored); }});
  }
  if (auto s = store::InitData(*db_); !s) {
    log::error("InitData err", {{"err", s.error().message()}});
    return s;
  }
  // Names under the device host suffix are the devices' own, in the host lookup and in
  // the host API alike.
  registry_.SetDeviceHostSuffix(cfg_.Settings.DeviceHostSuffix);
  // The database mirror of the engine: a first full pass 3 seconds after start, then the
  // device log.
  auto io = runtime_.io().get_executor();
  sync_ = manage::NewEngine(db_, TaskManagerSource(tasks_), cfg_.Settings.DeviceHostSuffix, io, &metrics_);
  // The engine tells the mirror what changed (connections, announcements, tunnels), so a
  // device's facts reach its row within a second or so without anybody listing.
  registry_.SetChangeHook([w = std::weak_ptr<manage::Engine>(sync_)](engine::Change what) {
    if (auto e = w.lock()) e->EngineChanged(what);
  });
  device_log_ = std::make_shared<std::shared_ptr<manage::DeviceLog>>();
  asio::co_spawn(io, first_sync(sync_, db_, device_log_), asio::detached);

  auto inputs = web::InputsFrom(cfg_);
  inputs.db = db_;
  inputs.restart = [this] { return Restart(); };
  inputs.login_check = std::make_shared<web::LoginCheck>();
  inputs.sessions = std::make_shared<web::OpenSessions>();
  inputs.metrics = &metrics_;
  web::AuditLog::Options audit_options;
  audit_options.keep_days = cfg_.Settings.AuditKeepDays;
  audit_ = std::make_shared<web::AuditLog>(db_, io, audit_options);
  audit_->Start();
  inputs.audit = audit_;

  // The services, each on what it uses.
  auto services = std::make_shared<web::api::Services>();
  services->io = io;
  services->db = db_;
  services->sync = sync_;
  services->registry = &registry_;
  services->tasks = &tasks_;
  services->cfg = cfg_;
  services->restart = inputs.restart;
  services->ports = ports_;
  auto accounts = web::api::BuildAccounts(*services, inputs.sessions);
  if (!accounts) {
    log::error("NewCore", {{"err", accounts.error().message()}});
    return fail(accounts.error());
  }
  std::tie(services->users, services->token_guard) = std::move(*accounts);
  net_history_ = std::make_shared<manage::NetHistory>();
  net_history_->Start(io);
  services->devices = std::make_shared<manage::DeviceService>(db_, sync_, registry_, tasks_, net_history_);
  auto groups = manage::pnet::NewPnetCore(db_);
  if (!groups) {
    // the group tables could not be migrated: nothing sensible can run
    log::error("NewPnetCore err", {{"err", groups.error().message()}});
    return fail(groups.error());
  }
  services->groups = std::move(*groups);
  services->tunnels = std::make_shared<manage::TunnelService>(db_, sync_, registry_, tasks_, ports_);
  services->hosts = std::make_shared<manage::HostService>(db_, sync_, registry_);

  // The engine starts once nothing before it can fail (it runs on this object). The API
  // changes the engine, so the web port opens once the engine runs (its start takes
  // milliseconds; a stuck start is not waited for beyond 10 s).
  auto engine_ready = std::make_shared<std::promise<void>>();
  auto ready = engine_ready->get_future();
  std::thread([this, engine_ready] {
    auto once = std::make_shared<std::once_flag>();
    Run([once, engine_ready] { std::call_once(*once, [&] { engine_ready->set_value(); }); });
  }).detach();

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
  auto upgrades = device_upgrade(access, cfg_);
  auto update = self_update(paths_, cfg_, io, inputs.restart);
  // The API's routes, in the order of this code.
  auto install = [services, access, downloads, upgrades, update](web::RouteSetup& setup) {
    web::api::InstallDeviceRoutes(setup, services);
    web::api::InstallUserRoutes(setup, services);
    web::api::InstallTunnelRoutes(setup, services);
    web::api::InstallAuditRoutes(setup, services);
    access::InstallDeviceAccess(setup, access);
    access::InstallTerminals(setup, access);
    packages::InstallClientDownloads(setup, downloads);
    upgrade::InstallDeviceUpgrade(setup, upgrades);
    upgrade::InstallSelfUpdate(setup, update);
  };
  const auto& limits = cfg_.Settings;
  router_ = web::SetupRouter(inputs, install);
  server_ = std::make_unique<web::Server>(
      runtime_.io(), web::ServeRouter(router_),
      std::vector<web::Option>{
          web::Port(std::to_string(web_port)), web::ReadTimeout(limits.HeadTimeout),
          web::WriteTimeout(std::chrono::minutes(30)), web::BodyIdleTimeout(limits.BodyIdleTimeout),
          web::BodyLimit(static_cast<uint64_t>(std::max<int64_t>(limits.BodyLimit, 1))),
          web::OnHead(web::RouterHeadHook(router_)), web::ConnsPerAddress(limits.ConnsPerAddress),
          web::Budget(budget_), web::CountRefusals(counted_.web_port),
          web::HTTP2Limits(static_cast<uint32_t>(std::clamp<int64_t>(limits.HTTP2MaxStreams, 1, 1000)),
                           static_cast<uint64_t>(std::max<int64_t>(limits.HTTP2BufferLimit, 1)))});
  if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    log::warn("engine start is slow, serving the web port anyway");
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
  v.P2PPort = cfg_.P2PPort;
  v.P2PIP = cfg_.P2PIP.empty() ? cfg_.Domain : cfg_.P2PIP;
  engine::TaskManager::Options eo;
  eo.device_host_suffix = cfg_.Settings.DeviceHostSuffix;
  eo.classify_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(cfg_.Settings.ClassifyTimeout);
  eo.conns_per_address = cfg_.Settings.BridgeConnsPerAddress;
  tasks_.RegisterMode(
      "httpHostServer",
      proxy::NewHostServerMode([this] { return tasks_.port_mux(); },
                               [this](std::string_view host, std::string_view scheme, std::string_view target) {
                                 return registry_.GetInfoByHost(host, scheme, target);
                               },
                               v, cfg_.Settings.DeviceHostSuffix));
  eo.on_ready = ready;
  eo.place_connection = [this] { return runtime_.next_executor(); };
  eo.budget = budget_;
  eo.copy_pools = copy_pools_;
  eo.what_is_my_ip_url = cfg_.Settings.WhatIsMyIPURL;
  eo.bridge_counted = counted_.bridge;
  eo.proxy_counted = counted_.proxy;
  eo.port_refused = counted_.bridge_port;
  if (auto s = tasks_.Start(runtime_.io().get_executor(), paths_.cache_conf, v, eo); !s) {
    log::error("Start err", {{"err", s.error().message()}});
    ready();
  }
}

Result<void> Program::Stop() {
  if (device_log_ && *device_log_) (*device_log_)->Stop();
  if (net_history_) net_history_->Stop();
  if (sync_) sync_->Close();
  if (server_) {
    if (auto s = server_->Shutdown(); !s) log::error("server.Shutdown()", {{"err", s.error().message()}});
  }
  if (audit_) audit_->Stop();  // after the last request
  // The engine's listeners and device sessions close while the I/O threads still run, so
  // what they hold is released by their own tasks.
  tasks_.Shutdown();
  // Client changes wait up to a second for their file: what is due is written now, and
  // whatever changes from here on is written at once.
  registry_.DeferClientStores(false);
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

}  // namespace tuv::server
