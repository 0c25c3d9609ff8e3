// The tunnel service: target, port and login checks, the port allocator, the engine side
// of finding, changing and deleting tunnels, and the lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "base/config.hpp"
#include "base/runtime.hpp"
#include "engine/registry.hpp"
#include "engine/tasks.hpp"
#include "manage/host_service.hpp"
#include "manage/tunnel_service.hpp"
#include "manage_tunnel_util.hpp"
#include "proxy/common.hpp"
#include "runtime_test_util.hpp"
#include "store/store.hpp"

using namespace tuv;
using namespace tuv::manage;
using namespace tuv::manage::tunnel_util;
using namespace std::chrono_literals;
using tuv::test_util::eventually;
namespace fs = std::filesystem;
using tuv::test_util::run;

namespace {

// A tester that answers from a set of taken ports and records what it was asked.
struct FakePorts {
  std::set<int64_t> taken;
  std::vector<int64_t> asked;
  std::mutex mu;
  PortTester tester() {
    return [this](int64_t port, std::string_view) {
      std::lock_guard lock(mu);
      asked.push_back(port);
      return port >= 0 && port <= 65535 && !taken.contains(port);
    };
  }
};

}  // namespace

TEST(TunnelChecks, Target) {
  const std::string colons_msg = kBad;
  const std::vector<std::string> colons{"内网地址填写错误", "检查冒号是否存在或过多"};
  struct Case {
    std::string target;
    Refusal want;
    bool range = false;
  };
  const std::vector<Case> cases = {
      {"10.0.0.2:80", {}},
      {":80", {}},  // the device itself
      {"10.0.0.2:65535", {}},
      {"10.0.0.2:9000-9002", {}, true},
      {"10.0.0.2", {colons_msg, colons}},
      {"10.0.0.2:80:81", {colons_msg, colons}},
      {"::1:80", {colons_msg, colons}},
      {"", {colons_msg, colons}},
      {"nas.lan:80", {"IP 填写有误", {}}},
      {"010.0.0.2:80", {"IP 填写有误", {}}},
      {"10.0.0.2:100-90", {"起始端口应小于结束端口", {}}},
      {"10.0.0.2:90-90", {"起始端口应小于结束端口", {}}},
      {"10.0.0.2:0-90", {"端口范围应在 1-65535 之间", {}}},
      {"10.0.0.2:1-65536", {"端口范围应在 1-65535 之间", {}}},
      {"10.0.0.2:-90", {"端口范围应在 1-65535 之间", {}}},
      {"10.0.0.2:0", {"端口范围应在 1-65535 之间", {}}},
      {"10.0.0.2:65536", {"端口范围应在 1-65535 之间", {}}},
      {"10.0.0.2:http", {"端口范围应在 1-65535 之间", {}}},
      {"10.0.0.2: 80", {"端口范围应在 1-65535 之间", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = CheckTunnelTarget(c.target);
    auto r = refusal(got);
    EXPECT_EQ(r.msg, c.want.msg);
    EXPECT_EQ(r.details, c.want.details);
    if (got) {
      EXPECT_EQ(got->range, c.range);
    }
  }
  // white space around the target goes
  auto trimmed = CheckTunnelTarget(" \t10.0.0.2:80\n");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->text, "10.0.0.2:80");
}

TEST(TunnelChecks, PortRangeAndPortDetection) {
  struct Case {
    std::string text;
    std::string detail;  // "" when accepted
  };
  for (const auto& c : std::vector<Case>{{"9000/9100", ""},
                                         {"9000/9000", "端口范围有误"},
                                         {"9100/9000", "端口范围有误"},
                                         {"0/10", "端口范围有误"},
                                         {"10/65536", "端口范围有误"},
                                         {"a/b", "端口范围有误"},
                                         {"9000-9100", "输入范围不规范"},
                                         {"1/2/3", "输入范围不规范"},
                                         {"", "输入范围不规范"}}) {
    SCOPED_TRACE(c.text);
    auto got = ParsePortRange(c.text);
    auto r = refusal(got);
    EXPECT_EQ(r.details, c.detail.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.detail});
  }
  auto ok = ParsePortRange("9000/9100");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 9000);
  EXPECT_EQ(ok->last, 9100);

  struct Probe {
    std::string port, mode, detail;
    int64_t first = 0;
  };
  for (const auto& c : std::vector<Probe>{{"65511", "tcp", "", 65511},
                                          {"0", "udp", "", 0},
                                          {"x", "tcp", "", 0},  // not a number counts as 0
                                          {"65512", "tcp", "端口范围有误"},
                                          {"-1", "tcp", "端口范围有误"},
                                          {"100", "TCP", "模式有误"},
                                          {"100", "socks5", "模式有误"},
                                          {"70000", "sctp", "端口范围有误"}}) {
    SCOPED_TRACE(c.port + " " + c.mode);
    auto got = CheckPortDetection(c.port, c.mode);
    auto r = refusal(got);
    EXPECT_EQ(r.details, c.detail.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.detail});
    if (got) {
      EXPECT_EQ(*got, c.first);
    }
  }
}

