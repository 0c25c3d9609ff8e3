// The bridge against real connections on 127.0.0.1: the device side is the daemon's own
// dialing code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "runtime_test_util.hpp"
#include "base/utils.hpp"
#include "client/daemon.hpp"
#include "engine/bridge.hpp"
#include "engine/registry.hpp"
#include "engine/tasks.hpp"
#include "engine_util.hpp"
#include "transport/mux.hpp"
#include "transport/tcp_stream.hpp"

using namespace tuv;
using namespace tuv::engine;
using namespace tuv::engine::engine_util;
namespace tr = tuv::transport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tuv::test_util::eventually;

namespace {

using test_util::run;

// Suspends the calling coroutine without blocking a runtime thread. The error code comes back as a
// value, so a cancelled timer ends the wait without an exception.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.StartThreads(2);
    dir_ = fs::temp_directory_path() / ("tuv_bridge_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ASSERT_TRUE(registry_.PrepareFolder(dir_.string()));
    registry_.SetDeviceHostSuffix("dev.test");
    registry_.SetChangeHook([this](Change what) {
      if (what == Change::Clients) client_changes_++;
    });
    auto l = tr::TcpListener::Listen(rt_.io().get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(l);
    listener_ = *l;
    BridgeOptions o;
    o.device_host_suffix = "dev.test";
    o.sweep_interval = 50ms;
    o.p2p_addr = "127.0.0.1:7000";
    o.is_running = [this](int64_t id) { return running_.count(id) > 0; };
    o.counted = {&bad_handshake_, &disabled_, &no_key_, &unknown_work_, nullptr};
    bridge_ = std::make_shared<Bridge>(rt_.io().get_executor(), registry_, o);
    asio::co_spawn(rt_.io(), bridge_->StartTunnel(listener_), asio::detached);
    // the task manager's side of CloseClient
    take_closed(bridge_, closed_);
  }

  void TearDown() override {
    bridge_->Close();
    // The sessions end while the threads still run, so their tasks finish before the
    // runtime stops instead of being abandoned on it.
    bridge_->CloseSessions();
    EXPECT_TRUE(eventually([&] { return bridge_->Client.Snapshot().empty(); }));
    bridge_->CloseClient().close();
    rt_.Stop();
    rt_.Join();
    fs::remove_all(dir_);
  }

  // Receives ids until the channel closes (a callback chain: the test needs no coroutine
  // of its own here).
  // The ids arrive on the bridge's threads and are read by the test's.
  struct ClosedIds {
    std::mutex mu;
    std::vector<int64_t> ids;
    size_t count(int64_t id) {
      std::lock_guard lock(mu);
      return std::count(ids.begin(), ids.end(), id);
    }
  };
  static void take_closed(std::shared_ptr<Bridge> b, std::shared_ptr<ClosedIds> out) {
    auto& ch = b->CloseClient();
    ch.async_receive([b = std::move(b), out = std::move(out)](boost::system::error_code ec, int64_t id) mutable {
      if (ec) return;
      {
        std::lock_guard lock(out->mu);
        out->ids.push_back(id);
      }
      take_closed(std::move(b), std::move(out));
    });
  }

  // The version given here is what the bridge should later report for the session.
  client::DaemonOptions device(std::string key) {
    client::DaemonOptions o;
    o.cfg.ServerAddr = listener_->address();
    o.cfg.Vkey = std::move(key);
    o.version = "test-1";
    return o;
  }

  // Performs the whole handshake for one connection. The work type decides what the bridge does
  // with it afterwards, so a complete device needs several calls.
  Result<ConnPtr> dial(std::string key, std::string_view work) { return run(client::Dial(device(key), work)); }

  // Ends a device: its multiplexers and its main connection close, and the bridge lets go
  // of the session and of the multiplexers on its side. The runtime stops when the test
  // ends: a multiplexer whose end was still queued then would never finish (and its
  // streams, which refer to it, would never be freed).
  void EndDevice(int64_t id, tr::Conn& main, std::initializer_list<MuxPtr> device_muxes) {
    std::vector<std::weak_ptr<tr::mux::Mux>> bridge_muxes;
    if (auto s = bridge_->SessionCopy(id)) bridge_muxes = {s->tunnel, s->file};
    for (const auto& m : device_muxes) (void)m->Close();
    main.Close();
    EXPECT_TRUE(eventually([&] {
      return !bridge_->GetSession(id) &&
             std::ranges::all_of(bridge_muxes, [](const auto& w) { return w.expired(); });
    })) << "the bridge kept a session or a multiplexer of device " << id;
  }
  // Runs a coroutine on the bridge's threads and waits for it.
  template <class T>
  T run(asio::awaitable<T> a) {
    return tuv::test_util::RunOn(rt_.io(), std::move(a));
  }

  // The bridge's own threads: they stop in TearDown, before the registry and the bridge go.
  Runtime rt_;
  DbUtils registry_;
  fs::path dir_;
  std::shared_ptr<tr::TcpListener> listener_;
  std::shared_ptr<Bridge> bridge_;
  std::set<int64_t> running_;
  std::shared_ptr<ClosedIds> closed_ = std::make_shared<ClosedIds>();
  std::atomic<int> client_changes_{0};  // what the registry's change hook heard of clients
  // the bridge's refusals by reason
  metrics::Counter bad_handshake_, disabled_, no_key_, unknown_work_;
};

TEST_F(BridgeTest, HandshakeOutcomesAndSessionSweeping) {
  add_client(registry_, 1, "off-key", false);
  add_client(registry_, 2, "device-two");

  // a disabled client hears "vkey" and nothing else
  auto refused = dial("off-key", tr::kWorkMain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "vkey");

  // an unknown key hears "sucs" (visitors carry their own proof), but no other work
  // type gets further: the connection is closed and nothing is registered
  for (auto work : {tr::kWorkMain, tr::kWorkChan, tr::kWorkFile, tr::kWorkConfig, tr::kWorkRegister}) {
    auto stray = dial("nobody", work);
    ASSERT_TRUE(stray) << work;
    auto c = *stray;
    auto closed = run([](ConnPtr c) -> asio::awaitable<bool> {
      char b[4] = {1, 0, 0, 0};  // what "rgst" would read: one hour
      (void)co_await c->Write(std::span<const char>(b, 4));
      char one;
      auto r = co_await c->Read(std::span<char>(&one, 1));
      co_return r.ec == asio::error::eof || r.ec == asio::error::connection_reset;
    }(c));
    EXPECT_TRUE(closed) << work;
    c->Close();
  }
  EXPECT_EQ(bridge_->GetSession(0), nullptr);
  EXPECT_TRUE(bridge_->Register.Snapshot().empty());
  EXPECT_EQ(disabled_.Value(), 1u);
  EXPECT_EQ(no_key_.Value(), 5u);

  // a work type nobody serves is closed as well
  auto odd = dial("device-two", "zzzz");
  ASSERT_TRUE(odd);
  auto odd_closed = run([](ConnPtr c) -> asio::awaitable<bool> {
    char one;
    auto r = co_await c->Read(std::span<char>(&one, 1));
    co_return r.ec == asio::error::eof || r.ec == asio::error::connection_reset;
  }(*odd));
  EXPECT_TRUE(odd_closed);
  EXPECT_EQ(unknown_work_.Value(), 1u);

  // a connection that ends before its handshake is counted as a bad one
  EXPECT_EQ(bad_handshake_.Value(), 0u);
  {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    auto at = listener_->address();
    s.connect({asio::ip::make_address(at.substr(0, at.rfind(':'))),
               static_cast<uint16_t>(std::stoi(at.substr(at.rfind(':') + 1)))});
    s.write_some(asio::buffer("xy", 2));
  }
  EXPECT_TRUE(eventually([&] { return bad_handshake_.Value() == 1; }));

  // main + chan make a usable session (whoever mirrors the engine is told of the
  // connection); a second chan keeps the first multiplexer
  const int before_connect = client_changes_.load();
  auto main = dial("device-two", tr::kWorkMain);
  auto chan = dial("device-two", tr::kWorkChan);
  ASSERT_TRUE(main && chan);
  EXPECT_TRUE(eventually([&] {
    auto s = bridge_->SessionCopy(2);
    return s && s->tunnel && s->signal;
  }));
  EXPECT_TRUE(eventually([&] { return client_changes_.load() > before_connect; }));
  auto first_mux = bridge_->SessionCopy(2)->tunnel;
  auto chan2 = dial("device-two", tr::kWorkChan);
  ASSERT_TRUE(chan2);
  run([]() -> asio::awaitable<void> { co_await pause(200ms); }());
  ASSERT_NE(bridge_->GetSession(2), nullptr) << "a complete session survives the sweeps";
  EXPECT_EQ(bridge_->SessionCopy(2)->tunnel, first_mux);
  EXPECT_EQ(bridge_->SessionVersion(2), "test-1");

  // the signal connection going away ends the session and tells the task manager (and
  // the mirror)
  const int before_close = client_changes_.load();
  (*main)->Close();
  EXPECT_TRUE(eventually([&] { return bridge_->GetSession(2) == nullptr; }));
  EXPECT_TRUE(eventually([&] { return client_changes_.load() > before_close; }));
  EXPECT_TRUE(eventually([&] { return closed_->count(2) == 1; }));
}

TEST_F(BridgeTest, ConfigurationLoopTakesOnlyTheDevicesOwnHostAndAnswersStatus) {
  auto owner = add_client(registry_, 3, "owner-key");
  auto other = add_client(registry_, 5, "abc");
  // records of another device that squat on the owner's name (as an old record file
  // may hold them) neither keep the owner from its host nor take its requests
  for (auto [id, name] : {std::pair{91, "owner-key.dev.test"}, {92, "*.dev.test"}, {93, "*.test"}}) {
    auto squat = std::make_shared<model::Host>();
    squat->Id = id;
    squat->HostName = name;
    squat->Location = "/";
    squat->Scheme = "all";
    squat->Client = other;
    squat->Target.SetTargetStr("127.0.0.1:1");
    ASSERT_TRUE(registry_.NewHost(squat));
  }
  auto announce = [&](ConnPtr c, nlohmann::ordered_json host) {
    const std::string text = host.dump();
    return run([](ConnPtr c, std::string text) -> asio::awaitable<Result<bool>> {
      (void)co_await c->WriteFlag(tr::kNewHost);
      (void)co_await c->WriteLenContent(text);
      co_return co_await c->GetAddStatus();
    }(c, text));
  };
  auto open_conf = [&]() -> ConnPtr {
    auto conf = dial("owner-key", tr::kWorkConfig);
    EXPECT_TRUE(conf);
    if (!conf) return nullptr;
    auto c = *conf;
    char zero = 1;
    run(c->Read(std::span<char>(&zero, 1)));
    EXPECT_EQ(zero, 0);
    return c;
  };
  const auto record = [](std::string name, std::string remark) {
    // a device may ask for what only the operator may set: it is ignored
    return nlohmann::ordered_json{{"Host", name},
                                  {"Scheme", "all"},
                                  {"Remark", remark},
                                  {"CertFilePath", "/etc/shadow"},
                                  {"Target", {{"TargetStr", "127.0.0.1:80"}, {"LocalProxy", true}}}};
  };

  // the device's own host name is taken, without the server-side settings
  auto c = open_conf();
  ASSERT_TRUE(c);
  auto added = announce(c, record("owner-key.dev.test", "h1"));
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  auto h = registry_.GetInfoByHost("owner-key.dev.test", "http", "/");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->Client->Id, 3);
  EXPECT_TRUE((*h)->Announced);
  EXPECT_EQ(registry_.GetInfoByHost("OWNER-KEY.dev.test.", "https", "/x").value(), *h);
  // announced again (a new configuration connection): the first record stays
  auto again = open_conf();
  ASSERT_TRUE(again);
  EXPECT_TRUE(announce(again, record("owner-key.dev.test", "h1")).value_or(false));
  again->Close();
  EXPECT_EQ(registry_.GetInfoByHost("owner-key.dev.test", "http", "/").value(), *h);
  EXPECT_EQ((*h)->Location, "/");
  EXPECT_FALSE((*h)->Target.LocalProxy());
  EXPECT_TRUE((*h)->CertFilePath.empty());

