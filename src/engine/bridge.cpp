#include "engine/bridge.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "engine/registry.hpp"
#include "transport/raw_connection.hpp"
#include "transport/tcp_stream.hpp"

namespace tuv::engine {

namespace tr = transport;
using namespace std::chrono_literals;

namespace {

// Keep-alive probes every 5 seconds on the socket under a signal connection.
void set_keep_alive(const tr::Stream* s) {
  int fd = tr::NativeSocket(s);
  if (fd < 0) return;
  int on = 1, secs = 5;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

std::string ip_of(std::string_view addr) { return std::string(addr.substr(0, addr.find(':'))); }

}  // namespace

Bridge::Bridge(asio::any_io_executor ex, DbUtils& registry, BridgeOptions o)
    : ex_(ex), registry_(registry), o_(std::move(o)), close_client_(ex, 0), secret_chan_(ex, 0) {
  if (o_.disconnect_time <= 0) o_.disconnect_time = 60;
  if (!o_.copy_pools) o_.copy_pools = std::make_shared<proxy::CopyPools>();
}

Bridge::~Bridge() = default;

void Bridge::Close() {
  closed_ = true;
  std::shared_ptr<tr::Listener> l;
  {
    std::lock_guard lock(listener_mu_);
    l = listener_;
    if (sweep_timer_) sweep_timer_->cancel();
  }
  if (l) l->close();
}

void Bridge::CloseSessions() {
  // Their connections close, so the tasks reading them finish while the I/O threads
  // still run.
  for (const auto& [id, session] : Client.Snapshot()) {
    ConnPtr signal;
    MuxPtr tunnel;
    {
      std::lock_guard lock(client_mutex_);
      signal = session->signal;
      tunnel = session->tunnel;
    }
    if (signal) signal->Close();
    if (tunnel) (void)tunnel->Close();
  }
}

asio::awaitable<Result<void>> Bridge::StartTunnel(std::shared_ptr<tr::Listener> listener) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(listener_mu_);
    listener_ = listener;
    sweep_timer_ = std::make_shared<asio::steady_timer>(ex_);
  }
  if (closed_) listener->close();
  asio::co_spawn(ex_, ping(), asio::detached);
  // GCC 12 and co_await: see README
  tr::ConnHandler handler = [self](StreamPtr s) { return self->ServeConnection(std::move(s)); };
  co_await tr::Accept(*listener, handler);
  co_return ok();
}

SessionPtr Bridge::GetSession(int64_t id) const {
  auto [s, found] = Client.Load(id);
  return found ? s : nullptr;
}

std::string Bridge::SessionVersion(int64_t id) const {
  auto s = GetSession(id);
  if (!s) return "";
  std::lock_guard lock(client_mutex_);
  return s->Version;
}

std::optional<Session> Bridge::SessionCopy(int64_t id) const {
  auto s = GetSession(id);
  if (!s) return std::nullopt;
  std::lock_guard lock(client_mutex_);
  return *s;
}

// ---- handshake ----

