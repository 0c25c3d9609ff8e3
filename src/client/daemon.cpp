#include "client/daemon.hpp"

#include <sys/utsname.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utils.hpp"
#include "transport/copy.hpp"
#include "transport/mux.hpp"
#include "transport/tcp_stream.hpp"
#include "transport/wrap.hpp"

namespace tuv::client {
namespace tr = tuv::transport;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kDatagram = 1672;

// The signal connection carries notices from the server; when it fails, the tunnel
// multiplexer is closed, which ends the session.
asio::awaitable<void> watch_signal(std::shared_ptr<tr::Conn> conn, std::shared_ptr<tr::mux::Mux> mux) {
  for (;;) {
    auto flag = co_await conn->ReadFlag();
    if (!flag) break;
  }
  (void)mux->Close();
}

// UDP target: each stream read carries one datagram, each datagram goes back as one write.
asio::awaitable<void> relay_udp(tr::StreamPtr s, const std::string& target) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = tr::SplitHostPort(target);
  if (!hp) {
    log::warn("bad udp target", {{"addr", target}, {"err", hp.error().message()}});
    s->close();
    co_return;
  }
  asio::ip::udp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp->first, std::to_string(hp->second), kTuple);
  if (rec || results.empty()) {
    log::warn("resolve udp target", {{"addr", target}, {"err", rec.message()}});
    s->close();
    co_return;
  }
  asio::ip::udp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(*results.begin(), kTuple);
  if (cec) {
    log::warn("connect udp target", {{"addr", target}, {"err", cec.message()}});
    s->close();
    co_return;
  }
  // each direction ends the pair when it stops
  auto end = [&] {
    boost::system::error_code ignored;
    sock.close(ignored);
    s->close();
  };
  auto up = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(kDatagram);
    for (;;) {
      auto r = co_await s->read_some(buf);
      if (r.n > 0) co_await sock.async_send(asio::buffer(buf.data(), r.n), kTuple);
      if (r.ec) break;
    }
    end();
  };
  auto down = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(kDatagram);
    for (;;) {
      auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), kTuple);
      if (ec) break;
      auto w = co_await s->write(std::span<const char>(buf.data(), n));
      if (w.ec) break;
    }
    end();
  };
  co_await (up() && down());
}

asio::awaitable<Result<std::shared_ptr<tr::TcpStream>>> connect_within(std::string address,
                                                                       std::chrono::nanoseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout > 0ns ? timeout : std::chrono::nanoseconds(tr::kLinkTimeoutNs));
  auto r = co_await (tr::TcpStream::Connect(address) || timer.async_wait(kTuple));
  if (r.index() == 1) co_return fail("dial tcp " + address + ": i/o timeout");
  co_return std::move(std::get<0>(r));
}

}  // namespace

std::string HandshakeKey(const std::string& vkey) { return vkey.size() == 32 ? vkey : EncryptMD5(vkey); }

std::string DeviceHostRecord(const DaemonOptions& o, std::chrono::system_clock::time_point login) {
  struct utsname u {};
  uname(&u);
  nlohmann::ordered_json remark;
  if (!o.cfg.Remark.empty()) remark["remark"] = o.cfg.Remark;
  remark["system"] = "linux";
  remark["arch"] = u.machine;
  if (!o.version.empty()) remark["version"] = o.version;
  remark["login_time"] = Time::Local(login).RFC3339();
  remark["ssh"] = nlohmann::ordered_json::object();
  nlohmann::ordered_json host;
  host["Host"] = o.cfg.Vkey + "." + o.device_host_suffix;
  host["Location"] = "/";
  host["Scheme"] = "all";
  host["Remark"] = remark.dump();
  host["Target"] = {{"TargetStr", "127.0.0.1:" + std::to_string(o.cfg.Web.Port)}};
  return host.dump();
}

asio::awaitable<Result<std::shared_ptr<tr::Conn>>> Dial(const DaemonOptions& o, std::string_view work) {
  auto s = co_await connect_within(o.cfg.ServerAddr, 10s);
  if (!s) co_return fail(s.error());
  auto c = std::make_shared<tr::Conn>(*s);
  c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto w = co_await c->Write(std::span<const char>("TST", 3));
  if (w.ec) co_return fail("write handshake: " + w.ec.message());
  if (auto st = co_await c->WriteLenContent(tr::kProtocolVersion); !st) co_return fail(st.error());
  if (auto st = co_await c->WriteLenContent(o.version); !st) co_return fail(st.error());
  char answer[32];
  auto r = co_await tr::read_full(*c->stream(), answer);
  if (r.ec) co_return fail("read server version: " + r.ec.message());
  if (std::string_view(answer, 32) != EncryptMD5(tr::kProtocolVersion))
    co_return fail("the server speaks another protocol version");
  const std::string key = HandshakeKey(o.cfg.Vkey);
  w = co_await c->Write(key);
  if (w.ec) co_return fail("write key: " + w.ec.message());
  auto flag = co_await c->ReadFlag();
  if (!flag) co_return fail(flag.error());
  if (*flag == tr::kVerifyErr) co_return fail(std::string(tr::kVerifyErr));
  if (*flag != tr::kVerifySuccess) co_return fail("unexpected handshake answer " + *flag);
  if (auto st = co_await c->WriteFlag(work); !st) co_return fail(st.error());
  c->SetReadDeadline(std::nullopt);
  co_return c;
}

