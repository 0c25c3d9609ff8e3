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
#include "manage/device_log.hpp"
#include "manage/sync.hpp"
#include "store/store.hpp"

using namespace tuv;
using namespace tuv::manage;
using namespace std::chrono_literals;
using tuv::test_util::eventually;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSuffix = "dev.example.internal";

fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("tuv_manage_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Polls until cond holds or 5 seconds pass.
// The log records written while it lives (all levels, no sampling).
class LogCapture {
 public:
  explicit LogCapture(fs::path dir) : dir_(std::move(dir)) {
    log::Options o;
    o.dir = dir_.string();
    o.level = "debug";
    o.sample_first = 100000;
    close_ = log::SetupSlog(o);
  }
  ~LogCapture() { stop(); }
  std::vector<nlohmann::json> stop() {
    if (close_) {
      close_();
      close_ = nullptr;
      log::SetLevel(log::Level::Info);
    }
    std::vector<nlohmann::json> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() == "crash.log") continue;
      std::ifstream in(e.path());
      for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    }
    return out;
  }

 private:
  fs::path dir_;
  std::function<void()> close_;
};

model::ClientPtr client(int64_t id, std::string vkey, std::string remark, bool connected = true) {
  auto c = std::make_shared<model::Client>();
  c->Id = id;
  c->VerifyKey = std::move(vkey);
  c->Remark = std::move(remark);
  c->IsConnect = connected;
  c->Status = true;
  return c;
}

void set_connected(const model::ClientPtr& c, bool on) {
  std::unique_lock lock(c->mu);
  c->IsConnect = on;
}

std::string remark_of(const model::ClientPtr& c) {
  std::shared_lock lock(c->mu);
  return c->Remark;
}

struct ManageTest : ::testing::Test {
  static void SetUpTestSuite() { tuv::test_util::TestRuntime(); }