asio::awaitable<void> Bridge::ServeConnection(StreamPtr s) {
  auto self = shared_from_this();
  auto c = std::make_shared<tr::Conn>(s);
  const std::string addr = s->remote_address();
  c->SetReadDeadlineBySecond(o_.handshake_timeout);

  char lead[3];
  auto r = co_await tr::read_full(*s, lead);
  if (r.ec) {
    log::info("The client %s connect error", {{"addr", addr}, {"err", tr::IoErrorText(r.ec, r.n)}});
    metrics::Inc(o_.counted.bad_handshake);
    c->Close();
    co_return;
  }
  auto version = co_await c->GetShortLenContent();
  if (!version) {
    log::info("The client %s version does not match err[%s]", {{"addr", addr}, {"err", version.error().message()}});
    metrics::Inc(o_.counted.bad_handshake);
    c->Close();
    co_return;
  }
  if (*version != tr::kProtocolVersion) {
    log::info("The client %s version does not match", {{"addr", addr}});
    metrics::Inc(o_.counted.bad_handshake);
    c->Close();
    co_return;
  }
  auto own = co_await c->GetShortLenContent();
  if (!own) {
    log::info("get client %s version error", {{"err", own.error().message()}});
    metrics::Inc(o_.counted.bad_handshake);
    c->Close();
    co_return;
  }
  const std::string server_version = EncryptMD5(tr::kProtocolVersion);
  if (auto w = co_await c->Write(server_version); w.ec) {
    log::error("write server version to client error", {{"err", w.ec.message()}});
    c->Close();
    co_return;
  }
  c->SetReadDeadlineBySecond(5s);
  char key[32];
  r = co_await tr::read_full(*s, key);
  if (r.ec) {
    log::error("get vKey from client error", {{"err", tr::IoErrorText(r.ec, r.n)}});
    metrics::Inc(o_.counted.bad_handshake);
    c->Close();
    co_return;
  }
  int64_t id = 0;
  if (auto found = registry_.GetIdByVerifyKey(std::string_view(key, 32), addr)) {
    id = *found;
    auto client = registry_.GetClient(id);
    bool enabled = true;
    if (client) {
      std::shared_lock lock((*client)->mu);
      enabled = (*client)->Status;
    }
    if (!enabled) {
      // The daemon closes the connection when it reads "vkey"; we close our end too, so
      // a refused connection never lingers.
      metrics::Inc(o_.counted.disabled_client);
      (void)co_await c->WriteFlag(tr::kVerifyErr);
      c->Close();
      co_return;
    }
  }
  if (auto st = co_await c->WriteFlag(tr::kVerifySuccess); !st) {
    c->Close();
    co_return;
  }
  auto flag = co_await c->ReadFlag();
  if (!flag) {
    log::warn("typeDeal", {{"err", flag.error().message()}, {"flag", ""}});
    metrics::Inc(o_.counted.bad_handshake);
    c->Close();
    co_return;
  }
  // Without a device key only visitors get further: they prove themselves with the
  // digest of a tunnel's password. Anything else would let a stranger hold a session,
  // register an address or announce hosts.
  if (id == 0 && *flag != tr::kWorkSecret && *flag != tr::kWorkP2P) {
    log::info("The client %s has no valid key, work type refused", {{"addr", addr}, {"flag", *flag}});
    metrics::Inc(o_.counted.no_key);
    c->Close();
    co_return;
  }
  co_await ServeWorkType(c, *flag, id, *own);
}

SessionPtr Bridge::session_for(int64_t id, const std::string& version) {
  auto fresh = std::make_shared<Session>();
  fresh->Version = version;
  auto [s, loaded] = Client.LoadOrStore(id, fresh);
  return s;
}

MuxPtr Bridge::new_mux(const ConnPtr& c) {
  tr::mux::MuxOptions mo;
  mo.socket_fd = tr::NativeSocket(c->stream().get());
  mo.window_stalls = o_.counted.window_stalls;
  // thousands of multiplexers: their pings share wake-ups
  mo.ping_grid = std::chrono::milliseconds(100);
  // Each device's connection, its streams and their relays live on one context, which
  // one thread runs.
  if (auto ex = o_.place_connection ? o_.place_connection() : std::nullopt) {
    c->stream()->rehome(*ex);
    mo.own_thread = true;
  }
  // Bytes the handshake read ahead stay with the connection: a Conn with Rb is not
  // expected here, the daemon waits for "sucs" before it writes the work type.
  return tr::mux::Mux::NewMux(c->stream(), o_.tunnel_type, o_.disconnect_time, mo);
}

