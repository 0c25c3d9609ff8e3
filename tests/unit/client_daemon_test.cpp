// The daemon against a stand-in for the server's side of the handshake: the key, the
// announcement and the streams it serves.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "runtime_test_util.hpp"
#include "base/utils.hpp"
#include "client/daemon.hpp"
#include "client_util.hpp"
#include "transport/kcp.hpp"
#include "transport/mux.hpp"
#include "transport/tcp_stream.hpp"

using namespace tuv;
using namespace tuv::client_util;
namespace tr = tuv::transport;
using namespace std::chrono_literals;

namespace {

using test_util::run;

// The server's side of the handshake, enough to accept one device and record what its
// connections asked for.
struct FakeBridge : std::enable_shared_from_this<FakeBridge> {
  std::shared_ptr<tr::Listener> listener;
  std::string key;  // the 32 bytes a device must present
  std::promise<std::shared_ptr<tr::mux::Mux>> chan;
  std::promise<std::string> host_record;
  std::promise<std::string> own_version;
  bool chan_set = false, host_set = false, version_set = false;
  std::mutex mu;
  std::vector<tr::StreamPtr> keep;  // signal and tunnel connections stay open

  std::string address() const { return listener->address(); }

  asio::awaitable<void> serve() {
    auto self = shared_from_this();  // alive while its coroutines run
    for (;;) {
      auto s = co_await listener->accept();
      if (!s) co_return;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, handle(*s), asio::detached);
    }
  }

  void stop() {
    listener->close();
    std::lock_guard lock(mu);
    for (auto& s : keep) s->close();
  }

  asio::awaitable<void> handle(tr::StreamPtr s) {
    auto self = shared_from_this();
    auto c = std::make_shared<tr::Conn>(s);
    char lead[3];
    if ((co_await tr::read_full(*s, lead)).ec) co_return;
    auto v = co_await c->GetShortLenContent();
    auto own = co_await c->GetShortLenContent();
    if (!v || *v != "0.26.0" || !own) co_return;
    {
      std::lock_guard lock(mu);
      if (!version_set) version_set = true, own_version.set_value(*own);
    }
    const std::string digest = EncryptMD5("0.26.0");
    co_await c->Write(digest);
    char k[32];
    if ((co_await tr::read_full(*s, k)).ec) co_return;
    if (std::string_view(k, 32) != key) {
      co_await c->WriteFlag("vkey");
      co_return;
    }
    co_await c->WriteFlag("sucs");
    auto flag = co_await c->ReadFlag();
    if (!flag) co_return;
    std::unique_lock lock(mu);
    if (*flag == "main") {
      keep.push_back(s);
    } else if (*flag == "chan" && !chan_set) {
      chan_set = true;
      auto m = tr::mux::Mux::NewMux(s, "tcp", 60);
      keep.push_back(s);
      chan.set_value(m);
    } else if (*flag == "conf") {
      lock.unlock();
      char zero = 0;
      co_await c->Write(std::span<const char>(&zero, 1));
      auto f = co_await c->ReadFlag();
      auto body = co_await c->GetShortLenContent();
      lock.lock();
      if (f && *f == "host" && body && !host_set) host_set = true, host_record.set_value(*body);
      lock.unlock();
      co_await c->WriteAddOk();
    }
  }
};

// Coroutine parameters live in the coroutine frame (lambda captures would not).
asio::awaitable<void> echo_conn(tr::StreamPtr s) {
  char buf[1024];
  for (;;) {
    auto r = co_await s->read_some(buf);
    if (r.ec) co_return;
    co_await s->write(std::span<const char>(buf, r.n));
  }
}

asio::awaitable<void> echo_server(std::shared_ptr<tr::TcpListener> l) {
  for (;;) {
    auto s = co_await l->accept();
    if (!s) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_conn(*s), asio::detached);
  }
}

}  // namespace

TEST(Client, HandshakeKey) {
  const std::string k32(32, 'a');
  EXPECT_EQ(client::HandshakeKey(k32), k32);
  EXPECT_EQ(client::HandshakeKey("abc"), EncryptMD5("abc"));
}