TEST(TunnelChecks, ProxyLogin) {
  struct Case {
    std::string mode, user, password;
    std::string msg;  // "" when accepted
    bool accounts;    // a table is made
  };
  const std::string long_text(kMaxProxyLoginLength + 1, 'x');
  for (const auto& c : std::vector<Case>{{"httpProxy", "u7Kq", "p4ss-W0rd", "", true},
                                         {"socks5", "u", "p", "", true},
                                         {"HTTPPROXY", "u", "p", "", true},
                                         {"httpProxy", "", "", "", false},  // cleared: nobody is asked
                                         {"tcp", "u", "p", "", false},      // a mode that asks nobody
                                         {"httpProxy", "u", "", "用户名和密码须同时填写或同时留空", false},
                                         {"socks5", "", "p", "用户名和密码须同时填写或同时留空", false},
                                         {"httpProxy", long_text, "p", "用户名或密码过长", false},
                                         {"httpProxy", "u", long_text, "用户名或密码过长", false},
                                         {"httpProxy", "a:b", "p", "用户名或密码含有不允许的字符", false},
                                         {"httpProxy", "u", "p w", "用户名或密码含有不允许的字符", false},
                                         {"httpProxy", "u\r\n", "p", "用户名或密码含有不允许的字符", false}}) {
    SCOPED_TRACE(c.mode + " " + c.user + " " + c.password);
    auto got = ProxyAccounts(c.mode, {c.user, c.password});
    EXPECT_EQ(refusal(got).msg, c.msg);
    if (!got) continue;
    ASSERT_EQ(got->has_value(), c.accounts);
    if (c.accounts) {
      EXPECT_EQ((*got)->AccountMap, (std::map<std::string, std::string>{{c.user, c.password}}));
    }
  }
}

TEST(TunnelPorts, CursorsCycleAndRunOut) {
  engine::DbUtils registry;
  engine::TaskManager tasks(registry);  // never started
  FakePorts fake;
  auto ports = std::make_shared<PortAllocator>(PortRange{100, 103});
  TunnelService svc(nullptr, nullptr, registry, tasks, ports, fake.tester());
  EXPECT_EQ(ports->Text(), "100/103");

  auto draw = [&](std::string_view mode) {
    auto p = svc.DrawPort(mode, 0);
    return p ? *p : -1;
  };
  // the TCP cursor walks the range and wraps; every other mode has the other cursor
  EXPECT_EQ(draw("tcp"), 100);
  EXPECT_EQ(draw("TCP"), 101);
  EXPECT_EQ(draw("udp"), 100);
  EXPECT_EQ(draw("tcp"), 102);
  EXPECT_EQ(draw("tcp"), 103);
  EXPECT_EQ(draw("tcp"), 100);
  EXPECT_EQ(draw("socks5"), 101);
  // a taken candidate is passed over
  fake.taken = {101};
  EXPECT_EQ(draw("tcp"), 102);

  // three ports all taken: two tries, then "端口已用完"
  ports->Set({200, 202});
  fake.taken = {200, 201, 202};
  fake.asked.clear();
  auto none = svc.DrawPort("tcp", 0);
  EXPECT_EQ(refusal(none).details, std::vector<std::string>{"端口已用完"});
  EXPECT_EQ(fake.asked, (std::vector<int64_t>{200, 201}));
  // the cursor goes on from where it stopped
  fake.taken.clear();
  EXPECT_EQ(draw("tcp"), 202);

  // a wished port is taken as it is, or refused
  EXPECT_EQ(*svc.DrawPort("udp", 5000), 5000);
  fake.taken = {5000};
  auto busy = svc.DrawPort("udp", 5000);
  EXPECT_EQ(refusal(busy).details, (std::vector<std::string>{"Mode(udp) Port(5000) 不可用", "建议使用随机端口"}));

  // a port range needs every port, the first taken one is named
  fake.taken = {9001};
  EXPECT_TRUE(svc.GetPortRange("tcp", "8990-9000"));
  auto range = svc.GetPortRange("tcp", "8995-9005");
  EXPECT_EQ(refusal(range).msg, "Mode(tcp) Port(9001) 不可用");
}

