#include "engine/tasks.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "engine/rate_factory.hpp"
#include "proxy/common.hpp"
#include "proxy/socks5_server.hpp"
#include "transport/kcp.hpp"
#include "transport/tls.hpp"

namespace tuv::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The start task's server: nothing to serve, nothing to close.
class NoopService final : public proxy::Service {
 public:
  asio::awaitable<Result<void>> Start() override { co_return ok(); }
  Result<void> Close() override { return ok(); }
};

// The visitor's key is the credential itself (it is replayed as it is): logs get only
// its first 6 characters.
std::string masked(std::string_view key) { return std::string(key.substr(0, 6)) + "…"; }

// These modes have no listening port: visitors arrive through the bridge and secretLoop, so
// AddTask stores a null server for them and TestServerPort has nothing to check.
bool is_serverless(std::string_view mode) { return mode == "secret" || mode == "p2p"; }

// With the bridge on KCP, TCP connections that speak the bridge protocol are closed as
// they arrive, until the shared port closes.
asio::awaitable<void> RefuseBridgeConnections(std::shared_ptr<transport::Listener> l) {
  transport::ConnHandler close = [](transport::StreamPtr s) -> asio::awaitable<void> {
    s->close();
    co_return;
  };
  co_await transport::Accept(*l, close);
}

std::vector<TunnelPtr> tunnels_by_id(DbUtils& registry) {
  auto all = registry.db().Tasks.Snapshot();
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TunnelPtr> out;
  out.reserve(all.size());
  for (auto& [id, t] : all) out.push_back(t);
  return out;
}

// Gives 0 for a tunnel without a client. Takes t->mu itself, so the caller must not already hold
// it.
int64_t client_id_of(const TunnelPtr& t) {
  std::shared_lock lock(t->mu);
  return t->Client ? t->Client->Id : 0;
}

// Succeeds only when the whole text is a number: "8080" and "-5" pass, while "80a", "+5" and the
// empty string fail. After a failure out may still have been written ("80a" leaves 80), so read it
// only when the result is true.
bool parse_i64(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

// Hands out a shared copy, so a caller's bridge object outlives a Shutdown that happens meanwhile.
// Null until StartNewServer has published it and again after Shutdown.
std::shared_ptr<Bridge> TaskManager::bridge() const {
  std::lock_guard lock(mu_);
  return bridge_;
}

std::shared_ptr<proxy::PortMux> TaskManager::port_mux() const {
  std::lock_guard lock(mu_);
  return mux_;
}

// A second registration of a mode replaces the first. The host proxy must be registered before
// startWebServerTask runs, since that is where its presence is looked up; the modes NewMode builds
// itself cannot be overridden here.
void TaskManager::RegisterMode(std::string mode, ModeFactory f) {
  std::lock_guard lock(mu_);
  modes_[std::move(mode)] = std::move(f);
}

// With kTuple a timer error comes back as a value that is dropped here, so callers cannot tell an
// early wake from a full wait and check the generation themselves.
asio::awaitable<void> TaskManager::sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(ex_, d);
  co_await t.async_wait(kTuple);
}

// ---- start ----

