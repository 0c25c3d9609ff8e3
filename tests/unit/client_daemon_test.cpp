#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/runtime.hpp"
#include "runtime_test_util.hpp"
#include "base/utils.hpp"
#include "client/activity.hpp"
#include "client/config.hpp"
#include "client/daemon.hpp"
#include "client/facts.hpp"
#include "client/file_server.hpp"
#include "client/health.hpp"
#include "client/probe.hpp"
#include "transport/memory_stream.hpp"
#include "transport/mux.hpp"
#include "transport/tcp_stream.hpp"

using namespace tuv;
namespace tr = tuv::transport;
using namespace std::chrono_literals;

namespace {

using test_util::run;

// The server's side of the handshake, enough to accept one device and record what its
// connections asked for.
struct FakeBridge : std::enable_shared_from_this<FakeBridge> {
  std::shared_ptr<tr::TcpListener> listener;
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

struct ClientTest : ::testing::Test {
  void SetUp() override { tuv::test_util::TestRuntime(); }
};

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

// The status page's tables stay bounded: an idle target makes room, a busy one never
// does, and only the newest failures are kept.
TEST(Client, ActivityTablesAreBounded) {
  auto a = std::make_shared<client::Activity>();
  std::vector<client::Activity::Use> busy;
  for (size_t i = 0; i + 1 < client::Activity::kMaxTargets; ++i) busy.push_back(a->Open("tcp", "busy:" + std::to_string(i)));
  { auto idle = a->Open("udp", "idle:1"); }
  auto again = a->Open("tcp", "busy:0");
  EXPECT_EQ(a->Targets().front().addr, "busy:0");
  auto newcomer = a->Open("tcp", "new:1");  // the idle one goes
  auto targets = a->Targets();
  ASSERT_EQ(targets.size(), client::Activity::kMaxTargets);
  EXPECT_TRUE(std::none_of(targets.begin(), targets.end(), [](auto& t) { return t.addr == "idle:1"; }));
  auto refused = a->Open("tcp", "new:2");  // every target busy: not recorded, no harm
  EXPECT_EQ(a->Targets().size(), client::Activity::kMaxTargets);

  auto busy0 = [&] {
    for (auto& t : a->Targets())
      if (t.addr == "busy:0") return t;
    return client::Activity::Target{};
  };
  EXPECT_EQ(busy0().active, 2);
  EXPECT_EQ(busy0().links, 2u);
  again = client::Activity::Use{};  // a moved-over use ends its link
  EXPECT_EQ(busy0().active, 1);

  for (int i = 0; i < 20; ++i) a->Fail("connect to target", "e" + std::to_string(i));
  auto failures = a->Failures();
  ASSERT_EQ(failures.size(), client::Activity::kMaxFailures);
  EXPECT_EQ(failures.front().detail, "e19");
  EXPECT_EQ(failures.back().detail, "e4");
  nlohmann::json j;
  a->Describe(j);
  EXPECT_EQ(j["tunnels"].size(), client::Activity::kMaxTargets);
  EXPECT_EQ(j["last_errors"][0]["err"], "e19");
}

TEST(Client, ArchitectureTable) {
  struct Case {
    const char* machine;
    bool little;
    const char* want;
  } cases[] = {
      {"x86_64", true, "amd64"},   {"AMD64", true, "amd64"},      {"i686", true, "386"},
      {"i386", true, "386"},       {"aarch64", true, "arm64"},    {"arm64", true, "arm64"},
      {"armv8l", true, "armv7"},   {"armv7l", true, "armv7"},     {"armv6l", true, "armv6"},
      {"armv5tejl", true, "armv5"}, {"mips", true, "mipsle"},     {"mips", false, "mips"},
      {"mipsel", true, "mipsle"},  {"mips64", true, "mipsle"},    {"mips64", false, "mips64"},
      {"mips64el", true, "mipsle"}, {"ppc64le", true, "ppc64le"}, {"riscv64", true, "riscv64"},
      {"loongarch64", true, "loong64"}, {" S390X\n", false, "s390x"},
  };
  for (auto& tc : cases) EXPECT_EQ(client::NormalizeArch(tc.machine, tc.little), tc.want) << tc.machine;
  // the server sends its ARM executable to whatever begins with "arm"
  for (const char* m : {"aarch64", "armv7l", "armv6l"}) EXPECT_EQ(client::NormalizeArch(m, true).rfind("arm", 0), 0u);
}

TEST(Client, ConfigurationErrorsNameTheKey) {
  const std::string base = "ServerAddr = \"127.0.0.1:8024\"\nVkey = \"k\"\n";
  ASSERT_TRUE(client::LoadConfigText(base));
  struct Case {
    std::string text;
    const char* starts;  // the message begins with the key
  } cases[] = {
      {"Vkey = \"k\"\n", "ServerAddr: missing"},
      {"ServerAddr = \"example.org\"\nVkey = \"k\"\n", "ServerAddr: "},
      {"ServerAddr = \"example.org:0\"\nVkey = \"k\"\n", "ServerAddr: "},
      {"ServerAddr = \":8024\"\nVkey = \"k\"\n", "ServerAddr: "},
      {"ServerAddr = \"a b:8024\"\nVkey = \"k\"\n", "ServerAddr: "},
      {"ServerAddr = \"127.0.0.1:8024\"\n", "Vkey: missing"},
      {base + "ConnType = \"KCP\"\n", "ConnType: "},
      {base + "[Web]\nPort = 70000\n", "Web.Port: "},
      {base + "DeviceHostSuffix = \"\"\n", "DeviceHostSuffix: "},
      {base + "DeviceHostSuffix = \"a b\"\n", "DeviceHostSuffix: "},
      {base + "WhatIsMyIPURL = \"https://ip.example\"\n", "WhatIsMyIPURL: only http://"},
      {base + "WhatIsMyIPURL = \"http://\"\n", "WhatIsMyIPURL: "},
      {base + "[Log]\nLevel = \"loud\"\n", "Log.Level: "},
      {base + "[[HealthCheck]]\nInterval = \"1s\"\n", "HealthCheck[0].Targets: no target"},
      {base + "[[HealthCheck]]\nTarget = \"a:1\"\n[[HealthCheck]]\nTargets = [\"nohost\"]\n", "HealthCheck[1].Targets: "},
      {base + "[[HealthCheck]]\nTarget = \"a:1\"\nInterval = \"0s\"\n", "HealthCheck[0].Interval: "},
      {base + "[[HealthCheck]]\nTarget = \"a:1\"\nTimeout = \"-1s\"\n", "HealthCheck[0].Timeout: "},
      {base + "[[HealthCheck]]\nTarget = \"a:1\"\nMaxFail = 0\n", "HealthCheck[0].MaxFail: "},
      {base + "[[HealthCheck]]\nTarget = \"a:1\"\nHttpUrl = \"health\"\n", "HealthCheck[0].HttpUrl: "},
      {base + "[[HealthCheck]]\nTarget = \"a:1\"\nHttpUrl = \"/a b\"\n", "HealthCheck[0].HttpUrl: "},
      {base + "[[File]]\nPrefix = \"files\"\nFolder = \"x\"\n", "File[0].Prefix: "},
      {base + "[[File]]\nPrefix = \"/a/../b\"\nFolder = \"x\"\n", "File[0].Prefix: "},
      {base + "[[File]]\nPrefix = \"/a\"\n", "File[0].Folder: missing"},
      {base + "[[File]]\nPrefix = \"/a\"\nFolder = \"x\"\n[[File]]\nPrefix = \"/a/\"\nFolder = \"y\"\n", "File[1].Prefix: "},
  };
  for (auto& tc : cases) {
    auto r = client::LoadConfigText(tc.text);
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().message().rfind(tc.starts, 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
  }
  // decoding errors name the key too; a missing file names the file
  auto r = client::LoadConfigText(base + "[[HealthCheck]]\nTarget = 5\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("\"HealthCheck[0].Target\""), std::string::npos) << r.error().message();
  r = client::LoadConfig("/nonexistent/configs/tvd.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/nonexistent/configs/tvd.toml: 配置文件不存在");
}

TEST(Client, HttpUrls) {
  struct Case {
    const char* url;
    const char* address;
    const char* host;
    const char* target;
  } cases[] = {
      {"http://ip.example", "ip.example:80", "ip.example", "/"},
      {"http://ip.example:8080/raw?x=1#frag", "ip.example:8080", "ip.example:8080", "/raw?x=1"},
      {"http://[::1]:81/", "[::1]:81", "[::1]:81", "/"},
      {"http://[::1]", "[::1]:80", "[::1]", "/"},
      {"http://ip.example?q", "ip.example:80", "ip.example", "/?q"},
  };
  for (auto& tc : cases) {
    auto u = client::ParseHttpUrl(tc.url);
    ASSERT_TRUE(u) << tc.url << ": " << u.error().message();
    EXPECT_EQ(u->address, tc.address) << tc.url;
    EXPECT_EQ(u->host, tc.host) << tc.url;
    EXPECT_EQ(u->target, tc.target) << tc.url;
  }
  for (const char* bad : {"ftp://x", "http://u@x/", "http://x:99999/", "http://x/a b", "http://a\r\nX: y/", "http:///p"})
    EXPECT_FALSE(client::ParseHttpUrl(bad)) << bad;
}

TEST(Client, HealthReportsOnChangesOnly) {
  // MaxFail 3: "+" a passed probe, "-" a failed one; H/U what is reported after each
  struct Case {
    const char* probes;
    const char* reports;
  } cases[] = {
      {"+++", "H.."},            // the first result of a session is reported
      {"--+", "..H"},            // failures below MaxFail are not
      {"---", "..U"},
      {"----+-", "..U.H."},      // down once, back once; the count starts again
      {"---+---", "..UH..U"},
      {"-+-+-", ".H..."},        // failures must come in a row
  };
  for (auto& tc : cases) {
    client::TargetHealth h(3);
    std::string got;
    for (const char* p = tc.probes; *p; p++) {
      auto r = h.Observe(*p == '+');
      got += r ? (*r ? 'H' : 'U') : '.';
    }
    EXPECT_EQ(got, tc.reports) << tc.probes;
  }
  client::TargetHealth h(1);
  EXPECT_EQ(h.Observe(false), false);
  h.Forget();  // the report was not sent: the next failure reports again
  EXPECT_EQ(h.Observe(false), false);
}

TEST(Client, DeviceRemarkDocument) {
  client::DeviceFacts f;
  f.arch = "arm64";
  f.version = "v1";
  f.iip = "10.0.0.2";
  f.vidmora_api = "127.0.0.1:7000";
  f.login_time = std::chrono::system_clock::now();
  auto j = nlohmann::ordered_json::parse(client::DeviceRemarkJson(f));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // the server's order; empty remark and eip left out; login_time and ssh always there
  EXPECT_EQ(keys, (std::vector<std::string>{"system", "arch", "version", "iip", "login_time", "ssh", "vidmora_api"}));
  EXPECT_EQ(j["system"], "linux");
  EXPECT_TRUE(j["ssh"].is_object());
  // iip: the bridge connection's own address unless that is loopback
  EXPECT_EQ(client::IntranetIp("192.168.7.9:5555"), "192.168.7.9");
  const std::string fallback = client::IntranetIp("127.0.0.1:5555");
  EXPECT_NE(fallback.rfind("127.", 0), 0u) << fallback;
}

namespace {

struct FileFolders {
  std::filesystem::path root;
  FileFolders() {
    namespace fs = std::filesystem;
    root = fs::temp_directory_path() / ("tuv_files_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "share" / "sub");
    fs::create_directories(root / "secret");
    std::ofstream(root / "share" / "a.txt") << "alpha";
    std::ofstream(root / "share" / "sub" / "b.txt") << "beta";
    std::ofstream(root / "secret" / "key") << "s3cret";
    fs::create_symlink(root / "secret" / "key", root / "share" / "out");
    fs::create_symlink(root / "secret", root / "share" / "outdir");
    fs::create_symlink("a.txt", root / "share" / "in");
  }
  ~FileFolders() { std::filesystem::remove_all(root); }
};

}  // namespace

TEST(Client, FileServerResolvesWithinItsFolders) {
  FileFolders f;
  client::FileServer server({{"/files", (f.root / "share").string()}, {"/files/deep", (f.root / "share/sub").string()}});
  struct Case {
    const char* target;
    int status;
    const char* file;      // the file it leads to, under share/
    const char* redirect;
  } cases[] = {
      {"/files/a.txt", 200, "a.txt", ""},
      {"/files//./a.txt?download=1", 200, "a.txt", ""},
      {"/files/in", 200, "a.txt", ""},             // a link that stays inside
      {"/files/deep/b.txt", 200, "sub/b.txt", ""}, // the longest prefix wins
      {"/files/sub", 200, "sub", "/files/sub/"},
      {"/files/", 200, "", ""},
      {"/files/../secret/key", 403, "", ""},
      {"/files/sub/../a.txt", 403, "", ""},       // ".." is refused, not folded
      {"/files/%2e%2e/secret/key", 403, "", ""},
      {"/files/%2E%2E%2Fsecret%2Fkey", 403, "", ""},
      {"/files/out", 403, "", ""},                // links that lead out of the folder
      {"/files/outdir/key", 403, "", ""},
      {"/files/missing", 404, "", ""},
      {"/elsewhere/a.txt", 404, "", ""},
      {"/filesa.txt", 404, "", ""},               // a prefix matches whole segments
      {"/files/%zz", 400, "", ""},
      {"/files/a%00.txt", 400, "", ""},
      {"files/a.txt", 400, "", ""},
  };
  for (auto& tc : cases) {
    auto t = server.Resolve(tc.target);
    EXPECT_EQ(t.status, tc.status) << tc.target;
    if (tc.status == 200) {
      const auto want = std::filesystem::canonical(f.root / "share" / tc.file);
      EXPECT_EQ(t.path, want) << tc.target;
    }
    EXPECT_EQ(t.redirect, tc.redirect) << tc.target;
  }
}

TEST_F(ClientTest, FileServerAnswersRequests) {
  FileFolders f;
  auto server = std::make_shared<client::FileServer>(std::vector<TVDFileFolder>{{"/", (f.root / "share").string()}});
  auto ex = tuv::test_util::TestIo().get_executor();
  // two requests in one read, then a method it does not serve, a HEAD, and a last one
  auto s = std::make_shared<tr::MemoryStream>(
      ex,
      "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /out HTTP/1.1\r\nHost: x\r\n\r\n"
      "DELETE /a.txt HTTP/1.1\r\nHost: x\r\n\r\nHEAD /sub/b.txt HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /sub/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET /a.txt HTTP/1.1\r\n\r\n",
      7);
  run([](std::shared_ptr<client::FileServer> server, tr::StreamPtr s) -> asio::awaitable<int> {
    co_await server->Serve(s);
    co_return 0;
  }(server, s));
  const std::string out = s->written();
  std::vector<std::string> statuses;
  for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1))
    statuses.push_back(out.substr(at + 9, 3));
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "403", "405", "200", "200"})) << out;
  EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\n\r\nalpha"), std::string::npos);
  EXPECT_NE(out.find("Content-Length: 4\r\n"), std::string::npos);  // HEAD: the length, no body
  EXPECT_EQ(out.find("beta"), std::string::npos);
  EXPECT_NE(out.find("<a href=\"b.txt\">b.txt</a>"), std::string::npos);  // the listing
  EXPECT_TRUE(s->closed());
}