asio::awaitable<void> Bridge::ServeWorkType(ConnPtr c, std::string flag, int64_t id, std::string version) {
  auto self = shared_from_this();
  const std::string addr = c->RemoteAddr();
  if (flag == tr::kWorkMain) {
    c->SetAlive();
    set_keep_alive(c->stream().get());
    auto s = session_for(id, version);
    bool start_reader = false;
    {
      std::lock_guard lock(client_mutex_);
      start_reader = !s->signal;
      s->signal = c;
      s->Version = version;
    }
    if (start_reader) asio::co_spawn(ex_, GetHealthFromClient(id, c), asio::detached);
    log::info("clientId %d connection succeeded, address:%s ", {{"id", id}, {"addr", addr}});
    registry_.Changed(Change::Clients);  // connected
  } else if (flag == tr::kWorkChan || flag == tr::kWorkFile) {
    c->SetAlive();
    auto s = session_for(id, version);
    std::lock_guard lock(client_mutex_);
    MuxPtr& slot = flag == tr::kWorkChan ? s->tunnel : s->file;
    if (!slot || slot->IsClose()) slot = new_mux(c);
    // an open multiplexer is kept; this connection stays unused until the daemon drops it
  } else if (flag == tr::kWorkConfig) {
    c->SetAlive();
    ClientPtr client;
    if (auto found = registry_.GetClient(id)) client = *found;
    // the configuration loop opens with one byte 0
    static constexpr char kZero = 0;
    if (auto w = co_await c->Write(std::span<const char>(&kZero, 1)); w.ec) {
      c->Close();
      co_return;
    }
    asio::co_spawn(ex_, ServeConfigConnection(c, client), asio::detached);
  } else if (flag == tr::kWorkRegister) {
    // the hours arrive under the handshake's deadline
    char b[4];
    auto r = co_await tr::read_full(*c->stream(), b);
    c->SetAlive();
    if (!r.ec) {
      int32_t hours = 0;
      std::memcpy(&hours, b, 4);  // little-endian wire, little-endian host
      Register.Store(ip_of(addr), std::chrono::system_clock::now() + std::chrono::hours(hours));
    }
  } else if (flag == tr::kWorkSecret) {
    char b[32];
    auto r = co_await tr::read_full(*c->stream(), b);
    c->SetAlive();
    if (r.ec) {
      log::error("secret error, failed to match the key successfully");
      c->Close();
      co_return;
    }
    tr::Secret secret{std::string(b, 32), c};
    auto [ec] = co_await secret_chan_.async_send(boost::system::error_code{}, std::move(secret), kTuple);
    if (ec) c->Close();
  } else if (flag == tr::kWorkP2P) {
    co_await p2p(c);
  } else {
    // A work type nobody serves would hold the connection open unread for ever.
    log::info("The client %s asked for an unknown work type", {{"addr", addr}, {"flag", flag}});
    metrics::Inc(o_.counted.unknown_work_type);
    c->Close();
  }
}

asio::awaitable<void> Bridge::p2p(ConnPtr c) {
  char b[32];
  auto r = co_await tr::read_full(*c->stream(), b);
  c->SetAlive();
  if (r.ec) {
    log::error("p2p error,", {{"err", tr::IoErrorText(r.ec, r.n)}});
    c->Close();
    co_return;
  }
  auto t = registry_.GetTaskByMd5Password(std::string_view(b, 32));
  if (!t) {
    log::error("p2p error, failed to match the key successfully");
    c->Close();
    co_return;
  }
  int64_t client_id = 0;
  {
    std::shared_lock lock(t->mu);
    if (t->Client) client_id = t->Client->Id;
  }
  auto s = GetSession(client_id);
  ConnPtr signal;
  if (s) {
    std::lock_guard lock(client_mutex_);
    signal = s->signal;
  }
  if (!signal) co_return;
  // The device alone does not know where this tunnel leads: tell it on a stream of its
  // own before the notice. A device that cannot take the stream still gets the notice.
  const std::string key(b, 32);
  auto link = tr::NewLink(std::string(tr::kConnP2P), t->Target.TargetStr(), false, false, c->RemoteAddr(), false);
  if (auto st = co_await SendLinkInfo(client_id, link, t); st) {
    (void)co_await (*st)->write(tr::GetLenBytes(key));
    (*st)->close();
  } else {
    log::warn("p2p target not sent to the client", {{"clientId", client_id}, {"err", st.error().message()}});
  }
  std::string to_client(tr::kNewUdpConn);
  to_client += tr::GetLenBytes(o_.p2p_addr);
  to_client += tr::GetLenBytes(key);
  (void)co_await signal->Write(to_client);
  (void)co_await c->WriteLenContent(o_.p2p_addr);
}

// ---- configuration connection ----