Result<void> TaskManager::Start(asio::any_io_executor ex, const std::string& cache_conf, const VardeConfig& cfg,
                                Options opts) {
  ex_ = ex;
  cfg_ = cfg;
  opts_ = std::move(opts);
  gen_++;
  if (PortUsed("tcp", cfg_.BridgePort)) {
    std::printf("服务启动失败，端口 %lld 已被占用\n", static_cast<long long>(cfg_.BridgePort));
    std::fflush(stdout);
  }
  // The shared port: the HTTP proxy port is always the bridge port here.
  proxy::PortMux::Options mo;
  mo.ip = cfg_.BridgeIP.empty() ? "0.0.0.0" : cfg_.BridgeIP;
  mo.classify_timeout = opts_.classify_timeout;
  mo.conns_per_address = opts_.conns_per_address;
  mo.budget = opts_.budget;
  mo.refused = opts_.port_refused;
  auto mux = proxy::PortMux::NewPortMux(ex_, static_cast<uint16_t>(cfg_.BridgePort), std::to_string(cfg_.WebPort), mo);
  if (!mux) return fail(mux.error());
  {
    std::lock_guard lock(mu_);
    mux_ = *mux;
  }
  const std::string folder = fs::path(cache_conf).parent_path().string();
  auto& db = db_;
  db.Clear();
  db.SetRateFactory(StartRatesOn(ex_));
  if (auto s = db.PrepareFolder(folder); !s) {
    (*mux)->Close();
    return s;
  }
  if (auto s = db.LoadAll(); !s) {
    (*mux)->Close();
    return s;
  }
  // client records change in bursts (thousands of devices announcing at once): their
  // file is written by one loop, at most once a period
  db.DeferClientStores(true);
  asio::co_spawn(ex_, ClientStoreLoop(gen_.load()), asio::detached);
  asio::co_spawn(ex_, run(), asio::detached);
  return ok();
}

asio::awaitable<void> TaskManager::run() {
  try {
    log::info("run", {{"version", std::string(transport::kProtocolVersion)}});
    // one identity for the task manager's life: a restarted engine keeps it
    if (!link_tls_) {
      auto made = transport::MakeEngineCertificate();
      if (!made) {
        log::error(transport::kErrInitCerts, {{"err", made.error().message()}});
        std::exit(1);
      }
      link_tls_ = std::move(*made);
    }
    allow_ports_ = proxy::GetPorts(cfg_.AllowPorts);
    if (cfg_.DisconnectTimeout == 0) cfg_.DisconnectTimeout = 60;
    co_await StartNewServer();
  } catch (const std::exception& e) {
    log::error("tvs: panic serving %v: %v\n%s", {{"err", std::string(e.what())}});
  }
  if (opts_.on_ready) opts_.on_ready();
}

asio::awaitable<void> TaskManager::StartNewServer() {
  BridgeOptions bo;
  bo.tunnel_port = cfg_.BridgePort;
  bo.tunnel_type = cfg_.BridgeType;
  bo.ip_verify = cfg_.IPLimit;
  bo.disconnect_time = static_cast<int>(cfg_.DisconnectTimeout);
  bo.device_host_suffix = opts_.device_host_suffix;
  bo.p2p_addr = cfg_.P2PIP + ":" + std::to_string(cfg_.P2PPort);
  bo.is_running = [this](int64_t id) { return IsRunning(id); };
  bo.sweep_interval = opts_.sweep_interval;
  bo.place_connection = opts_.place_connection;
  bo.copy_pools = opts_.copy_pools;
  bo.link_tls = link_tls_;
  bo.counted = opts_.bridge_counted;
  bo.proxy_counters = opts_.proxy_counted;
  auto b = std::make_shared<Bridge>(ex_, db_, bo);
  std::shared_ptr<proxy::PortMux> mux;
  {
    std::lock_guard lock(mu_);
    bridge_ = b;
    mux = mux_;
  }
  if (!mux) {
    // stopped before the bridge came up: the shared port is closed already
    log::error("start tunnel error",
               {{"tunnelType", cfg_.BridgeType}, {"tunnelPort", cfg_.BridgePort}, {"err", "the engine was stopped"}});
    co_return;
  }
  // the bridge listener
  if (cfg_.BridgeType == "kcp") {
    log::info("start kcp tunnel", {{"tunnelType", cfg_.BridgeType}, {"tunnelPort", cfg_.BridgePort}});
    const std::string ip = cfg_.BridgeIP.empty() ? "0.0.0.0" : cfg_.BridgeIP;
    // One socket carries every device's sessions; it lives on a data context, as the
    // multiplexers over its sessions then do.
    const auto placed = opts_.place_connection ? opts_.place_connection() : std::nullopt;
    auto kcp = transport::KcpListener::Listen(placed.value_or(ex_), ip + ":" + std::to_string(cfg_.BridgePort));
    if (!kcp) {
      log::error("NewKcpListenerAndProcess error", {{"err", kcp.error().message()}});
    } else {
      asio::co_spawn(ex_, b->StartTunnel(*kcp), asio::detached);
    }
    // The TCP port goes on serving HTTP and TLS; a bridge connection there has nobody
    // to talk to and is closed at once.
    std::shared_ptr<transport::Listener> tcp = mux->GetClientListener();
    asio::co_spawn(ex_, RefuseBridgeConnections(tcp), asio::detached);
  } else {
    log::info("get bridge listener", {{"type", cfg_.BridgeType}, {"port", cfg_.BridgePort}});
    std::shared_ptr<transport::Listener> l = mux->GetClientListener();
    asio::co_spawn(ex_, b->StartTunnel(l), asio::detached);
  }
  if (cfg_.P2PPort > 0) StartP2PServers();

  asio::co_spawn(ex_, CloseClientLoop(b), asio::detached);
  asio::co_spawn(ex_, SecretLoop(b), asio::detached);
  asio::co_spawn(ex_, RefreshLoop(gen_.load()), asio::detached);

  StartTasks();
  RunList.Store(0, std::make_shared<NoopService>());
  co_return;
}

