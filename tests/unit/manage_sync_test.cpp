// The sync engine's passes from the registry into the tables, and its notices.
#include <gtest/gtest.h>

#include "runtime_test_util.hpp"
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "engine/registry.hpp"
#include "manage/sync.hpp"
#include "manage_sync_util.hpp"
#include "store/store.hpp"

using namespace tuv;
using namespace tuv::manage;
using namespace tuv::manage::manage_util;
using namespace std::chrono_literals;
using tuv::test_util::eventually;
namespace fs = std::filesystem;

namespace {

std::string remark_of(const model::ClientPtr& c) {
  std::shared_lock lock(c->mu);
  return c->Remark;
}

// ---------------------------------------------------------------- the passes

TEST_F(ManageTest, DevicePassInsertsUpdatesAndDeletesRows) {
  auto gate = client(1, "k1", R"({"remark":"gate","system":"linux","version":"v2","ssh":{"user":"root"}})");
  auto plain = client(2, "k2", "office", false);
  ASSERT_TRUE(registry.NewClient(gate));
  ASSERT_TRUE(registry.NewClient(plain));
  store::DeviceStore st(*db);
  store::Device stale;
  stale.id = 2;
  stale.remark = "old name";
  ASSERT_TRUE(st.Insert(stale));
  store::Device gone;
  gone.id = 9;
  ASSERT_TRUE(st.Insert(gone));

  LogCapture logs(dir / "logs");
  sync->SyncDevices();
  auto lines = logs.stop();

  auto rows = devices();  // id desc
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 2);
  EXPECT_EQ(rows[0].remark, "office");
  EXPECT_FALSE(rows[0].is_connect);
  EXPECT_EQ(rows[1].id, 1);
  EXPECT_EQ(rows[1].remark, "gate");
  EXPECT_EQ(rows[1].system, "linux");
  EXPECT_EQ(rows[1].sshuser, "root");
  EXPECT_TRUE(rows[1].is_connect);
  int redundant = 0;
  for (auto& j : lines) {
    if (j["msg"] == "发现冗余数据，正在删除...") {
      EXPECT_EQ(j["level"], "debug");
      redundant++;
    }
  }
  EXPECT_EQ(redundant, 1);

  // an unchanged client writes nothing; a changed flow is written
  const auto unchanged = rows[0].updated_at;
  const auto updated = rows[1].updated_at;
  gate->Flow.SetCounters(10, 20);
  sync->SyncDevices();
  rows = devices();
  EXPECT_EQ(rows[0].updated_at, unchanged);
  EXPECT_EQ(rows[1].inlet_flow, 10);
  EXPECT_EQ(rows[1].export_flow, 20);
  EXPECT_NE(rows[1].updated_at, updated);

  // no clients at all: every row goes, by the pass a write operation asks for
  registry.DelClient(1);
  registry.DelClient(2);
  asio::co_spawn(tuv::test_util::TestIo(), synchronize(*sync), asio::use_future).get();
  EXPECT_TRUE(eventually([&] { return devices().empty(); }));
}

// More rows than one write batch holds, devices away since their offline time was
// written, an untrimmed key: the first passes write every row, then passes with nothing
// changed write nothing at all, and one changed record writes one row.
TEST_F(ManageTest, IdlePassesWriteNothing) {
  constexpr int64_t kDevices = 300;
  std::vector<model::ClientPtr> clients;
  for (int64_t id = 1; id <= kDevices; ++id) {
    auto c = client(id, id == 1 ? " padded-key " : "k" + std::to_string(id),
                    R"({"remark":"d)" + std::to_string(id) + R"(","system":"linux"})", id % 3 != 0);
    registry.db().Clients.Store(id, c);
    clients.push_back(c);
  }
  auto t = std::make_shared<model::Tunnel>();
  t->Id = 1;
  t->Mode = "tcp";
  t->Port = 5301;
  t->Client = clients[0];
  ASSERT_TRUE(registry.NewTask(t));
  auto h = std::make_shared<model::Host>();
  h->Id = 1;
  h->HostName = "www.example.org";
  h->Client = clients[1];
  ASSERT_TRUE(registry.NewHost(h));
  auto all_passes = [&] {
    sync->SyncDevices();
    sync->SyncTasks();
    sync->SyncHosts();
  };
  all_passes();
  EXPECT_EQ(devices().size(), static_cast<size_t>(kDevices));
  store::DeviceStore st(*db);
  for (int64_t id = 3; id <= kDevices; id += 3) ASSERT_TRUE(st.UpdateOfflineTime(id, Time::Now()));

  const int64_t before = db->TotalChanges();
  all_passes();
  all_passes();
  EXPECT_EQ(db->TotalChanges() - before, 0);

  clients[4]->Flow.SetCounters(1, 1);
  all_passes();
  EXPECT_EQ(db->TotalChanges() - before, 1);
}

