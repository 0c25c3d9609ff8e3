#include "client/daemon.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/utils.hpp"
#include "client/activity.hpp"
#include "client/backoff.hpp"
#include "client/file_server.hpp"
#include "client/health.hpp"
#include "client/p2p_provider.hpp"
#include "client/probe.hpp"
#include "client/streams.hpp"
#include "transport/kcp.hpp"
#include "transport/mux.hpp"
#include "transport/tcp_stream.hpp"

namespace tuv::client {
namespace tr = tuv::transport;
using namespace std::chrono_literals;

namespace {


// The signal connection carries notices from the server; when it fails, the tunnel
// multiplexer is closed, which ends the session. A P2P notice ("udpc", the rendezvous
// address and the visitor's key) starts the meeting with that visitor.
asio::awaitable<void> watch_signal(std::shared_ptr<tr::Conn> conn, std::shared_ptr<tr::mux::Mux> mux,
                                   std::shared_ptr<P2PProvider> p2p) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto notice = co_await ReadSignalNotice(*conn);
    if (!notice) break;
    if (*notice) {
      log::info("p2p visitor waiting", {{"addr", (*notice)->addr}});
      asio::co_spawn(ex, p2p->Serve(std::move((*notice)->addr), std::move((*notice)->key)), asio::detached);
    }
  }
  (void)mux->Close();
}

bool over_kcp(const DaemonOptions& o) { return EqualFold(o.cfg.ConnType, "kcp"); }

// The transport name a multiplexer over the bridge gets; its ping check follows from it.
std::string mux_conn_type(const DaemonOptions& o) { return over_kcp(o) ? "kcp" : "tcp"; }

// A connection to the bridge: TCP, or a KCP session of its own.
asio::awaitable<Result<tr::StreamPtr>> connect_bridge(const DaemonOptions& o) {
  if (over_kcp(o)) {
    auto ex = co_await asio::this_coro::executor;
    // GCC 12 and co_await: see README
    const tr::KcpOptions ko;
    auto s = co_await tr::KcpDial(ex, o.cfg.ServerAddr, ko);
    co_return s;
  }
  auto s = co_await ConnectWithin(o.cfg.ServerAddr, 10s);
  if (!s) co_return fail(s.error());
  co_return tr::StreamPtr(*s);
}

tr::mux::MuxOptions mux_options(const std::shared_ptr<tr::Conn>& c, bool own_thread) {
  tr::mux::MuxOptions mo;
  mo.own_thread = own_thread;
  // A device carries a few streams: 32 KiB gathered writes (and a 64 KiB read buffer)
  // instead of the server's 256 KiB ones keep an idle multiplexer small.
  mo.batch_bytes = 32 * 1024;
  if (auto* tcp = dynamic_cast<tr::TcpStream*>(c->stream().get())) mo.socket_fd = tcp->socket().native_handle();
  return mo;
}

asio::awaitable<void> serve_files(std::shared_ptr<const FileServer> files, tr::StreamPtr s) {
  co_await files->Serve(std::move(s));
}

}  // namespace

std::string HandshakeKey(const std::string& vkey) { return vkey.size() == 32 ? vkey : EncryptMD5(vkey); }

std::string DeviceHostRecord(const DaemonOptions& o, const DeviceFacts& facts) {
  nlohmann::ordered_json host;
  host["Host"] = o.cfg.Vkey + "." + o.cfg.DeviceHostSuffix;
  host["Location"] = "/";
  host["Scheme"] = "all";
  host["Remark"] = DeviceRemarkJson(facts);
  host["Target"] = {{"TargetStr", "127.0.0.1:" + std::to_string(o.cfg.Web.Port)}};
  return host.dump();
}

asio::awaitable<Result<std::shared_ptr<tr::Conn>>> Dial(const DaemonOptions& o, std::string_view work) {
  auto s = co_await connect_bridge(o);
  if (!s) co_return fail(s.error());
  auto c = std::make_shared<tr::Conn>(*s);
  c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  const std::string key = HandshakeKey(o.cfg.Vkey);
  if (auto st = co_await Handshake(*c, key, o.version, work); !st) co_return fail(st.error());
  c->SetReadDeadline(std::nullopt);
  co_return c;
}