void TaskManager::StartP2PServers() {
  std::vector<std::shared_ptr<proxy::P2PServer>> started;
  for (int64_t i = 0; i < 3; ++i) {
    const int64_t port = cfg_.P2PPort + i;
    if (port > 65535) break;
    auto s = std::make_shared<proxy::P2PServer>(ex_, static_cast<uint16_t>(port));
    if (auto st = s->Start(); !st) {
      log::error("start p2p server error", {{"port", port}, {"err", st.error().message()}});
      continue;
    }
    started.push_back(std::move(s));
  }
  std::lock_guard lock(mu_);
  p2p_ = std::move(started);
}

void TaskManager::StartTasks() {
  if (!cfg_.PublicVkey.empty()) {
    auto c = std::make_shared<Client>();
    c->VerifyKey = cfg_.PublicVkey;
    c->Status = true;
    c->NoStore = true;
    c->NoDisplay = true;
    c->Id = db_.GetClientId();
    if (auto s = db_.NewClient(c); !s) log::error("newclient", {{"err", s.error().message()}});
    RunList.Store(c->Id, nullptr);
  }
  for (const auto& t : tunnels_by_id(db_)) {
    bool enabled = false;
    {
      std::shared_lock lock(t->mu);
      enabled = t->Status;
    }
    if (enabled) (void)AddTask(t);
  }
  auto host = std::make_shared<Tunnel>();
  host->Mode = "httpHostServer";
  host->Status = true;
  bool have_host_proxy = false;
  {
    std::lock_guard lock(mu_);
    have_host_proxy = modes_.contains(host->Mode);
  }
  if (have_host_proxy) (void)AddTask(host);
}

// ---- tasks ----

proxy::ServicePtr TaskManager::NewMode(const TunnelPtr& t) {
  std::string mode;
  {
    std::shared_lock lock(t->mu);
    mode = t->Mode;
  }
  using H = proxy::TunnelModeServer::Handler;
  auto b = bridge();
  if (mode == "tcp" || mode == "file") return std::make_shared<proxy::TunnelModeServer>(ex_, H::Tunnel, b, t);
  if (mode == "httpProxy") return std::make_shared<proxy::TunnelModeServer>(ex_, H::Http, b, t);
  if (mode == "tcpTrans") return std::make_shared<proxy::TunnelModeServer>(ex_, H::Trans, b, t);
  if (mode == "udp") return std::make_shared<proxy::UDPModeServer>(ex_, b, t);
  if (mode == "socks5") return std::make_shared<proxy::Sock5ModeServer>(ex_, b, t, opts_.what_is_my_ip_url);
  if (mode == "webServer") return std::make_shared<NoopService>();
  ModeFactory f;
  {
    std::lock_guard lock(mu_);
    if (auto it = modes_.find(mode); it != modes_.end()) f = it->second;
  }
  return f ? f(ex_, b, t) : nullptr;
}