  for (int64_t id : {91, 92, 93}) registry_.DelHost(id);

  // "stus": host remarks, then the remarks of running tunnels, each followed by *#*
  add_tunnel(registry_, 7, owner, "tcp", "127.0.0.1:22", "t1");
  add_tunnel(registry_, 8, owner, "tcp", "127.0.0.1:23", "not-running");
  running_ = {7};
  auto text = run([](ConnPtr c) -> asio::awaitable<Result<std::string>> {
    (void)co_await c->WriteFlag(tr::kWorkStatus);
    const std::string md5 = EncryptMD5("owner-key");
    co_await c->Write(md5);
    co_return co_await c->GetShortLenContent();
  }(c));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "h1*#*t1*#*");
  c->Close();

  // another device's host name, a made-up one under the suffix, or any other name:
  // refused, nothing stored, no client made
  const size_t clients = registry_.db().Clients.Snapshot().size();
  for (std::string name : {"abc.dev.test", "nobody.dev.test", "www.example.org"}) {
    auto other = open_conf();
    ASSERT_TRUE(other);
    auto refused = announce(other, record(name, "x"));
    EXPECT_TRUE(!refused || !*refused) << name;
    EXPECT_FALSE(registry_.GetInfoByHost(name, "http", "/")) << name;
    other->Close();
  }
  EXPECT_EQ(registry_.db().Clients.Snapshot().size(), clients);
  EXPECT_FALSE(registry_.GetClientIdByVkey(EncryptMD5("nobody")));
}