asio::awaitable<Result<void>> Handshake(tr::Conn& c, std::string_view key, std::string_view version,
                                        std::string_view work) {
  auto w = co_await c.Write(std::span<const char>("TST", 3));
  if (w.ec) co_return fail("write handshake: " + w.ec.message());
  if (auto st = co_await c.WriteLenContent(tr::kProtocolVersion); !st) co_return fail(st.error());
  if (auto st = co_await c.WriteLenContent(version); !st) co_return fail(st.error());
  char answer[32];
  auto r = co_await tr::read_full(*c.stream(), answer);
  if (r.ec) co_return fail("read server version: " + r.ec.message());
  if (std::string_view(answer, 32) != EncryptMD5(tr::kProtocolVersion))
    co_return fail("the server speaks another protocol version");
  w = co_await c.Write(key);
  if (w.ec) co_return fail("write key: " + w.ec.message());
  auto flag = co_await c.ReadFlag();
  if (!flag) co_return fail(flag.error());
  if (*flag == tr::kVerifyErr) co_return fail(std::string(tr::kVerifyErr));
  if (*flag != tr::kVerifySuccess) co_return fail("unexpected handshake answer " + *flag);
  if (auto st = co_await c.WriteFlag(work); !st) co_return fail(st.error());
  co_return ok();
}

asio::awaitable<Result<std::optional<VisitorNotice>>> ReadSignalNotice(tr::Conn& c) {
  auto flag = co_await c.ReadFlag();
  if (!flag) co_return fail(flag.error());
  if (*flag != tr::kNewUdpConn) co_return std::optional<VisitorNotice>();
  auto addr = co_await c.GetShortLenContent();
  if (!addr) co_return fail(addr.error());
  auto key = co_await c.GetShortLenContent();
  if (!key) co_return fail(key.error());
  co_return std::optional<VisitorNotice>(VisitorNotice{std::move(*addr), std::move(*key)});
}

Daemon::Daemon(DaemonOptions o)
    : o_(std::move(o)), activity_(std::make_shared<Activity>()), p2p_(std::make_shared<P2PProvider>(o_.cfg.ServerAddr)) {
  if (!o_.cfg.File.empty()) files_ = std::make_shared<const FileServer>(o_.cfg.File);
}

Daemon::~Daemon() = default;

void Daemon::Stop() {
  stopped_ = true;
  EndSession();
}

void Daemon::EndSession() {
  std::vector<tr::StreamPtr> live;
  std::shared_ptr<tr::mux::Mux> file_mux;
  std::shared_ptr<HealthMonitor> health;
  {
    std::lock_guard lock(mu_);
    active_ = 0;
    live.swap(live_);
    file_mux.swap(file_mux_);
    health.swap(health_);
  }
  for (auto& s : live) s->close();
  if (file_mux) (void)file_mux->Close();
  if (health) health->Stop();
}

asio::awaitable<void> Daemon::Run() {
  auto self = shared_from_this();  // the daemon outlives its own loop and its streams
  auto ex = co_await asio::this_coro::executor;
  Backoff backoff(o_.min_backoff, o_.max_backoff, o_.backoff_seed);
  while (!stopped_) {
    auto began = std::chrono::steady_clock::now();
    auto st = co_await Session();
    if (stopped_) break;
    if (std::chrono::steady_clock::now() - began > 30s) backoff.Reset();
    const auto wait = backoff.Next();
    const std::string why = st ? std::string("session ended") : st.error().message();
    log::warn("connection to the server lost, reconnecting",
              {{"err", why}, {"addr", o_.cfg.ServerAddr}, {"retryIn", wait}});
    activity_->Fail("connection to the server lost", o_.cfg.ServerAddr + ": " + why);
    asio::steady_timer t(ex, wait);
    co_await t.async_wait(kTuple);
  }
}