TEST(TunnelPorts, ConcurrentDrawsGetDistinctPorts) {
  engine::DbUtils registry;
  engine::TaskManager tasks(registry);  // never started
  FakePorts fake;
  TunnelService svc(nullptr, nullptr, registry, tasks, std::make_shared<PortAllocator>(PortRange{10000, 10999}), fake.tester());
  std::vector<std::vector<int64_t>> got(8);
  {
    std::vector<std::jthread> threads;
    for (auto& out : got) {
      threads.emplace_back([&svc, &out] {
        for (int i = 0; i < 100; ++i) out.push_back(*svc.DrawPort("tcp", 0));
      });
    }
  }
  std::set<int64_t> seen;
  for (const auto& out : got) {
    for (int64_t p : out) {
      EXPECT_TRUE(seen.insert(p).second) << p << " handed out twice";
      EXPECT_GE(p, 10000);
      EXPECT_LE(p, 10999);
    }
  }
  EXPECT_EQ(seen.size(), 800u);
}

// A server that closed its connections first leaves them in TIME_WAIT on its port; that
// port is free for a new server all the same, while a listening one is not. Negative
// ports are refused before they reach the socket layer.
TEST(TunnelPorts, EnginePortCheck) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));  // reuse_address on
  const int port = acc.local_endpoint().port();
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  auto served = acc.accept();
  EXPECT_FALSE(proxy::TestTCPPort(port));
  served.close();  // the server side closes first
  char byte;
  boost::system::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);  // its end has arrived
  EXPECT_EQ(ec, asio::error::eof);
  client.close();
  acc.close();
  // the server's side of the connection stays in TIME_WAIT for a minute; the port is free
  // as soon as the client's close has been acknowledged
  EXPECT_TRUE(eventually([&] { return proxy::TestTCPPort(port); }));

  // a negative wished port is never usable, even one whose low 32 bits name a free port
  const int64_t wraps = static_cast<int64_t>(port) - (int64_t{1} << 32);
  EXPECT_EQ(static_cast<int>(wraps), port);
  engine::DbUtils registry;
  engine::TaskManager tasks(registry);  // never started
  EXPECT_FALSE(EnginePortTester(tasks)(wraps, "tcp"));
  EXPECT_TRUE(EnginePortTester(tasks)(port, "tcp"));
}

