// The task manager against real listeners on 127.0.0.1: ports, modes, listing and stopping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "engine/registry.hpp"
#include "engine/tasks.hpp"
#include "engine_util.hpp"
#include "model_records_util.hpp"
#include "eventually.hpp"

using namespace tuv;
using namespace tuv::engine;
using namespace tuv::engine::engine_util;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tuv::test_util::eventually;

TEST(TaskManagerTest, PortsModesListingAndStopping) {
  Runtime rt;  // stops before the task manager goes: nothing of it runs on afterwards
  rt.StartThreads(1);
  DbUtils registry;
  TaskManager tm(registry);
  auto dir = fs::temp_directory_path() / ("tuv_tasks_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / ".conf.d");
  VardeConfig cfg;
  cfg.BridgePort = free_port();
  cfg.BridgeIP = "127.0.0.1";
  cfg.FlowStoreInterval = 0;
  ASSERT_TRUE(tm.Start(rt.io().get_executor(), (dir / ".conf.d" / "cache.conf").string(), cfg));
  ASSERT_TRUE(eventually([&] { return tm.bridge() != nullptr && tm.IsRunning(0); }));

  // listing: a mode lists that mode for every client; no mode lists only client id 0's
  auto c1 = add_client(registry, 1, "one");
  auto t1 = add_tunnel(registry, 1, c1, "tcp", "a:1", "alpha");
  auto t2 = add_tunnel(registry, 2, c1, "udp", "a:2", "beta");
  auto t3 = add_tunnel(registry, 3, nullptr, "tcp", "a:3", "gamma");
  auto odd = add_tunnel(registry, 5, c1, "nonsense", "", "");
  EXPECT_EQ(tm.GetTunnel(0, 10, "tcp", 0, "").total, 2);
  EXPECT_EQ(tm.GetTunnel(0, 10, "", 0, "").total, 1);
  EXPECT_EQ(tm.GetTunnel(0, 10, "", 1, "").total, 3);
  auto page = tm.GetTunnel(1, 1, "tcp", 0, "");
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0]->Id, 3);
  EXPECT_EQ(tm.GetTunnel(0, 10, "", 1, "bet").total, 1);
  EXPECT_EQ(tm.GetTunnel(0, 10, "", 1, "").items.back()->Id, 5) << "ids in ascending order";
  EXPECT_EQ(tm.GetTunnel(0, 10, "tcp", 0, "3").items.at(0)->Id, 3);

  // a secret task runs without a server; stopping it clears Status and the running entry
  auto secret = add_tunnel(registry, 4, c1, "secret", "a:4", "s");
  ASSERT_TRUE(tm.AddTask(secret));
  EXPECT_TRUE(tm.IsRunning(4));
  EXPECT_TRUE(tm.StopServer(4));
  EXPECT_FALSE(tm.IsRunning(4));
  EXPECT_FALSE(secret->Status);
  EXPECT_EQ(tm.StopServer(4).error().message(), kErrTaskNotRunning);

  // a tcp task listens; stopping closes its port; an unknown mode is refused
  const int port = free_port();
  {
    std::unique_lock lock(t1->mu);
    t1->Port = port;
    t1->ServerIp = "127.0.0.1";
  }
  ASSERT_TRUE(tm.StartTask(1));
  EXPECT_TRUE(eventually([&] { return PortUsed("tcp", port); }));
  ASSERT_TRUE(tm.DelTask(1));
  EXPECT_FALSE(tm.IsRunning(1));
  EXPECT_FALSE(registry.GetTask(1));
  EXPECT_TRUE(eventually([&] { return !PortUsed("tcp", port); }));
  EXPECT_EQ(tm.AddTask(odd).error().message(), kErrModeNotCorrect);
  (void)t2;
  (void)t3;
  tm.Shutdown();
  rt.Stop();
  rt.Join();
  fs::remove_all(dir);
}