asio::awaitable<Result<void>> Daemon::Announce(std::string local_address) {
  DeviceFacts facts;
  facts.remark = o_.cfg.Remark;
  facts.arch = MachineArch();
  facts.version = o_.version;
  facts.iip = IntranetIp(local_address);
  facts.vidmora_api = o_.vidmora_api;
  facts.login_time = std::chrono::system_clock::now();
  if (!o_.cfg.WhatIsMyIPURL.empty()) {
    auto eip = co_await FetchPublicIp(o_.cfg.WhatIsMyIPURL, o_.eip_timeout);
    if (eip) facts.eip = *eip;
    else {
      log::warn("ask for the public address", {{"err", eip.error().message()}});
      activity_->Fail("ask for the public address", eip.error().message());
    }
  }

  auto c = co_await Dial(o_, tr::kWorkConfig);
  if (!c) co_return fail(c.error());
  char zero = 1;
  auto r = co_await (*c)->Read(std::span<char>(&zero, 1));
  if (r.ec || zero != 0) co_return fail("configuration connection refused");
  if (auto st = co_await (*c)->WriteFlag(tr::kNewHost); !st) co_return st;
  // GCC 12 and co_await: see README
  const std::string record = DeviceHostRecord(o_, facts);
  if (auto st = co_await (*c)->WriteLenContent(record); !st) co_return st;
  auto added = co_await (*c)->GetAddStatus();
  (*c)->Close();
  if (!added) co_return fail(added.error());
  if (!*added) co_return fail("the server refused the device host");
  log::info("device host announced", {{"arch", facts.arch}, {"iip", facts.iip}, {"eip", facts.eip}});
  co_return ok();
}

asio::awaitable<void> Daemon::AnnounceTask(std::string local_address) {
  auto self = shared_from_this();
  auto st = co_await Announce(std::move(local_address));
  if (!st) {
    log::warn("announce device host", {{"err", st.error().message()}});
    activity_->Fail("announce device host", st.error().message());
  }
}

asio::awaitable<void> Daemon::FileLoop(int session) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  while (!stopped_ && active_ == session) {
    auto c = co_await Dial(o_, tr::kWorkFile);
    if (c) {
      auto mux = tr::mux::Mux::NewMux((*c)->stream(), mux_conn_type(o_), 0, mux_options(*c, o_.own_thread));
      bool current = false;
      {
        std::lock_guard lock(mu_);
        current = !stopped_ && active_ == session;
        if (current) file_mux_ = mux;
      }
      if (!current) {
        (void)mux->Close();
        break;
      }
      for (;;) {
        auto s = co_await mux->Accept();
        if (!s) break;
        asio::co_spawn(ex, serve_files(files_, *s), asio::detached);
      }
      (void)mux->Close();
    } else {
      log::warn("file-mode connection", {{"err", c.error().message()}});
      activity_->Fail("file-mode connection", c.error().message());
    }
    if (stopped_ || active_ != session) break;
    asio::steady_timer t(ex, o_.file_retry);
    co_await t.async_wait(kTuple);
  }
}

asio::awaitable<Result<void>> Daemon::Session() {
  auto main = co_await Dial(o_, tr::kWorkMain);
  if (!main) co_return fail(main.error());
  auto chan = co_await Dial(o_, tr::kWorkChan);
  if (!chan) {
    (*main)->Close();
    co_return fail(chan.error());
  }
  auto mux = tr::mux::Mux::NewMux((*chan)->stream(), mux_conn_type(o_), 0, mux_options(*chan, o_.own_thread));
  auto ex = co_await asio::this_coro::executor;
  const int session = ++sessions_;
  {
    std::lock_guard lock(mu_);
    active_ = session;
    live_ = {(*main)->stream(), (*chan)->stream()};
    if (!o_.cfg.HealthCheck.empty()) {
      health_ = std::make_shared<HealthMonitor>(ex, o_.cfg.HealthCheck, *main);
      health_->Start();
    }
  }
  if (stopped_) EndSession();
  connected_ = true;
  log::info("connected to the server", {{"addr", o_.cfg.ServerAddr}});
  asio::co_spawn(ex, watch_signal(*main, mux, p2p_), asio::detached);
  if (files_) asio::co_spawn(ex, FileLoop(session), asio::detached);
  // the announcement may wait for the public address: streams are served meanwhile
  if (o_.cfg.Web.Port > 0) asio::co_spawn(ex, AnnounceTask((*main)->stream()->local_address()), asio::detached);
  Result<void> end;
  for (;;) {
    auto s = co_await mux->Accept();
    if (!s) {
      end = fail(s.error());
      break;
    }
    asio::co_spawn(ex, ServeTunnelStream(*s, activity_, p2p_), asio::detached);
  }
  connected_ = false;
  (void)mux->Close();
  EndSession();
  co_return end;
}

}  // namespace tuv::client