asio::awaitable<void> Bridge::ServeConfigConnection(ConnPtr c, ClientPtr client) {
  auto self = shared_from_this();
  bool failed = false;
  for (;;) {
    // a configuration connection that falls silent is ended
    c->SetReadDeadlineBySecond(o_.config_idle_timeout);
    auto flag = co_await c->ReadFlag();
    if (!flag) break;
    if (*flag == tr::kNewHost) {
      nlohmann::json j;
      auto st = co_await c->ReadJson(j);
      HostPtr h;
      if (st && !j.is_discarded() && j.is_object()) {
        if (auto parsed = HostFromJson(Json::parse(j.dump()))) h = *parsed;
      }
      if (!h) {
        failed = true;
        break;
      }
      // the registry writes its record files: off the I/O threads
      auto place = [this, h, client] { return place_host(h, client); };
      if (co_await run_blocking(place)) {
        (void)co_await c->WriteAddOk();
        continue;
      }
      failed = true;
      break;
    }
    if (*flag == tr::kWorkStatus) {
      char b[32];
      auto r = co_await tr::read_full(*c->stream(), b);
      if (r.ec) break;
      auto id = registry_.GetClientIdByVkey(std::string_view(b, 32));
      if (!id) break;
      std::string text;
      for (const auto& [hid, h] : registry_.db().Hosts.Snapshot()) {
        std::shared_lock lock(h->mu);
        if (h->Client && h->Client->Id == *id) text += h->Remark + std::string(tr::kConnDataSeq);
      }
      auto tasks = registry_.db().Tasks.Snapshot();
      std::sort(tasks.begin(), tasks.end(), [](auto& a, auto& b) { return a.first < b.first; });
      for (const auto& [tid, t] : tasks) {
        std::shared_lock lock(t->mu);
        if (t->Client && t->Client->Id == *id && o_.is_running && o_.is_running(tid))
          text += t->Remark + std::string(tr::kConnDataSeq);
      }
      if (auto st = co_await c->WriteLenContent(text); !st) break;
      continue;
    }
    // any other flag: read the next one
  }
  if (failed) {
    (void)co_await c->WriteAddFail();
    if (client) co_await DelClient(client->Id);
  } else {
    c->Close();
  }
}

bool Bridge::place_host(const HostPtr& h, const ClientPtr& client) {
  if (!client) return false;
  std::string key;
  {
    std::shared_lock lock(client->mu);
    key = client->VerifyKey;
  }
  std::string domain;
  {
    std::unique_lock lock(h->mu);
    h->Id = registry_.GetHostId();
    h->NoStore = true;
    h->Announced = true;
    h->Client = client;
    // What the server does on a host's behalf is the operator's to set, never the
    // device's: an announced host always leads into the device.
    h->Target.SetLocalProxy(false);
    h->CertFilePath.clear();
    h->KeyFilePath.clear();
    h->IsClose = false;
    if (h->Location.empty()) h->Location = "/";
    domain = h->HostName;
  }
  h->Flow.Reset();
  // A device announces its own device host name and nothing else.
  if (o_.device_host_suffix.empty() || key.empty() || domain != key + "." + o_.device_host_suffix) {
    log::warn("the client %d announced a host that is not its own",
              {{"clientId", client->Id}, {"host", MaskDeviceHost(domain, o_.device_host_suffix)}});
    return false;
  }
  // Its own name is the device's whatever other host records say (the host lookup
  // answers it only from this announcement).
  return registry_.NewDeviceHost(h).has_value();
}

// ---- health ----

void Bridge::apply_health(int64_t id, const tr::HealthInfo& h) {
  // Tunnels (of mode "tcp" only) and hosts of this client carry the same target rules.
  auto apply = [&](auto& rec, bool eligible) {
    std::unique_lock lock(rec.mu);
    if (!eligible || !rec.Client || rec.Client->Id != id) return;
    if (!h.healthy) {
      if (rec.Target.TargetStr().find(h.target) != std::string::npos)
        rec.Target.MarkUnhealthy(h.target, rec.Health.HealthRemoveArr);
    } else {
      rec.Target.MarkHealthy(h.target, rec.Health.HealthRemoveArr);
    }
  };
  for (const auto& t : registry_.db().Tasks.Values()) {
    bool tcp = false;
    {
      std::shared_lock lock(t->mu);
      tcp = t->Mode == "tcp";
    }
    apply(*t, tcp);
  }
  for (const auto& host : registry_.db().Hosts.Values()) apply(*host, true);
}