TEST_F(ManageTest, PassesAreTimedByTable) {
  metrics::Registry reg;
  auto timed = NewEngine(db, RegistrySource(registry), kSuffix, tuv::test_util::TestIo().get_executor(), &reg);
  tuv::test_util::run(timed->SyncAndWait());
  const std::string text = reg.Render();
  for (const char* table : {"tunnels", "devices", "hosts"}) {
    const std::string count = std::string("tuvaris_sync_pass_duration_seconds_count{table=\"") + table + "\"} ";
    const auto at = text.find(count);
    ASSERT_NE(at, std::string::npos) << table << "\n" << text;
    EXPECT_GE(std::stoi(text.substr(at + count.size())), 1) << table;
  }
  timed->Close();
  EXPECT_TRUE(eventually([&] { return timed.use_count() == 1; }));
}

// Nobody lists: the engine's own word brings the passes. A burst of a thousand new
// clients is gathered into a pass or two (each pass needs a timer of Soon to fire, and
// one is armed only while changes come), and a device's announced facts reach its row.
TEST_F(ManageTest, EngineChangesBringFewPassesSoon) {
  registry.DeferClientStores(true);
  registry.SetChangeHook([this](engine::Change what) { sync->EngineChanged(what); });
  constexpr int64_t kClients = 1000;
  const uint64_t passes_before = sync->Devices->Finished();
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t id = 1; id <= kClients; ++id)
    ASSERT_TRUE(registry.NewClient(client(id, "k" + std::to_string(id), R"({"remark":"d"})")));
  const auto burst = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(eventually([&] { return devices().size() == static_cast<size_t>(kClients); }));
  EXPECT_LE(sync->Devices->Finished() - passes_before, 2 + static_cast<uint64_t>(burst / Notice::kSoonDelay));

  auto own = std::make_shared<model::Host>();
  own->HostName = std::string("k7.") + kSuffix;
  own->Announced = true;
  own->NoStore = true;
  own->Scheme = "all";
  own->Remark = R"({"system":"linux","version":"v9.1"})";
  own->Client = *registry.GetClient(7);
  own->Id = registry.GetHostId();
  ASSERT_TRUE(registry.NewDeviceHost(own));
  EXPECT_TRUE(eventually([&] {
    for (const auto& d : devices())
      if (d.id == 7) return d.system == "linux" && d.version == "v9.1";
    return false;
  }));
}