TEST_F(BridgeTest, HealthReportsAndStreamsThroughTheSession) {
  auto c = add_client(registry_, 4, "health-key");
  auto tcp = add_tunnel(registry_, 1, c, "tcp", "10.0.0.9:80");
  auto file = add_tunnel(registry_, 2, c, "file", "");
  auto main = dial("health-key", tr::kWorkMain);
  auto chan = dial("health-key", tr::kWorkChan);
  auto filec = dial("health-key", tr::kWorkFile);
  ASSERT_TRUE(main && chan && filec);
  auto chan_mux = tr::mux::Mux::NewMux((*chan)->stream(), "tcp", 60);
  auto file_mux = tr::mux::Mux::NewMux((*filec)->stream(), "tcp", 60);
  ASSERT_TRUE(eventually([&] {
    auto s = bridge_->SessionCopy(4);
    return s && s->tunnel && s->file;
  }));

  // the only target reported unhealthy: the round robin has nothing left until it is healthy again
  ASSERT_TRUE(run((*main)->SendHealthInfo("10.0.0.9:80", "0")));
  EXPECT_TRUE(eventually([&] { return !tcp->Target.GetRandomTarget(); }));
  EXPECT_EQ(tcp->Target.GetRandomTarget().error().message(), kErrAllTargetsOffline);
  ASSERT_TRUE(run((*main)->SendHealthInfo("10.0.0.9:80", "1")));
  EXPECT_TRUE(eventually([&] { return tcp->Target.GetRandomTarget().has_value(); }));

  // a tcp stream starts with the Link; a file stream comes from the file multiplexer without one
  auto got = run([](std::shared_ptr<Bridge> b, TunnelPtr tcp, TunnelPtr file, MuxPtr chan_mux,
                    MuxPtr file_mux) -> asio::awaitable<std::pair<std::string, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    tr::Link link = tr::NewLink("tcp", "10.0.0.9:80", true, false, "1.2.3.4:5", false);
    tr::Link flink = tr::NewLink("tcp", "", true, true, "1.2.3.4:5", false);
    auto device_side = [](MuxPtr chan_mux, MuxPtr file_mux) -> asio::awaitable<std::pair<std::string, std::string>> {
      auto in = co_await chan_mux->Accept();
      tr::Conn dc(*in);
      auto l = co_await dc.GetLinkInfo();
      auto fin = co_await file_mux->Accept();
      char buf[3];
      co_await tr::read_full(**fin, buf);
      co_return std::pair{l ? l->Host + "|" + l->RemoteAddr : l.error().message(), std::string(buf, 3)};
    };
    auto server_side = [](std::shared_ptr<Bridge> b, TunnelPtr tcp, TunnelPtr file, tr::Link& link,
                          tr::Link& flink) -> asio::awaitable<void> {
      auto s = co_await b->SendLinkInfo(4, link, tcp);
      if (!s) throw std::runtime_error(s.error().message());
      auto fs = co_await b->SendLinkInfo(4, flink, file);
      if (!fs) throw std::runtime_error(fs.error().message());
      co_await (*fs)->write(std::string_view("raw"));
    };
    auto dev = device_side(chan_mux, file_mux);
    auto srv = server_side(b, tcp, file, link, flink);
    auto seen = co_await (std::move(dev) && std::move(srv));
    seen.second += flink.Crypt || flink.Compress ? "|wrapped" : "|plain";
    co_return seen;
  }(bridge_, tcp, file, chan_mux, file_mux));
  EXPECT_EQ(got.first, "10.0.0.9:80|1.2.3.4:5");
  EXPECT_EQ(got.second, "raw|plain");

  // a client without a session
  auto none = run([](std::shared_ptr<Bridge> b) -> asio::awaitable<Result<StreamPtr>> {
    tr::Link link = tr::NewLink("tcp", "x:1", false, false, "", false);
    co_return co_await b->SendLinkInfo(99, link, nullptr);
  }(bridge_));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the client 99 is not connect");
  EndDevice(4, **main, {chan_mux, file_mux});
}