bool TaskManager::TestServerPort(int64_t port, std::string_view mode) const {
  if (is_serverless(mode)) return true;
  if (port > 65535) return false;
  if (!allow_ports_.empty() && std::find(allow_ports_.begin(), allow_ports_.end(), port) == allow_ports_.end()) return false;
  return mode == "udp" ? proxy::TestUDPPort(static_cast<int>(port)) : proxy::TestTCPPort(static_cast<int>(port));
}

Result<void> TaskManager::AddTask(const TunnelPtr& t) {
  int64_t id = 0, port = 0;
  std::string mode, remark;
  {
    std::shared_lock lock(t->mu);
    id = t->Id;
    port = t->Port;
    mode = t->Mode;
    remark = t->Remark;
  }
  if (is_serverless(mode)) {
    log::info("secret task %s start ", {{"remark", remark}});
    RunList.Store(id, nullptr);
    return ok();
  }
  if (!(port <= 0 || TestServerPort(port, mode) || mode == "httpHostServer")) {
    log::error("taskId %d start error port %d open failed", {{"id", id}, {"port", port}});
    return fail(std::string(kErrPortOpen));
  }
  std::call_once(store_started_, [this] {
    if (cfg_.FlowStoreInterval > 0) asio::co_spawn(ex_, StoreLoop(gen_.load(), cfg_.FlowStoreInterval), asio::detached);
  });
  auto server = NewMode(t);
  if (!server) return fail(std::string(kErrModeNotCorrect));
  log::info("tunnel task", {{"remark", remark}, {"mode", mode}, {"port", port}});
  RunList.Store(id, server);
  asio::co_spawn(ex_, RunServer(id, client_id_of(t), server), asio::detached);
  return ok();
}

asio::awaitable<void> TaskManager::RunServer(int64_t id, int64_t client_id, proxy::ServicePtr s) {
  auto st = co_await s->Start();
  if (!st) {
    log::error("Start", {{"clientId", client_id}, {"taskId", id}, {"err", st.error().message()}});
    RunList.CompareAndDelete(id, s);
  }
}

Result<void> TaskManager::StartTask(int64_t id) {
  auto t = db_.GetTask(id);
  if (!t) return fail(t.error());
  (void)AddTask(*t);
  {
    std::unique_lock lock((*t)->mu);
    (*t)->Status = true;
  }
  db_.UpdateTask(*t);
  return ok();
}

Result<void> TaskManager::StopServer(int64_t id) {
  auto [server, running] = RunList.Load(id);
  if (!running) return fail(std::string(kErrTaskNotRunning));
  if (server) {
    if (auto s = server->Close(); !s) return s;
    log::info("stop server id %d", {{"id", id}});
  } else {
    log::warn("stop server id %d error", {{"id", id}});
  }
  auto t = db_.GetTask(id);
  if (!t) return fail(t.error());
  {
    std::unique_lock lock((*t)->mu);
    (*t)->Status = false;
  }
  db_.UpdateTask(*t);
  RunList.Delete(id);
  return ok();
}

Result<void> TaskManager::DelTask(int64_t id) {
  if (IsRunning(id)) {
    if (auto s = StopServer(id); !s) return s;
  }
  db_.DelTask(id);
  return ok();
}

