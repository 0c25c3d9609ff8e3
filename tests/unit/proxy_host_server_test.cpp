// The host proxy in one process, with a bridge that dials the target itself: the response
// cache (the server's configuration has no key that turns it on) and the default
// certificate for a TLS connection without a server name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <openssl/pem.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "engine/registry.hpp"
#include "proxy/relay.hpp"
#include "proxy/host_server.hpp"
#include "client_hello_util.hpp"
#include "runtime_test_util.hpp"
#include "transport/tcp_stream.hpp"
#include "transport/tls.hpp"

namespace tuv::proxy {
namespace {

namespace fs = std::filesystem;
namespace tr = transport;
using test_util::run;

// The device side collapsed into the server: the link's target is dialled directly.
class DialingBridge final : public proxy::NetBridge {
 public:
  asio::awaitable<Result<StreamPtr>> SendLinkInfo(int64_t, tr::Link& link, model::TunnelPtr) override {
    links++;
    auto s = co_await tr::TcpStream::Connect(link.Host);
    if (!s) co_return std::unexpected(s.error());
    co_return StreamPtr(*s);
  }
  std::atomic<int> links{0};
  proxy::CopyPools& copy_pools() override { return pools_; }
  proxy::CopyPools pools_{64, 128};
  transport::TlsServerConfigPtr link_tls() const override { return nullptr; }  // links without TLS
  const ProxyCounters& counters() const override { return counted_; }
  // the answers by status class, 1xx to 5xx
  uint64_t answers(int cls) const { return classes_[cls - 1].Value(); }

 private:
  std::array<metrics::Counter, 5> classes_;
  ProxyCounters counted_{nullptr, nullptr, {&classes_[0], &classes_[1], &classes_[2], &classes_[3], &classes_[4]}};
};

// The accept loop keeps its listener alive until the listener closes.
asio::awaitable<void> Serve(std::shared_ptr<tr::TcpListener> l, tr::ConnHandler h) { co_await tr::Accept(*l, h); }

// An HTTP/1.1 origin: every answer's body is "<number of the request>:<request line>".
struct Origin {
  std::shared_ptr<tr::TcpListener> l;
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);

  std::shared_ptr<std::atomic<bool>> big_cut = std::make_shared<std::atomic<bool>>(false);

  static asio::awaitable<void> serve(StreamPtr c, std::shared_ptr<std::atomic<int>> count,
                                     std::shared_ptr<std::atomic<bool>> big_cut) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto r = co_await c->read_some(buf);
        if (r.ec) co_return;
        in.append(buf, r.n);
      }
      const std::string line = in.substr(0, in.find("\r\n"));
      in.erase(0, end + 4);
      if (line.find("/slow") != std::string::npos) {
        // the answer takes longer than the browser side's idle time
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
        co_await c->write(head);
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(700));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await c->write(std::string_view("done"));
        continue;
      }
      if (line.find("/big") != std::string::npos) {
        // 64 MiB, for a browser that does not read
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n";
        co_await c->write(head);
        const std::string piece(65536, 'b');
        for (int i = 0; i < 1024; i++) {
          if ((co_await c->write(piece)).ec) {
            big_cut->store(true);
            co_return;
          }
        }
        continue;
      }
      const std::string body = std::to_string(++*count) + ":" + line;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      co_await c->write(answer);
    }
  }

  void start() {
    auto made = tr::TcpListener::Listen(tuv::test_util::TestIo().get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(made);
    l = *made;
    auto counter = count;
    auto cut = big_cut;
    tr::ConnHandler h = [counter, cut](StreamPtr c) { return serve(std::move(c), counter, cut); };
    asio::co_spawn(tuv::test_util::TestIo(), Serve(l, h), asio::detached);
  }
};

// Reads one answer with a Content-Length; "" when the connection ends first.
asio::awaitable<std::string> ReadAnswer(tr::Stream& s, std::string& rest) {
  char buf[4096];
  for (;;) {
    auto head_end = rest.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = rest.find("Content-Length: ");
      size_t len = std::stoul(rest.substr(cl + 16));
      if (rest.size() >= head_end + 4 + len) {
        std::string body = rest.substr(head_end + 4, len);
        rest.erase(0, head_end + 4 + len);
        co_return body;
      }
    }
    auto r = co_await s.read_some(buf);
    if (r.ec) co_return "";
    rest.append(buf, r.n);
  }
}

// Whether the server closes the connection (within the read deadline).
asio::awaitable<bool> Closed(tr::Stream& s) {
  char buf[64];
  s.set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto r = co_await s.read_some(buf);
  co_return r.ec == asio::error::eof;
}

class HostServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tuv::test_util::TestRuntime();
    dir_ = fs::temp_directory_path() / ("tuv_hostsrv_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    origin_.start();
    auto c = std::make_shared<model::Client>();
    c->Id = 1;
    c->Status = true;
    registry_.db().Clients.Store(1, c);
    auto h = std::make_shared<model::Host>();
    h->Id = 1;
    h->HostName = "*.cache.test";
    h->Location = "/";
    h->Scheme = "all";
    h->Client = c;
    h->Target.SetTargetStr("127.0.0.1:" + std::to_string(origin_.l->port()));
    registry_.db().Hosts.Store(1, h);
    host_ = h;
  }

  void TearDown() override {
    if (server_) (void)server_->Close();
    origin_.l->close();
    fs::remove_all(dir_);
  }

  // Starts a host proxy with the cache on; its HTTP and TLS listeners on 127.0.0.1.
  void start(std::string cert = "", std::string key = "", bool just_proxy = false,
             std::chrono::milliseconds io_timeout = std::chrono::seconds(60),
             std::chrono::milliseconds idle_timeout = std::chrono::seconds(120)) {
    auto ex = tuv::test_util::TestIo().get_executor();
    auto hl = tr::TcpListener::Listen(ex, "127.0.0.1:0");
    auto sl = tr::TcpListener::Listen(ex, "127.0.0.1:0");
    ASSERT_TRUE(hl && sl);
    http_port_ = (*hl)->port();
    https_port_ = (*sl)->port();
    HostProxyOptions o;
    o.http_port = o.https_port = 1;
    o.use_cache = true;
    o.cache_len = 10;
    o.just_proxy = just_proxy;
    o.io_timeout = io_timeout;
    o.idle_timeout = idle_timeout;
    o.default_cert_file = std::move(cert);
    o.default_key_file = std::move(key);
    o.run_path = dir_.string();  // no error page there: the built-in text
    o.lookup = [this](std::string_view host, std::string_view scheme, std::string_view target) {
      return registry_.GetInfoByHost(host, scheme, target);
    };
    std::shared_ptr<tr::Listener> h = *hl, s = *sl;
    o.http_listener = [h] { return h; };
    o.https_listener = [s] { return s; };
    auto task = std::make_shared<model::Tunnel>();
    server_ = std::make_shared<HostServer>(ex, bridge_, task, o);
    asio::co_spawn(ex, server_->Start(), asio::detached);
  }

  asio::awaitable<StreamPtr> dial(uint16_t port) {
    auto c = co_await tr::TcpStream::Connect("127.0.0.1:" + std::to_string(port));
    if (!c) throw std::runtime_error(c.error().message());
    co_return StreamPtr(*c);
  }

  engine::DbUtils registry_;
  fs::path dir_;
  Origin origin_;
  model::HostPtr host_;
  std::shared_ptr<DialingBridge> bridge_ = std::make_shared<DialingBridge>();
  std::shared_ptr<HostServer> server_;
  uint16_t http_port_ = 0, https_port_ = 0;
};

TEST_F(HostServerTest, CachedAnswersIgnoreTheQueryAndFollowTheConnectionRule) {
  start();
  run([this]() -> asio::awaitable<void> {
    StreamPtr c = co_await dial(http_port_);
    std::string rest;
    auto ask = [&](std::string target, std::string extra) -> asio::awaitable<std::string> {
      const std::string req = "GET " + target + " HTTP/1.1\r\nHost: www.cache.test\r\n" + extra + "\r\n";
      co_await c->write(req);
      co_return co_await ReadAnswer(*c, rest);
    };
    const std::string keep = "Connection: keep-alive\r\n";
    EXPECT_EQ(co_await ask("/app.js?v=1", keep), "1:GET /app.js?v=1 HTTP/1.1");
    // the same path with another query: from the cache, the origin is not asked
    EXPECT_EQ(co_await ask("/./app.js?v=2", keep), "1:GET /app.js?v=1 HTTP/1.1");
    // a body of a request answered from the cache is passed over, not taken for a request
    EXPECT_EQ(co_await ask("/app.js", "Content-Length: 13\r\n" + keep + "\r\nGET /bogus/"), "1:GET /app.js?v=1 HTTP/1.1");
    // paths without a "." are never stored
    EXPECT_EQ(co_await ask("/page", keep), "2:GET /page HTTP/1.1");
    EXPECT_EQ(co_await ask("/page", keep), "3:GET /page HTTP/1.1");
    // a cache answer to a request without "Connection" ends the connection
    EXPECT_EQ(co_await ask("/app.js", ""), "1:GET /app.js?v=1 HTTP/1.1");
    EXPECT_TRUE(co_await Closed(*c));
    EXPECT_EQ(origin_.count->load(), 3);
    EXPECT_EQ(server_->CacheLen(), 1u);
    EXPECT_EQ(bridge_->answers(2), 6u) << "the cache's answers count as the device's did";
    // the host's traffic counts the cached answers as export too
    auto f = host_->Flow.Get();
    EXPECT_GT(f.InletFlow, 0);
    EXPECT_GT(f.ExportFlow, 5 * 30);

    // an unknown host: the 404 head with the built-in text, then closed
    StreamPtr u = co_await dial(http_port_);
    const std::string req = "GET / HTTP/1.1\r\nHost: nobody.test\r\n\r\n";
    co_await u->write(req);
    std::string got;
    char buf[256];
    for (;;) {
      auto r = co_await u->read_some(buf);
      got.append(buf, r.n);
      if (r.ec) break;
    }
    EXPECT_EQ(got, "HTTP/1.1 404 Not Found\n\n" + std::string(kErrorPageFallback));
    EXPECT_EQ(bridge_->answers(4), 1u);
    EXPECT_EQ(bridge_->answers(2), 6u);
  }());
}