TEST_F(TunnelEngine, FindPortReusesTheDevicesTunnel) {
  TunnelService svc(nullptr, nullptr, registry_, tm_, ports_);
  auto first = run(svc.FindPort(device_, "22", "ssh"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_GT(first->id, 0);
  EXPECT_GE(first->port, ports_->Range().first);
  auto t = registry_.GetTask(first->id);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Remark, "ssh 临时隧道#temporary");
  EXPECT_EQ((*t)->Mode, "tcp");
  EXPECT_EQ((*t)->Target.TargetStr(), "127.0.0.1:22");
  EXPECT_EQ((*t)->ServerIp, "127.0.0.1");  // the terminal on this server is its only user
  EXPECT_TRUE(tm_.IsRunning(first->id));

  // a temporary tunnel open on every address (left by an older server) is not reused
  auto open = run(svc.Add(device_, 0, "old 临时隧道#temporary", "tcp", "127.0.0.1:23"));
  ASSERT_TRUE(open);
  auto telnet = run(svc.FindPort(device_, "23", "telnet"));
  ASSERT_TRUE(telnet);
  EXPECT_GT(telnet->id, 0);
  EXPECT_NE(telnet->port, open->port);

  auto again = run(svc.FindPort(device_, "22", "ssh"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, -1);
  EXPECT_EQ(again->port, first->port);

  // another device's tunnel to the same port is not its own
  auto other = run(svc.FindPort(other_, "22", "ssh"));
  ASSERT_TRUE(other);
  EXPECT_GT(other->id, 0);
  EXPECT_NE(other->port, first->port);

  for (std::string bad : {"0", "ssh", ""}) {
    auto r = run(svc.FindPort(device_, bad, "ssh"));
    EXPECT_EQ(refusal(r).details, std::vector<std::string>{"端口错误"}) << bad;
  }
  auto unknown = run(svc.FindPort(999, "22", "ssh"));
  EXPECT_EQ(refusal(unknown).details, std::vector<std::string>{"未找到客户端"});
}

TEST_F(TunnelEngine, UpdateKeepsThePortAndRestartsDeleteRemoves) {
  TunnelService svc(nullptr, nullptr, registry_, tm_, ports_);
  for (std::string mode : {"tcp", "udp"}) {
    SCOPED_TRACE(mode);
    auto made = run(svc.Add(device_, 0, "web", mode, "10.0.0.2:80"));
    ASSERT_TRUE(made) << made.error().Text();
    auto& tm = tm_;
    ASSERT_TRUE(tm.IsRunning(made->id));

    // another device's path reaches neither its change nor its removal
    auto foreign = run(svc.Update(other_, made->id, 0, "stolen", "tcp", "10.0.0.9:22"));
    EXPECT_EQ(refusal(foreign).details, std::vector<std::string>{"隧道不存在"});
    EXPECT_EQ(refusal(run(svc.Delete(other_, made->id))).details, std::vector<std::string>{"隧道不存在"});
    EXPECT_EQ((*registry_.GetTask(made->id))->Remark, "web");

    auto done = run(svc.Update(device_, made->id, made->port + 1, "web 2", mode == "tcp" ? "TCP" : "UDP", "10.0.0.3:81"));
    ASSERT_TRUE(done) << done.error().Text();
    auto t = *registry_.GetTask(made->id);
    EXPECT_EQ(t->Port, made->port);
    EXPECT_EQ(t->Mode, mode);
    EXPECT_EQ(t->Remark, "web 2");
    EXPECT_EQ(t->Client->Id, device_);
    EXPECT_EQ(t->Target.TargetStr(), "10.0.0.3:81");
    EXPECT_TRUE(t->Status);
    EXPECT_TRUE(tm.IsRunning(made->id)) << "the server was not started again";

    ASSERT_TRUE(run(svc.Delete(device_, made->id)));
    EXPECT_FALSE(registry_.GetTask(made->id));
    EXPECT_FALSE(tm.IsRunning(made->id));
    EXPECT_TRUE(eventually([&] { return tm.TestServerPort(made->port, mode); }));
  }
  auto missing = run(svc.Update(device_, 4242, 0, "", "tcp", ":80"));
  EXPECT_EQ(refusal(missing).details, std::vector<std::string>{"隧道不存在"});
  EXPECT_EQ(refusal(run(svc.Delete(device_, 4242))).details, std::vector<std::string>{"隧道不存在"});
}

TunnelSecrets keyed(std::string key) {
  TunnelSecrets s;
  s.key = std::move(key);
  return s;
}

TEST(TunnelChecks, AccountListAndKey) {
  struct Case {
    std::string mode;
    std::vector<ProxyLogin> accounts;
    std::string msg;  // "" when accepted
    std::map<std::string, std::string> table;
  };
  const std::vector<ProxyLogin> too_many(kMaxProxyAccounts + 1, ProxyLogin{"u", "p"});
  for (const auto& c : std::vector<Case>{
           {"socks5", {{"ann", "pw-a"}, {"bob", "pw-b"}}, "", {{"ann", "pw-a"}, {"bob", "pw-b"}}},
           {"socks5", {}, "", {}},                        // none of its own: the device's login
           {"tcp", {{"ann", "pw-a"}}, "", {}},             // a mode that asks nobody
           {"socks5", {{"ann", "1"}, {"ann", "2"}}, "用户名重复", {}},
           {"socks5", {{"", ""}}, "用户名和密码须同时填写或同时留空", {}},
           {"httpProxy", {{"a:b", "p"}}, "用户名或密码含有不允许的字符", {}},
           {"socks5", too_many, "账号过多", {}}}) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.accounts.size()));
    auto got = ProxyAccountList(c.mode, c.accounts);
    EXPECT_EQ(refusal(got).msg, c.msg);
    if (!got) continue;
    EXPECT_EQ(got->has_value(), !c.table.empty());
    if (*got) {
      EXPECT_EQ((*got)->AccountMap, c.table);
    }
  }
  for (const auto& [key, msg] : std::vector<std::pair<std::string, std::string>>{
           {"Zq-7_k.ey!", ""},
           {std::string(kMaxTunnelKeyLength, 'k'), ""},
           {"", "secret 和 p2p 模式须填写密码"},
           {std::string(kMaxTunnelKeyLength + 1, 'k'), "密码须为 1 至 64 个可见字符，不含空格"},
           {"two words", "密码须为 1 至 64 个可见字符，不含空格"},
           {"k\n", "密码须为 1 至 64 个可见字符，不含空格"}}) {
    EXPECT_EQ(refusal(CheckTunnelKey(key)).msg, msg) << key;
  }
}