asio::awaitable<void> Bridge::GetHealthFromClient(int64_t id, ConnPtr c) {
  auto self = shared_from_this();
  for (;;) {
    // Between reports the connection is waited on without a read (and its coroutines and
    // buffers) in progress; a failure shows in the read that follows.
    if (c->Rb().empty()) (void)co_await c->stream()->wait_readable();
    auto h = co_await c->GetHealthInfo();
    if (!h) break;
    apply_health(id, *h);
  }
  co_await DelClient(id);
}

// ---- sessions ----

asio::awaitable<void> Bridge::DelClient(int64_t id) {
  auto self = shared_from_this();
  auto [s, found] = Client.LoadAndDelete(id);
  if (!found) co_return;
  registry_.Changed(Change::Clients);  // disconnected
  ConnPtr signal;
  {
    std::lock_guard lock(client_mutex_);
    signal = s->signal;
  }
  if (signal) signal->Close();
  auto client = registry_.GetClient(id);
  if (!client) co_return;
  bool hidden = false;
  {
    std::shared_lock lock((*client)->mu);
    hidden = (*client)->NoDisplay;
  }
  if (hidden) co_return;
  (void)co_await close_client_.async_send(boost::system::error_code{}, id, kTuple);
}

asio::awaitable<void> Bridge::ping() {
  auto self = shared_from_this();
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(listener_mu_);
    timer = sweep_timer_;
  }
  while (!closed_) {
    timer->expires_after(o_.sweep_interval);
    co_await timer->async_wait(kTuple);
    if (closed_) break;
    std::vector<int64_t> marked;
    for (const auto& [id, s] : Client.Snapshot()) {
      std::lock_guard lock(client_mutex_);
      if (!s->tunnel || !s->signal) {
        if (++s->retry_time >= 3) marked.push_back(id);
      } else if (s->tunnel->IsClose()) {
        marked.push_back(id);
      }
    }
    for (int64_t id : marked) {
      log::info("the client %d closed", {{"id", id}});
      co_await DelClient(id);
    }
  }
}

// ---- streams ----

std::optional<asio::any_io_executor> Bridge::HomeExecutor(int64_t client_id) {
  auto s = GetSession(client_id);
  if (!s) return std::nullopt;
  MuxPtr mux;
  {
    std::lock_guard lock(client_mutex_);
    mux = s->tunnel;
  }
  if (!mux || mux->IsClose()) return std::nullopt;
  return mux->own_executor();
}

asio::awaitable<Result<StreamPtr>> Bridge::SendLinkInfo(int64_t client_id, tr::Link& link, TunnelPtr t) {
  auto self = shared_from_this();
  if (link.LocalProxy) {
    auto s = co_await tr::TcpStream::Connect(link.Host);
    if (!s) co_return fail(s.error());
    co_return StreamPtr(*s);
  }
  auto s = GetSession(client_id);
  if (!s) co_return fail("the client " + std::to_string(client_id) + " is not connect");
  if (o_.ip_verify) {
    const std::string ip = ip_of(link.RemoteAddr);
    auto [expiry, found] = Register.Load(ip);
    if (!found) co_return fail("The ip " + ip + " is not in the validation list");
    if (expiry <= std::chrono::system_clock::now()) co_return fail("The validity of the ip " + ip + " has expired");
  }
  bool file_mode = false;
  if (t) {
    std::shared_lock lock(t->mu);
    file_mode = t->Mode == "file";
  }
  MuxPtr mux;
  {
    std::lock_guard lock(client_mutex_);
    mux = file_mode ? s->file : s->tunnel;
  }
  if (!mux) co_return fail(std::string(kErrClientConnect));
  auto stream = co_await mux->NewConn();
  if (!stream) co_return fail(stream.error());
  StreamPtr out = *stream;
  if (file_mode) {
    link.Crypt = false;
    link.Compress = false;
    co_return out;
  }
  tr::Conn c(out);
  if (auto st = co_await c.SendInfo(link, ""); !st) {
    log::info("new connect error ,the target %s refuse to connect", {{"host", link.Host}});
    out->close();
    co_return fail(st.error());
  }
  co_return out;
}

}  // namespace tuv::engine