TEST_F(HostServerTest, ATlsConnectionWithoutServerNameGetsTheDefaultCertificate) {
  auto identity = tr::MakeEngineCertificate();
  ASSERT_TRUE(identity);
  const std::string cert = (dir_ / "default.crt").string(), key = (dir_ / "default.key").string();
  {
    FILE* f = std::fopen(cert.c_str(), "w");
    ASSERT_TRUE(f);
    PEM_write_X509(f, const_cast<X509*>(tr::CertificateOf(**identity)));
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    ASSERT_TRUE(f);
    PEM_write_PrivateKey(f, const_cast<EVP_PKEY*>(tr::KeyOf(**identity)), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  start(cert, key);
  run([this]() -> asio::awaitable<void> {
    // the client side sends no server name
    StreamPtr tls = tr::TlsClient(co_await dial(https_port_));
    const std::string req = "GET /secure HTTP/1.1\r\nHost: tls.cache.test\r\nConnection: keep-alive\r\n\r\n";
    std::string rest;
    co_await tls->write(req);
    EXPECT_EQ(co_await ReadAnswer(*tls, rest), "1:GET /secure HTTP/1.1");
    // no origin headers over TLS; a second request on the same connection
    co_await tls->write(req);
    EXPECT_EQ(co_await ReadAnswer(*tls, rest), "2:GET /secure HTTP/1.1");
    EXPECT_EQ(bridge_->links.load(), 1);
  }());
}

// Takes `want` bytes into got, then answers "seen".
asio::awaitable<void> Collect(StreamPtr c, std::shared_ptr<std::string> got, size_t want) {
  char buf[4096];
  while (got->size() < want) {
    auto r = co_await c->read_some(buf);
    if (r.ec) co_return;
    got->append(buf, r.n);
  }
  co_await c->write(std::string_view("seen"));
}

TEST_F(HostServerTest, PassThroughHandsTheTlsBytesToTheTargetUntouched) {
  // the target answers with what it received, once the whole hello and "tail" are in
  auto got = std::make_shared<std::string>();
  const std::string hello = test_util::HelloRecord("p.cache.test", 100);
  auto made = tr::TcpListener::Listen(tuv::test_util::TestIo().get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(made);
  auto target = *made;
  const size_t want = hello.size() + 4;
  tr::ConnHandler h = [got, want](StreamPtr c) { return Collect(std::move(c), got, want); };
  asio::co_spawn(tuv::test_util::TestIo(), Serve(target, h), asio::detached);
  host_->Target.SetTargetStr("127.0.0.1:" + std::to_string(target->port()));
  start("", "", true);
  run([this, hello]() -> asio::awaitable<void> {
    StreamPtr c = co_await dial(https_port_);
    co_await c->write(hello);
    co_await c->write(std::string_view("tail"));
    char buf[16];
    auto r = co_await c->read_some(buf);
    EXPECT_EQ(std::string(buf, r.n), "seen");
    c->close();
    // the copy ends and charges the host's traffic (the bytes read with the ClientHello
    // go ahead of the copy and are not counted)
    EXPECT_TRUE(co_await test_util::co_eventually([this] { return host_->Flow.Get().ExportFlow != 0; }));
    EXPECT_EQ(host_->Flow.Get().ExportFlow, 4);
  }());
  EXPECT_EQ(*got, hello + "tail");
  target->close();
}

TEST_F(HostServerTest, ABrowserThatStopsReadingIsCutOffAndPinsNoMemory) {
  start("", "", false, std::chrono::milliseconds(300));
  run([this]() -> asio::awaitable<void> {
    StreamPtr c = co_await dial(http_port_);
    const std::string req = "GET /big HTTP/1.1\r\nHost: www.cache.test\r\n\r\n";
    co_await c->write(req);
    // never read: once the socket buffers are full the proxy's write stalls, times out,
    // and both the browser connection and the device stream are closed
    EXPECT_TRUE(co_await test_util::co_eventually([this] { return origin_.big_cut->load(); }));
  }());
}

TEST_F(HostServerTest, IdleTimeCountsOnlyWhileNoAnswerIsDue) {
  start("", "", false, std::chrono::seconds(60), std::chrono::milliseconds(200));
  run([this]() -> asio::awaitable<void> {
    StreamPtr c = co_await dial(http_port_);
    const std::string req = "GET /slow HTTP/1.1\r\nHost: www.cache.test\r\nConnection: keep-alive\r\n\r\n";
    co_await c->write(req);
    std::string rest;
    // the answer comes after more than the idle time: the connection waits for it
    EXPECT_EQ(co_await ReadAnswer(*c, rest), "done");
    // then, with nothing due, an idle connection is closed
    EXPECT_TRUE(co_await Closed(*c));
  }());
}

}  // namespace
}  // namespace tuv::proxy