TEST_F(ClientTest, ConnectsAnnouncesAndServesStreams) {
  auto ex = tuv::test_util::TestIo().get_executor();
  // a service inside the device's network: echoes what it gets
  auto echo = tr::TcpListener::Listen(ex, "127.0.0.1:0");
  ASSERT_TRUE(echo);
  asio::co_spawn(ex, echo_server(*echo), asio::detached);

  auto bridge = std::make_shared<FakeBridge>();
  bridge->listener = *tr::TcpListener::Listen(ex, "127.0.0.1:0");
  bridge->key = EncryptMD5("device-key");
  asio::co_spawn(ex, bridge->serve(), asio::detached);

  client::DaemonOptions o;
  o.cfg.ServerAddr = bridge->address();
  o.cfg.Vkey = "device-key";
  o.cfg.Web.Port = 8081;
  o.cfg.DeviceHostSuffix = "dev.test";
  o.version = "v9.9.9";
  auto daemon = std::make_shared<client::Daemon>(o);
  asio::co_spawn(ex, daemon->Run(), asio::detached);

  auto chan_f = bridge->chan.get_future();
  ASSERT_EQ(chan_f.wait_for(10s), std::future_status::ready);
  auto mux = chan_f.get();
  EXPECT_EQ(bridge->own_version.get_future().get(), "v9.9.9");

  auto host_f = bridge->host_record.get_future();
  ASSERT_EQ(host_f.wait_for(10s), std::future_status::ready);
  auto host = nlohmann::json::parse(host_f.get());
  EXPECT_EQ(host["Host"], "device-key.dev.test");
  EXPECT_EQ(host["Target"]["TargetStr"], "127.0.0.1:8081");
  auto remark = nlohmann::json::parse(host["Remark"].get<std::string>());
  EXPECT_EQ(remark["system"], "linux");
  EXPECT_TRUE(remark.contains("login_time") && remark.contains("ssh"));

  // the server opens a stream, names the target, and the bytes go round trip
  auto echoed = run([&]() -> asio::awaitable<std::string> {
    auto s = co_await mux->NewConn();
    if (!s) co_return "open: " + s.error().message();
    tr::Conn c(*s);
    auto link = tr::NewLink("tcp", (*echo)->address(), false, false, "1.2.3.4:5", false);
    if (auto st = co_await c.SendInfo(link, ""); !st) co_return "link: " + st.error().message();
    const std::string_view hello = "hello through the tunnel";
    co_await c.Write(hello);
    std::string got(24, '\0');
    auto r = co_await tr::read_full(**s, got);
    (*s)->close();
    co_return r.ec ? "read: " + r.ec.message() : got;
  }());
  EXPECT_EQ(echoed, "hello through the tunnel");
  EXPECT_EQ(daemon->sessions(), 1);
  daemon->Stop();
  (void)mux->Close();
  (*echo)->close();
  bridge->stop();
}

TEST_F(ClientTest, DialsTheBridgeOverTheTransportItsConfigurationNames) {
  auto ex = tuv::test_util::TestIo().get_executor();
  struct Case {
    const char* conn_type;
    bool kcp;
  };
  for (const Case c : {Case{"tcp", false}, Case{"kcp", true}, Case{"KCP", true}}) {
    SCOPED_TRACE(c.conn_type);
    auto bridge = std::make_shared<FakeBridge>();
    if (c.kcp)
      bridge->listener = *tr::KcpListener::Listen(ex, "127.0.0.1:0");
    else
      bridge->listener = *tr::TcpListener::Listen(ex, "127.0.0.1:0");
    bridge->key = client::HandshakeKey("device-key");
    asio::co_spawn(ex, bridge->serve(), asio::detached);
    client::DaemonOptions o;
    o.cfg.ServerAddr = bridge->address();
    o.cfg.Vkey = "device-key";
    o.cfg.ConnType = c.conn_type;
    auto r = run(client::Dial(o, "main"));
    ASSERT_TRUE(r) << r.error().message();
    // A KCP session has no socket of its own.
    EXPECT_EQ(tr::NativeSocket((*r)->stream().get()) < 0, c.kcp);
    EXPECT_EQ((*r)->stream()->remote_address(), bridge->address());
    (*r)->Close();
    bridge->stop();
  }
}

TEST_F(ClientTest, RefusedKey) {
  auto ex = tuv::test_util::TestIo().get_executor();
  auto bridge = std::make_shared<FakeBridge>();
  bridge->listener = *tr::TcpListener::Listen(ex, "127.0.0.1:0");
  bridge->key = EncryptMD5("another");
  asio::co_spawn(ex, bridge->serve(), asio::detached);
  client::DaemonOptions o;
  o.cfg.ServerAddr = bridge->address();
  o.cfg.Vkey = "device-key";
  auto r = run(client::Dial(o, "main"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vkey");
  o.cfg.ServerAddr = "127.0.0.1:1";
  r = run(client::Dial(o, "main"));
  EXPECT_FALSE(r);
  bridge->stop();
}