void TaskManager::DelTunnelAndHostByClientId(int64_t client_id, bool only_unstored) {
  std::vector<int64_t> tunnels, hosts;
  for (const auto& t : tunnels_by_id(db_)) {
    std::shared_lock lock(t->mu);
    if (t->Client && t->Client->Id == client_id && (!only_unstored || t->NoStore)) tunnels.push_back(t->Id);
  }
  for (int64_t id : tunnels) (void)DelTask(id);
  for (const auto& [id, h] : db_.db().Hosts.Snapshot()) {
    std::shared_lock lock(h->mu);
    if (h->Client && h->Client->Id == client_id && (!only_unstored || h->NoStore)) hosts.push_back(id);
  }
  for (int64_t id : hosts) db_.DelHost(id);
}

// ---- listings ----

Page<TunnelPtr> TaskManager::GetTunnel(int64_t start, int64_t length, std::string_view mode, int64_t client_id,
                                       std::string_view search) {
  Page<TunnelPtr> page;
  auto b = bridge();
  int64_t n = 0;
  int64_t search_num = 0;
  const bool search_is_num = parse_i64(search, search_num);
  for (const auto& t : tunnels_by_id(db_)) {
    ClientPtr c;
    {
      std::shared_lock lock(t->mu);
      c = t->Client;
      const int64_t cid = c ? c->Id : 0;
      if (!(mode.empty() || mode == t->Mode)) continue;
      if (!(client_id == 0 || client_id == cid)) continue;
      if (mode.empty() && cid != client_id) continue;
      if (!search.empty()) {
        bool hit = (search_is_num && (search_num == t->Id || search_num == t->Port)) ||
                   t->Password.find(search) != std::string::npos || t->Remark.find(search) != std::string::npos;
        if (!hit) continue;
      }
    }
    if (c) {
      const bool connected = b && b->GetSession(c->Id) != nullptr;
      std::unique_lock lock(c->mu);
      c->IsConnect = connected;
    }
    page.total++;
    if (n++ < start) continue;
    if (static_cast<int64_t>(page.items.size()) >= length) continue;
    {
      std::unique_lock lock(t->mu);
      t->RunStatus = IsRunning(t->Id);
    }
    page.items.push_back(t);
  }
  return page;
}

Page<ClientPtr> TaskManager::GetClientList(int64_t start, int64_t length, std::string_view search,
                                           std::string_view sort, std::string_view order, int64_t client_id) {
  RefreshClients();
  return db_.GetClientList(start, length, search, sort, order, client_id);
}

void TaskManager::RefreshClients() {
  auto b = bridge();
  // one walk over the hosts and tunnels sums every client's traffic
  struct Sum {
    int64_t in = 0, out = 0;
  };
  std::unordered_map<int64_t, Sum> sums;
  auto add = [&](const auto& rec) {
    int64_t owner = 0;
    {
      std::shared_lock lock(rec->mu);
      if (!rec->Client) return;
      owner = rec->Client->Id;
    }
    auto f = rec->Flow.Get();
    Sum& s = sums[owner];
    s.in += f.InletFlow;
    s.out += f.ExportFlow;
  };
  for (const auto& h : db_.db().Hosts.Values()) add(h);
  for (const auto& t : db_.db().Tasks.Values()) add(t);
  for (const auto& c : db_.db().Clients.Values()) {
    auto s = b ? b->GetSession(c->Id) : nullptr;
    const std::string version = s ? b->SessionVersion(c->Id) : "";
    {
      std::unique_lock lock(c->mu);
      c->IsConnect = s != nullptr;
      if (s) c->Version = version;
    }
    auto it = sums.find(c->Id);
    const Sum sum = it == sums.end() ? Sum{} : it->second;
    c->Flow.SetCounters(sum.in, sum.out);
  }
}

// ---- background tasks ----

asio::awaitable<void> TaskManager::CloseClientLoop(std::shared_ptr<Bridge> b) {
  for (;;) {
    auto [ec, id] = co_await b->CloseClient().async_receive(kTuple);
    if (ec) break;
    // record files are written (and synced) here: off the I/O threads
    auto work = [this, id = id] { OnClientClosed(id); };
    co_await run_blocking(work);
  }
}