TEST_F(ManageTest, TunnelPassMirrorsEveryMode) {
  auto owner = client(1, "k1", "");
  ASSERT_TRUE(registry.NewClient(owner));
  auto tunnel = [&](int64_t id, std::string mode, int64_t port) {
    auto t = std::make_shared<model::Tunnel>();
    t->Id = id;
    t->Mode = std::move(mode);
    t->Port = port;
    t->Remark = "t" + std::to_string(id);
    t->Client = owner;
    t->Status = true;
    t->Target.SetTargetStr("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(registry.NewTask(t));
    return t;
  };
  auto udp = tunnel(1, "udp", 5301);
  tunnel(2, "tcp", 5302);
  auto socks = tunnel(3, "socks5", 5303);
  socks->MultiAccount = model::MultiAccount{{{"ann", "pw-a"}}};
  auto secret = tunnel(4, "secret", 0);
  secret->Password = "k3y";
  tunnel(5, "httpProxy", 5305);
  tunnel(6, "p2p", 0)->Password = "p2p-key";
  store::TunnelStore st(*db);
  store::Tunnel old_socks;  // a row of an earlier pass, brought up to date
  old_socks.id = 3;
  old_socks.mode = "socks5";
  ASSERT_TRUE(st.Insert(old_socks));
  store::Tunnel gone;
  gone.id = 9;
  ASSERT_TRUE(st.Insert(gone));

  sync->SyncTasks();
  udp->Flow.SetCounters(7, 8);
  {
    std::unique_lock lock(secret->mu);
    secret->Status = false;  // stopped
  }
  sync->SyncTasks();

  auto rows = st.Find();
  ASSERT_TRUE(rows);
  std::vector<std::string> modes;
  for (const auto& r : *rows) modes.push_back(std::to_string(r.id) + ":" + r.mode);
  EXPECT_EQ(modes, (std::vector<std::string>{"1:udp", "2:tcp", "3:socks5", "4:secret", "5:httpProxy", "6:p2p"}));
  EXPECT_EQ((*rows)[0].target_addr, "127.0.0.1:5301");
  EXPECT_EQ((*rows)[0].device_id, 1);
  EXPECT_EQ((*rows)[0].inlet_flow, 7);
  EXPECT_TRUE((*rows)[0].status);
  EXPECT_EQ((*rows)[2].accounts, R"([{"user":"ann","password":"pw-a"}])");
  EXPECT_EQ((*rows)[3].password, "k3y");
  EXPECT_FALSE((*rows)[3].status);
  EXPECT_EQ((*rows)[5].password, "p2p-key");
}

TEST_F(ManageTest, HostPassMirrorsHostsAndCarriesDeviceFacts) {
  auto dev = client(1, "k1", R"({"remark":"named","ssh":{"user":"admin","passwd":"pw","port":"22"}})");
  ASSERT_TRUE(registry.NewClient(dev));
  auto host = [&](int64_t id, std::string name, std::string remark) {
    auto h = std::make_shared<model::Host>();
    h->Id = id;
    h->HostName = std::move(name);
    h->Remark = std::move(remark);
    h->Scheme = "all";
    h->Client = dev;
    h->Target.SetTargetStr("127.0.0.1:80");
    h->Announced = h->HostName == std::string("k1.") + kSuffix;
    EXPECT_TRUE(registry.NewHost(h));
    return h;
  };
  host(1, std::string("k1.") + kSuffix,
       R"({"remark":"reported","system":"linux","arch":"arm64","version":"v3","eip":"1.2.3.4","iip":"10.0.0.2",)"
       R"("login_time":"2025-01-02T03:04:05Z","ssh":{"user":"x"},"vidmora_api":"http://10.0.0.2:9"})");
  host(2, "www.example.org", "site");
  store::HostStore st(*db);
  store::Host gone;
  gone.id = 5;
  ASSERT_TRUE(st.Insert(gone));

  sync->SyncHosts();

  auto rows = st.Find();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, 1);
  EXPECT_FALSE((*rows)[0].visit);
  EXPECT_EQ((*rows)[0].device_id, 1);
  EXPECT_EQ((*rows)[1].host, "www.example.org");
  EXPECT_TRUE((*rows)[1].visit);

  auto doc = store::DeviceRemark::Parse(remark_of(dev));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->remark, "named");  // the console's name stays
  EXPECT_EQ(doc->system, "linux");
  EXPECT_EQ(doc->arch, "arm64");
  EXPECT_EQ(doc->version, "v3");
  EXPECT_EQ(doc->eip, "1.2.3.4");
  EXPECT_EQ(doc->iip, "10.0.0.2");
  EXPECT_EQ(doc->login_time.RFC3339(), "2025-01-02T03:04:05Z");
  EXPECT_EQ(doc->vidmora_api, "http://10.0.0.2:9");
  EXPECT_EQ(doc->ssh.user, "admin");  // credentials stay the client's
  EXPECT_EQ(doc->ssh.passwd, "pw");

  // the clients file carries the new remark
  std::ifstream in(dir / "engine" / "d.d");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_NE(file.str().find("arm64"), std::string::npos);
}

TEST_F(ManageTest, SetDeviceRemarkNeedsTwoDocumentsAndFillsOnlyAnEmptyName) {
  auto named = client(1, "k1", "plain name");
  auto unnamed = client(2, "k2", R"({"ssh":{"user":"u"}})");
  const std::string facts = R"({"remark":"reported","system":"windows"})";

  sync->SetDeviceRemark(named, facts);  // the client's remark is no document
  EXPECT_EQ(remark_of(named), "plain name");
  sync->SetDeviceRemark(unnamed, "not json");  // the host's remark is no document
  EXPECT_EQ(remark_of(unnamed), R"({"ssh":{"user":"u"}})");

  sync->SetDeviceRemark(unnamed, facts);
  auto doc = store::DeviceRemark::Parse(remark_of(unnamed));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->remark, "reported");
  EXPECT_EQ(doc->system, "windows");
  EXPECT_EQ(doc->ssh.user, "u");
}

// ---------------------------------------------------------------- notices

TEST(Notice, RequestsDuringAPassGiveAtMostOneFurtherPass) {
  tuv::test_util::TestRuntime();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> passes{0};
  auto n = NewNotice([&] {
    passes++;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  }, tuv::test_util::TestIo().get_executor());

  n->Add(1);
  ASSERT_TRUE(eventually([&] { return passes == 1; }));
  for (int i = 0; i < 20; i++) n->Add(2);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return passes >= 2; }));
  // A request made now queues behind the 19 left over from the first pass and is the
  // only one of them not covered by the second: once it has been served, every one of
  // them has, and exactly one more pass has run.
  n->Add(1);
  ASSERT_TRUE(eventually([&] { return passes >= 3; }));

  // the waiting trigger always queues a pass of its own
  asio::co_spawn(tuv::test_util::TestIo(), n->Sync(), asio::use_future).get();
  EXPECT_TRUE(eventually([&] { return passes >= 4; }));
  EXPECT_EQ(passes, 4);
  n->Close();
}

}  // namespace