  void SetUp() override {
    dir = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto opened = store::OpenDB((dir / "data.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    ASSERT_TRUE(registry.PrepareFolder((dir / "engine").string()));
    sync = NewEngine(db, RegistrySource(registry), kSuffix, tuv::test_util::TestIo().get_executor());
  }
  void TearDown() override {
    if (sync) {
      // a pass that a request started may still be running: it holds the engine
      sync->Close();
      EXPECT_TRUE(eventually([&] { return sync.use_count() == 1; }));
      sync.reset();
    }
    registry.Clear();
    fs::remove_all(dir);
  }

  std::vector<store::Device> devices() {
    auto rows = store::DeviceStore(*db).Find();
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::Device>{};
  }
  std::vector<store::DeviceLog> events(int64_t device_id) {
    std::vector<store::DeviceLog> out;
    auto all = store::DeviceStore(*db).LogsList(0, 1000);
    EXPECT_TRUE(all);
    for (auto& l : *all) {
      if (l.device_id == device_id) out.push_back(l);
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.id < b.id; });
    return out;
  }

  fs::path dir;
  store::DB db;
  engine::DbUtils registry;
  std::shared_ptr<Engine> sync;
};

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

TEST_F(ManageTest, TunnelPassMirrorsTcpAndUdpOnly) {
  auto owner = client(1, "k1", "");
  ASSERT_TRUE(registry.NewClient(owner));
  auto tunnel = [&](int64_t id, std::string mode, int64_t port) {
    auto t = std::make_shared<model::Tunnel>();
    t->Id = id;
    t->Mode = std::move(mode);
    t->Port = port;
    t->Remark = "t" + std::to_string(id);
    t->Client = owner;
    t->Target.SetTargetStr("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(registry.NewTask(t));
    return t;
  };
  auto udp = tunnel(1, "udp", 5301);
  tunnel(2, "tcp", 5302);
  tunnel(3, "socks5", 5303);
  store::TunnelStore st(*db);
  store::Tunnel old_socks;
  old_socks.id = 3;
  old_socks.mode = "socks5";
  ASSERT_TRUE(st.Insert(old_socks));

  sync->SyncTasks();
  udp->Flow.SetCounters(7, 8);
  sync->SyncTasks();

  auto rows = st.Find();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, 1);
  EXPECT_EQ((*rows)[0].mode, "udp");
  EXPECT_EQ((*rows)[0].target_addr, "127.0.0.1:5301");
  EXPECT_EQ((*rows)[0].device_id, 1);
  EXPECT_EQ((*rows)[0].inlet_flow, 7);
  EXPECT_EQ((*rows)[1].id, 2);
  EXPECT_EQ((*rows)[1].mode, "tcp");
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

// ---------------------------------------------------------------- device log

struct DeviceLogTest : ManageTest {
  void SetUp() override {
    ManageTest::SetUp();
    start = Time::Now();
    watcher = std::make_shared<DeviceLog>(db, sync, [this] { return start.Add(elapsed); });
  }
  // One watch step at that many seconds after the start.
  void watch_at(int seconds) {
    elapsed = std::chrono::seconds(seconds);
    watcher->Watch();
  }

  void TearDown() override {
    watcher.reset();
    ManageTest::TearDown();
  }

  Time start;
  std::chrono::microseconds elapsed{0};
  std::shared_ptr<DeviceLog> watcher;
};

TEST_F(DeviceLogTest, OfflineEventsOnlyAfterTheGracePeriod) {
  auto dev = client(1, "k1", R"({"system":"linux","version":"v1"})");
  auto plain = client(2, "k2", "display name");
  ASSERT_TRUE(registry.NewClient(dev));
  ASSERT_TRUE(registry.NewClient(plain));
  sync->SyncDevices();
  LogCapture logs(dir / "logs");

  watch_at(0);  // first sighting: the device has no event yet, so it gets one
  ASSERT_EQ(events(1).size(), 1u);
  EXPECT_TRUE(events(1)[0].is_connect);

  // away for about 10 seconds: seen offline at 6 and 12, back at 18
  set_connected(dev, false);
  set_connected(plain, false);
  watch_at(6);
  watch_at(12);
  set_connected(dev, true);
  watch_at(18);
  EXPECT_EQ(events(1).size(), 1u);

  // away for about 20 seconds: the offline event comes at the first tick 15 s after the first sighting
  set_connected(dev, false);
  watch_at(24);
  watch_at(30);
  watch_at(36);
  EXPECT_EQ(events(1).size(), 1u);
  watch_at(42);
  auto list = events(1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[1].is_connect);
  EXPECT_EQ(list[1].date, start.Add(42s));
  EXPECT_EQ(list[1].system, "linux");
  EXPECT_EQ(list[1].version, "v1");
  auto row = store::DeviceStore(*db).QueryByID(1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->offline_time, list[1].date);

  set_connected(dev, true);
  watch_at(48);
  list = events(1);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[2].is_connect);
  EXPECT_EQ(list[2].date, start.Add(48s));

  EXPECT_TRUE(events(2).empty());  // a plain display name is never logged, only reported
  auto lines = logs.stop();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& j) {
    return j["msg"] == "domain.ParseDeviceRemarkStr(v.Remark)" && j["level"] == "error" && j.contains("err");
  }));
}

TEST_F(DeviceLogTest, PruneKeepsDevicesWithTwoEvents) {
  const std::string doc = R"({"system":"linux"})";
  for (int64_t id : {1, 2}) ASSERT_TRUE(registry.NewClient(client(id, "k" + std::to_string(id), doc)));
  store::DeviceStore st(*db);
  auto event = [&](int64_t device, bool old) {
    store::DeviceLog l;
    l.device_id = device;
    l.is_connect = true;
    l.date = Time::Now();
    ASSERT_TRUE(st.InsertLog(l));
    if (old) {
      store::Args args{Time::Now().Add(-24h * 400).DbText(), l.id};
      ASSERT_TRUE(db->Exec("UPDATE device_logs SET created_at=? WHERE id=?", args));
    }
  };
  event(1, true);
  event(1, true);
  event(1, false);
  event(2, true);
  event(2, true);
  for (int i = 0; i < 3; i++) event(3, true);  // not in the engine: never seen, never pruned

  watcher->Watch();  // sees devices 1 and 2; each already has an online event
  watcher->Prune();

  EXPECT_EQ(*st.CountLog(1), 1);
  EXPECT_EQ(*st.CountLog(2), 2);
  EXPECT_EQ(*st.CountLog(3), 3);
}

TEST_F(DeviceLogTest, TaskWatchesOnItsTicker) {
  ASSERT_TRUE(registry.NewClient(client(1, "k1", R"({"system":"linux"})")));
  auto task = std::make_shared<DeviceLog>(db, sync);
  task->Start(tuv::test_util::TestIo().get_executor(), 20ms, 24h);
  EXPECT_TRUE(eventually([&] { return *store::DeviceStore(*db).CountLog(1) == 1; }));
  task->Stop();
}

}  // namespace