void TaskManager::OnClientClosed(int64_t id) {
  std::lock_guard lock(closed_client_mu_);
  DelTunnelAndHostByClientId(id, true);
  if (auto c = db_.GetClient(id)) {
    bool unstored = false;
    {
      std::shared_lock l((*c)->mu);
      unstored = (*c)->NoStore;
    }
    if (unstored) db_.DelClient(id);
  }
}

asio::awaitable<void> TaskManager::SecretLoop(std::shared_ptr<Bridge> b) {
  for (;;) {
    auto [ec, secret] = co_await b->SecretChan().async_receive(kTuple);
    if (ec) break;
    std::lock_guard lock(closed_client_mu_);
    log::info("New secret connection, addr", {{"addr", secret.Conn->RemoteAddr()}});
    auto t = db_.GetTaskByMd5Password(secret.Password);
    if (!t) {
      log::info("This key %s cannot be processed", {{"password", masked(secret.Password)}});
      secret.Conn->Close();
      continue;
    }
    bool enabled = false;
    {
      std::shared_lock l(t->mu);
      enabled = t->Status;
    }
    if (!enabled) {
      secret.Conn->Close();
      log::info("This key %s cannot be processed,status is close", {{"password", masked(secret.Password)}});
      continue;
    }
    asio::co_spawn(ex_, ServeSecret(std::move(secret), t, b), asio::detached);
  }
}

asio::awaitable<void> TaskManager::ServeSecret(transport::Secret s, TunnelPtr t, std::shared_ptr<Bridge> b) {
  ClientPtr client;
  {
    std::shared_lock lock(t->mu);
    client = t->Client;
  }
  if (!client) {
    s.Conn->Close();
    co_return;
  }
  proxy::BaseServer base(b, t);
  proxy::DealOptions o{.conn = s.Conn->stream(),
                       .client = std::move(client),
                       .target = t->Target.TargetStr(),
                       .flow = [t](int64_t in, int64_t out) { t->Flow.Add(in, out); },
                       .local_proxy = t->Target.LocalProxy()};
  co_await base.DealClient(std::move(o));
}

asio::awaitable<void> TaskManager::RefreshLoop(uint64_t gen) {
  while (gen == gen_.load()) {
    co_await sleep(opts_.client_refresh);
    if (gen != gen_.load()) break;
    RefreshClients();
  }
}

asio::awaitable<void> TaskManager::StoreLoop(uint64_t gen, uint64_t minutes) {
  while (gen == gen_.load()) {
    co_await sleep(std::chrono::minutes(minutes));
    if (gen != gen_.load()) break;
    auto save = [&db = db_] {
      (void)db.StoreHostToJsonFile();
      (void)db.StoreTasksToJsonFile();
      (void)db.StoreClientsToJsonFile();
    };
    co_await run_blocking(save);
  }
}

asio::awaitable<void> TaskManager::ClientStoreLoop(uint64_t gen) {
  while (gen == gen_.load()) {
    co_await sleep(opts_.client_store);
    if (gen != gen_.load()) break;
    if (!db_.ClientsDue()) continue;
    auto flush = [&db = db_] { (void)db.FlushClients(); };
    co_await run_blocking(flush);
  }
}

void TaskManager::Shutdown() {
  gen_++;
  db_.DeferClientStores(false);  // writes what is due
  for (const auto& [id, s] : RunList.Snapshot())
    if (s) (void)s->Close();
  RunList.Clear();
  std::shared_ptr<Bridge> b;
  std::shared_ptr<proxy::PortMux> mux;
  std::vector<std::shared_ptr<proxy::P2PServer>> p2p;
  {
    std::lock_guard lock(mu_);
    b = std::move(bridge_);
    mux = std::move(mux_);
    p2p.swap(p2p_);
  }
  for (const auto& s : p2p) s->Close();
  if (b) {
    b->Close();
    b->CloseSessions();
    b->CloseClient().close();
    b->SecretChan().close();
  }
  if (mux) mux->Close();
}

}  // namespace tuv::engine