TEST_F(TunnelEngine, KeyModesNeedTheirOwnKey) {
  TunnelService svc(nullptr, nullptr, registry_, tm_, ports_);
  // a key-less secret tunnel in the record file, as older consoles made them
  auto legacy = std::make_shared<model::Tunnel>();
  legacy->Id = registry_.GetTaskId();
  legacy->Mode = "secret";
  legacy->Client = *registry_.GetClient(device_);
  ASSERT_TRUE(registry_.NewTask(legacy));

  // it blocks neither the device's next tunnels nor the terminal's temporary one
  auto tcp = run(svc.Add(device_, 0, "web", "tcp", "10.0.0.2:80"));
  ASSERT_TRUE(tcp) << tcp.error().Text();
  ASSERT_TRUE(run(svc.FindPort(device_, "22", "ssh")));

  for (std::string mode : {"secret", "p2p"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(refusal(run(svc.Add(device_, 0, "", mode, "127.0.0.1:22"))).msg, "secret 和 p2p 模式须填写密码");
    auto made = run(svc.Add(device_, 0, "", mode, "127.0.0.1:22", keyed(mode + "-key")));
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ((*registry_.GetTask(made->id))->Password, mode + "-key");
    EXPECT_TRUE(tm_.IsRunning(made->id));
    // the refusal of a taken key does not repeat the key (refusals are logged)
    auto twice = run(svc.Add(other_, 0, "", "secret", "127.0.0.1:22", keyed(mode + "-key")));
    EXPECT_EQ(refusal(twice).msg, "该密码已被其他隧道使用，请换一个");
    EXPECT_EQ(twice.error().Text().find(mode + "-key"), std::string::npos);
  }
  // a tcp tunnel keeps no key, whatever was sent
  auto keyless = run(svc.Add(device_, 0, "", "tcp", "10.0.0.2:81", keyed("ignored")));
  ASSERT_TRUE(keyless);
  EXPECT_EQ((*registry_.GetTask(keyless->id))->Password, "");

  // a change without a key keeps it; a key of another tunnel is refused; a change to a
  // mode without visitors drops it; back to secret, a key is asked for again
  auto secret = run(svc.Add(device_, 0, "", "secret", "127.0.0.1:22", keyed("first-key")));
  ASSERT_TRUE(secret);
  ASSERT_TRUE(run(svc.Update(device_, secret->id, 0, "renamed", "secret", "127.0.0.1:23")));
  EXPECT_EQ((*registry_.GetTask(secret->id))->Password, "first-key");
  EXPECT_EQ(refusal(run(svc.Update(device_, secret->id, 0, "", "secret", "127.0.0.1:23", keyed("p2p-key")))).msg,
            "该密码已被其他隧道使用，请换一个");
  ASSERT_TRUE(run(svc.Update(device_, secret->id, 0, "", "secret", "127.0.0.1:23", keyed("second-key"))));
  EXPECT_EQ((*registry_.GetTask(secret->id))->Password, "second-key");
  EXPECT_EQ(refusal(run(svc.Update(device_, legacy->Id, 0, "", "secret", "127.0.0.1:23"))).msg,
            "secret 和 p2p 模式须填写密码");
  ASSERT_TRUE(run(svc.Update(device_, legacy->Id, 0, "", "secret", "127.0.0.1:23", keyed("now-keyed"))));
  ASSERT_TRUE(run(svc.Update(device_, secret->id, 0, "", "tcp", "127.0.0.1:23")));
  EXPECT_EQ((*registry_.GetTask(secret->id))->Password, "");
}

TEST_F(TunnelEngine, StartAndStopKeepTheWish) {
  TunnelService svc(nullptr, nullptr, registry_, tm_, ports_);
  auto tcp = run(svc.Add(device_, 0, "web", "tcp", "10.0.0.2:80"));
  auto secret = run(svc.Add(device_, 0, "", "secret", "127.0.0.1:22", keyed("k-start")));
  ASSERT_TRUE(tcp && secret);
  for (int64_t id : {tcp->id, secret->id}) {
    SCOPED_TRACE(id);
    auto status = [&] {
      auto t = *registry_.GetTask(id);
      std::shared_lock lock(t->mu);
      return t->Status;
    };
    for (int round = 0; round < 2; ++round) {  // twice: a stopped tunnel stops again without complaint
      ASSERT_TRUE(run(svc.SetStatus(device_, id, false)));
      EXPECT_FALSE(tm_.IsRunning(id));
      EXPECT_FALSE(status());
    }
    // an edit of a stopped tunnel leaves it stopped
    ASSERT_TRUE(run(svc.Update(device_, id, 0, "edited", id == tcp->id ? "tcp" : "secret", "10.0.0.2:82")));
    EXPECT_FALSE(tm_.IsRunning(id));
    for (int round = 0; round < 2; ++round) {
      auto on = run(svc.SetStatus(device_, id, true));
      ASSERT_TRUE(on) << on.error().Text();
      EXPECT_TRUE(tm_.IsRunning(id));
      EXPECT_TRUE(status());
    }
    EXPECT_EQ(refusal(run(svc.SetStatus(other_, id, false))).details, std::vector<std::string>{"隧道不存在"});
    EXPECT_TRUE(tm_.IsRunning(id));
  }
  // the stopped TCP tunnel let go of its port, so starting it again could listen
  EXPECT_TRUE(eventually([&] { return !tm_.TestServerPort(tcp->port, "tcp"); }));
}

TEST(TunnelLists, ModesAndHiddenHosts) {
  tuv::test_util::TestRuntime();
  auto dir = fs::temp_directory_path() / ("tuv_tunnel_lists_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto db = store::OpenDB((dir / "data.db").string());
  ASSERT_TRUE(db);
  store::TunnelStore ts(**db);
  for (auto [id, mode, device] : std::vector<std::tuple<int64_t, std::string, int64_t>>{
           {1, "tcp", 7}, {2, "udp", 7}, {3, "tcp", 7}, {4, "tcp", 8}}) {
    store::Tunnel t;
    t.id = id;
    t.mode = mode;
    t.device_id = device;
    t.port = 1000 + id;
    ASSERT_TRUE(ts.Insert(t));
  }
  store::HostStore hs(**db);
  for (auto [id, visit] : std::vector<std::pair<int64_t, bool>>{{1, true}, {2, false}, {3, true}}) {
    store::Host h;
    h.id = id;
    h.device_id = 7;
    h.host = "h" + std::to_string(id);
    h.visit = visit;
    ASSERT_TRUE(hs.Insert(h));
  }

  engine::DbUtils registry;
  engine::TaskManager tasks(registry);  // never started
  TunnelService tunnels(*db, nullptr, registry, tasks, std::make_shared<PortAllocator>());
  store::PagerFilter pager;
  pager.Page = 1;
  pager.Size = 10;
  auto ids = [](const nlohmann::ordered_json& items) {
    std::vector<int64_t> out;
    for (const auto& i : items) out.push_back(i["id"].get<int64_t>());
    return out;
  };
  auto all = run(tunnels.List(7, "all", pager));
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(all->items), (std::vector<int64_t>{3, 2, 1}));
  EXPECT_EQ(all->total, 3);
  auto empty_mode = run(tunnels.List(7, "", pager));
  EXPECT_EQ(empty_mode->total, 3);
  auto udp = run(tunnels.List(7, "udp", pager));
  EXPECT_EQ(ids(udp->items), std::vector<int64_t>{2});
  EXPECT_EQ(udp->items[0]["mode"], "UDP");
  pager.Size = 2;
  pager.Page = 2;
  auto second = run(tunnels.List(7, "all", pager));
  EXPECT_EQ(ids(second->items), std::vector<int64_t>{1});
  EXPECT_EQ(second->total, 3);

  HostService hosts(*db, nullptr, registry);
  pager.Page = 1;
  pager.Size = 10;
  auto listed = run(hosts.List(7, pager));
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(listed->items), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(listed->total, 2);
  fs::remove_all(dir);
}