TEST_F(BridgeTest, P2PVisitorIsIntroducedToTheTunnelsDevice) {
  auto c = add_client(registry_, 5, "p2p-key");
  auto t = std::make_shared<Tunnel>();
  t->Id = 1;
  t->Client = c;
  t->Mode = "p2p";
  t->Password = "door";
  t->Target.SetTargetStr("10.0.0.7:22");
  ASSERT_TRUE(registry_.NewTask(t));
  auto main = dial("p2p-key", tr::kWorkMain);
  auto chan = dial("p2p-key", tr::kWorkChan);
  ASSERT_TRUE(main && chan);
  auto chan_mux = tr::mux::Mux::NewMux((*chan)->stream(), "tcp", 60);
  ASSERT_TRUE(eventually([&] {
    auto s = bridge_->SessionCopy(5);
    return s && s->tunnel && s->signal;
  }));
  const std::string key = EncryptMD5("door");

  // what each of the three ends hears: the device's stream, its signal, the visitor
  struct Heard {
    std::string stream, signal, visitor;
  };
  auto heard = run([](ConnPtr visitor, ConnPtr main, MuxPtr mux, std::string key) -> asio::awaitable<Heard> {
    Heard h;
    (void)co_await visitor->Write(key);
    auto in = co_await mux->Accept();
    if (!in) co_return h;
    tr::Conn sc(*in);
    auto link = co_await sc.GetLinkInfo();
    auto skey = co_await sc.GetShortLenContent();
    h.stream = link && skey ? link->ConnType + "|" + link->Host + "|" + *skey : "broken";
    auto flag = co_await main->ReadFlag();
    auto addr = co_await main->GetShortLenContent();
    auto nkey = co_await main->GetShortLenContent();
    h.signal = flag && addr && nkey ? *flag + "|" + *addr + "|" + *nkey : "broken";
    auto told = co_await visitor->GetShortLenContent();
    h.visitor = told ? *told : told.error().message();
    co_return h;
  }(*dial("not-a-device", tr::kWorkP2P), *main, chan_mux, key));
  EXPECT_EQ(heard.stream, "p2p|10.0.0.7:22|" + key);
  EXPECT_EQ(heard.signal, "udpc|127.0.0.1:7000|" + key);
  EXPECT_EQ(heard.visitor, "127.0.0.1:7000");

  // a key no tunnel has: the visitor's connection is closed unanswered
  auto stranger = dial("not-a-device", tr::kWorkP2P);
  ASSERT_TRUE(stranger);
  auto answer = run([](ConnPtr v) -> asio::awaitable<Result<std::string>> {
    (void)co_await v->Write(EncryptMD5("wrong"));
    co_return co_await v->GetShortLenContent();
  }(*stranger));
  EXPECT_FALSE(answer);
  EndDevice(5, **main, {chan_mux});
}

}  // namespace