namespace {
std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

// A running engine writes the clients file for a burst of client changes by its own
// loop, and its shutdown writes what is still due.
TEST(TaskManagerTest, ClientChangesReachTheFileByTheLoopAndOnShutdown) {
  auto dir = fs::temp_directory_path() / ("tuv_client_store_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const auto period : {std::chrono::steady_clock::duration(20ms), std::chrono::steady_clock::duration(1h)}) {
    Runtime rt;
    rt.StartThreads(1);
    DbUtils registry;
    TaskManager tm(registry);
    VardeConfig cfg;
    cfg.BridgePort = free_port();
    cfg.BridgeIP = "127.0.0.1";
    cfg.FlowStoreInterval = 0;
    TaskManager::Options o;
    o.client_store = period;
    ASSERT_TRUE(tm.Start(rt.io().get_executor(), (dir / ".conf.d" / "cache.conf").string(), cfg, o));
    ASSERT_TRUE(eventually([&] { return tm.IsRunning(0); }));
    const std::string key = "burst" + std::to_string(period.count());
    for (int64_t id = 1; id <= 20; ++id) add_client(registry, id, key + "-" + std::to_string(id));
    auto file_has_all = [&] { return slurp_file(dir / ".conf.d" / "d.d").find(key + "-20") != std::string::npos; };
    if (period < 1s) {
      EXPECT_TRUE(eventually(file_has_all));
    }
    tm.Shutdown();
    EXPECT_TRUE(file_has_all());
    rt.Stop();
    rt.Join();
    fs::remove_all(dir);
  }
}

TEST(TaskManagerTest, AllowedPortsList) {
  // AllowPorts "8000-8002,9000": 8001 may start when free, 8003 never; secret always
  Runtime rt;
  rt.StartThreads(1);
  DbUtils registry;
  TaskManager tm(registry);
  auto dir = fs::temp_directory_path() / ("tuv_allow_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  VardeConfig cfg;
  cfg.BridgePort = free_port();
  cfg.BridgeIP = "127.0.0.1";
  cfg.FlowStoreInterval = 0;
  cfg.AllowPorts = "8000-8002,9000";
  ASSERT_TRUE(tm.Start(rt.io().get_executor(), (dir / ".conf.d" / "cache.conf").string(), cfg));
  ASSERT_TRUE(eventually([&] { return tm.IsRunning(0); }));
  EXPECT_EQ(tm.TestServerPort(8001, "tcp"), !PortUsed("tcp", 8001));
  EXPECT_FALSE(tm.TestServerPort(8003, "tcp"));
  EXPECT_FALSE(tm.TestServerPort(70000, "tcp"));
  EXPECT_TRUE(tm.TestServerPort(8003, "secret"));
  auto c = add_client(registry, 1, "k");
  auto t = add_tunnel(registry, 1, c, "tcp", "a:1");
  t->Port = 8003;
  EXPECT_EQ(tm.AddTask(t).error().message(), kErrPortOpen);
  tm.Shutdown();
  rt.Stop();
  rt.Join();
  fs::remove_all(dir);
}

TEST(TaskManagerTest, RefreshSetsEachClientsCountersToTheSumOfItsMappings) {
  DbUtils registry;
  TaskManager tm(registry);  // not started: no bridge, so every client is offline
  auto one = add_client(registry, 1, "one");
  auto two = add_client(registry, 2, "two");
  auto bare = add_client(registry, 3, "three");
  struct Mapping {
    int64_t id;
    ClientPtr client;
    int64_t in, out;
  };
  const Mapping tunnels[] = {{1, one, 10, 20}, {2, one, 1, 2}, {3, two, 5, 6}, {4, nullptr, 100, 100}};
  for (const auto& m : tunnels) add_tunnel(registry, m.id, m.client, "tcp", "a:1")->Flow.Add(m.in, m.out);
  auto h = records_util::host(1, one, "one.example.test", "/");
  h->Target.SetTargetStr("a:1");
  ASSERT_TRUE(registry.NewHost(h));
  h->Flow.Add(1000, 2000);
  bare->Flow.SetCounters(7, 7);  // counters from before with no mapping left: back to zero
  one->IsConnect = true;

  tm.RefreshClients();
  struct Want {
    ClientPtr client;
    int64_t in, out;
  };
  for (const auto& w : {Want{one, 1011, 2022}, Want{two, 5, 6}, Want{bare, 0, 0}}) {
    const auto f = w.client->Flow.Get();
    EXPECT_EQ(std::pair(f.InletFlow, f.ExportFlow), std::pair(w.in, w.out)) << "client " << w.client->Id;
    EXPECT_FALSE(w.client->IsConnect) << "client " << w.client->Id;
  }
}