void Daemon::Stop() {
  stopped_ = true;
  std::lock_guard lock(mu_);
  for (auto& s : live_) s->close();
}

asio::awaitable<void> Daemon::Run() {
  auto self = shared_from_this();  // the daemon outlives its own loop and its streams
  auto ex = co_await asio::this_coro::executor;
  auto backoff = o_.min_backoff;
  while (!stopped_) {
    auto began = std::chrono::steady_clock::now();
    auto st = co_await Session();
    if (stopped_) break;
    if (std::chrono::steady_clock::now() - began > 30s) backoff = o_.min_backoff;
    log::warn("connection to the server lost, reconnecting",
              {{"err", st ? std::string("session ended") : st.error().message()},
               {"addr", o_.cfg.ServerAddr},
               {"retryIn", backoff}});
    asio::steady_timer t(ex, backoff);
    co_await t.async_wait(kTuple);
    backoff = std::min(backoff * 2, o_.max_backoff);
  }
}

asio::awaitable<Status> Daemon::Announce() {
  auto c = co_await Dial(o_, tr::kWorkConfig);
  if (!c) co_return fail(c.error());
  char zero = 1;
  auto r = co_await (*c)->Read(std::span<char>(&zero, 1));
  if (r.ec || zero != 0) co_return fail("configuration connection refused");
  if (auto st = co_await (*c)->WriteFlag(tr::kNewHost); !st) co_return st;
  // GCC 12 and co_await: see README
  const std::string record = DeviceHostRecord(o_, std::chrono::system_clock::now());
  if (auto st = co_await (*c)->WriteLenContent(record); !st) co_return st;
  auto added = co_await (*c)->GetAddStatus();
  (*c)->Close();
  if (!added) co_return fail(added.error());
  if (!*added) co_return fail("the server refused the device host");
  co_return ok();
}

asio::awaitable<Status> Daemon::Session() {
  auto main = co_await Dial(o_, tr::kWorkMain);
  if (!main) co_return fail(main.error());
  auto chan = co_await Dial(o_, tr::kWorkChan);
  if (!chan) {
    (*main)->Close();
    co_return fail(chan.error());
  }
  tr::mux::MuxOptions mo;
  if (auto* tcp = dynamic_cast<tr::TcpStream*>((*chan)->stream().get())) mo.socket_fd = tcp->socket().native_handle();
  auto mux = tr::mux::Mux::NewMux((*chan)->stream(), "tcp", 60, mo);
  {
    std::lock_guard lock(mu_);
    live_ = {(*main)->stream(), (*chan)->stream()};
  }
  if (stopped_) Stop();
  sessions_++;
  connected_ = true;
  log::info("connected to the server", {{"addr", o_.cfg.ServerAddr}});
  if (o_.cfg.Web.Port > 0 && !o_.device_host_suffix.empty()) {
    if (auto st = co_await Announce(); !st) log::warn("announce device host", {{"err", st.error().message()}});
  }

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watch_signal(*main, mux), asio::detached);
  Status end;
  for (;;) {
    auto s = co_await mux->Accept();
    if (!s) {
      end = fail(s.error());
      break;
    }
    asio::co_spawn(ex, ServeStream(*s), asio::detached);
  }
  connected_ = false;
  (void)mux->Close();
  (*main)->Close();
  (*chan)->Close();
  {
    std::lock_guard lock(mu_);
    live_.clear();
  }
  co_return end;
}

asio::awaitable<void> Daemon::ServeStream(tr::StreamPtr s) {
  tr::Conn c(s);
  auto link = co_await c.GetLinkInfo();
  if (!link) {
    log::warn("read link", {{"err", link.error().message()}});
    s->close();
    co_return;
  }
  if (link->ConnType == tr::kConnUdp || link->ConnType == tr::kConnUdp5) {
    co_await relay_udp(s, link->Host);
    co_return;
  }
  auto target = co_await connect_within(link->Host, std::chrono::nanoseconds(link->Option.Timeout));
  if (!target) {
    log::warn("connect to target", {{"addr", link->Host}, {"err", target.error().message()}});
    s->close();
    co_return;
  }
  auto wrapped = tr::GetConn(s, link->Crypt, link->Compress, nullptr, false);
  co_await tr::CopyBothWays(wrapped, *target);
}

}  // namespace tuv::client
