// The device service against the process registry and a real database, and version
// comparison.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "engine/registry.hpp"
#include "engine/tasks.hpp"
#include "manage/device_service.hpp"
#include "manage/sync.hpp"
#include "manage_db_util.hpp"
#include "runtime_test_util.hpp"
#include "store/store.hpp"

using namespace tuv;
using namespace tuv::manage;
using namespace tuv::manage::db_util;
using namespace std::chrono_literals;
using tuv::test_util::eventually;
using test_util::run;
namespace fs = std::filesystem;

namespace {

// ---- pure helpers

TEST(DeviceVersion, NormalisedFormsAndComparison) {
  struct Case {
    const char* in;
    const char* want;
  } norm[] = {
      {"v3.0.3", "0v3000003"}, {"1.12-beta.3", "001012003"}, {"12-beta", "012"},
      {"1.2", "001002"},       {"", "000"},                   {"1234.5", "1234005"},
  };
  for (const auto& c : norm) EXPECT_EQ(VersionToStr(c.in), c.want) << c.in;

  const VersionCompare greater = [](const std::string& a, const std::string& b) { return a > b; };
  const VersionCompare equal = [](const std::string& a, const std::string& b) { return a == b; };
  const VersionCompare any = [](const std::string&, const std::string&) { return true; };
  EXPECT_TRUE(CompareVersionFunc("v3.0.10", "v3.0.9", greater));  // padding makes it numeric
  EXPECT_FALSE(CompareVersionFunc("v3.0.3", "v3.0.4", greater));
  EXPECT_TRUE(CompareVersionFunc("1.2-rc1", "1.2", equal));
  // different lengths never compare, whatever the comparison
  EXPECT_FALSE(CompareVersionFunc("1.2", "1.2.0", any));
  EXPECT_FALSE(CompareVersionFunc("1.2.0", "1.2", any));
}

// ---- the device service

// An administrator (level 1).
const domain::Caller kAdmin{1, 1};

struct DeviceServiceTest : TempDbTest {
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDb("tuv_devices_"));
    ASSERT_TRUE(registry.PrepareFolder((dir / "engine").string()));
    sync = NewEngine(db, RegistrySource(registry), "dev.example.internal", tuv::test_util::TestIo().get_executor());
    svc = std::make_unique<DeviceService>(db, sync, registry, tasks);
  }
  void TearDown() override {
    svc.reset();
    sync->Close();
    EXPECT_TRUE(eventually([&] { return sync.use_count() == 1; }));
    sync.reset();
    CloseDb();
  }

  // The id of the device the caller created with that verify key.
  int64_t create(std::string remark, std::string vkey, domain::Caller by = kAdmin) {
    auto done = run(svc->New(by, std::move(remark), vkey, false, false));
    EXPECT_TRUE(done) << (done ? "" : done.error().Text());
    for (const auto& c : registry.db().Clients.Values()) {
      if (c->VerifyKey == vkey) return c->Id;
    }
    ADD_FAILURE() << "no client with key " << vkey;
    return 0;
  }

  std::optional<store::Device> row(int64_t id) {
    auto r = store::DeviceStore(*db).QueryByID(id);
    if (!r) return std::nullopt;
    return *r;
  }

  engine::DbUtils registry;
  engine::TaskManager tasks{registry};  // never started
  std::shared_ptr<Engine> sync;
  std::unique_ptr<DeviceService> svc;
};

TEST_F(DeviceServiceTest, NewDeviceDrawsAKeyAndRefusesADuplicate) {
  auto done = run(svc->New(kAdmin, "first", "", true, false));
  ASSERT_TRUE(done) << done.error().Text();
  auto clients = registry.db().Clients.Values();
  ASSERT_EQ(clients.size(), 1u);
  const auto& c = clients.front();
  EXPECT_EQ(c->VerifyKey.size(), 16u);
  EXPECT_TRUE(c->Status);
  EXPECT_TRUE(c->ConfigConnAllow);
  EXPECT_TRUE(c->Cnf.Compress);
  EXPECT_FALSE(c->Cnf.Crypt);
  auto doc = store::DeviceRemark::Parse(c->Remark);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->remark, "first");
  // the write waited for its pass: the row is there (or arrives at once)
  EXPECT_TRUE(eventually([&] { return row(c->Id).has_value(); }));
  EXPECT_EQ(row(c->Id)->verify_key, c->VerifyKey);
  EXPECT_EQ(row(c->Id)->remark, "first");

  create("second", "same-key");
  auto dup = run(svc->New(kAdmin, "third", "same-key", false, false));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().GetReason(), "ErrStore");
  EXPECT_EQ(dup.error().GetDetails(), std::vector<std::string>{"Vkey duplicate, please reset"});
  EXPECT_EQ(registry.db().Clients.Values().size(), 2u);
}

TEST_F(DeviceServiceTest, ListPagesNewestFirstAndGetReadsOneRow) {
  const int64_t a = create("alpha", "ka");
  const int64_t b = create("beta", "kb");
  const int64_t g = create("gamma alpha", "kg");
  ASSERT_TRUE(eventually([&] { return row(a) && row(b) && row(g); }));

  store::PagerFilter p;
  p.Page = 1;
  p.Size = 2;
  auto page = run(svc->List(kAdmin, p, ""));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Total, 3);
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0]["id"], g);
  EXPECT_EQ(page->Items[1]["id"], b);

  auto found = run(svc->List(kAdmin, p, "alpha"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Total, 2);

  auto one = run(svc->Get(b));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->remark, "beta");
  auto missing = run(svc->Get(999999));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().GetReason(), "ErrStore");
  EXPECT_EQ(missing.error().GetDetails(), std::vector<std::string>{"record not found"});
}

TEST_F(DeviceServiceTest, AccountsOfLevelThreeReachOnlyTheDevicesTheyCreated) {
  const domain::Caller alice{5, 3}, bob{6, 3}, nobody{7, 0}, second_admin{2, 2};
  const int64_t mine = create("alice's", "k-alice", alice);
  const int64_t theirs = create("bob's", "k-bob", bob);
  const int64_t admins = create("admin's", "k-admin");
  // the creator is on the row as soon as New answers, without waiting for a pass
  ASSERT_TRUE(row(mine));
  EXPECT_EQ(row(mine)->user_id, 5);
  // a device loaded from the record files has no creator: levels 1 and 2 only
  auto loaded = std::make_shared<model::Client>();
  loaded->Id = 90;
  loaded->VerifyKey = "k-file";
  loaded->Remark = "{}";
  ASSERT_TRUE(registry.NewClient(loaded));
  run(synchronize(*sync));
  ASSERT_TRUE(eventually([&] { return row(90).has_value(); }));

  store::PagerFilter p;
  p.Page = 1;
  p.Size = 10;
  struct Case {
    domain::Caller who;
    std::vector<int64_t> sees;
  };
  for (const Case& c : {Case{alice, {mine}}, Case{bob, {theirs}}, Case{nobody, {}},
                        Case{kAdmin, {90, admins, theirs, mine}}, Case{second_admin, {90, admins, theirs, mine}}}) {
    SCOPED_TRACE(c.who.uid);
    auto page = run(svc->List(c.who, p, ""));
    ASSERT_TRUE(page) << page.error().Text();
    std::vector<int64_t> ids;
    for (const auto& item : page->Items) ids.push_back(item["id"].get<int64_t>());
    EXPECT_EQ(ids, c.sees);
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.sees.size()));
    // the verify key of another account's device is not found by searching for it
    EXPECT_EQ(run(svc->List(c.who, p, "k-bob")).value().Total, c.who.uid == 6 || c.who.ManagesAll() ? 1 : 0);
    for (int64_t id : {mine, theirs, admins, int64_t{90}}) {
      const bool may = std::find(c.sees.begin(), c.sees.end(), id) != c.sees.end();
      auto owned = run(svc->Owned(c.who, id));
      EXPECT_EQ(owned.has_value(), may) << id;
      // another account's device answers exactly as a missing one
      if (!owned) {
        EXPECT_EQ(owned.error().Text(), run(svc->Owned(c.who, 999999)).error().Text());
      }
    }
    auto home = run(svc->Home(c.who));
    ASSERT_TRUE(home);
    EXPECT_EQ(home->DeviceCount, static_cast<int64_t>(c.sees.size()));
  }
}

// A write's answer waits for the sync pass it needs: the very next read of the table
// shows it, while other writes keep the passes busy.
TEST_F(DeviceServiceTest, AWriteIsReadBackAtOnceUnderOtherWrites) {
  const int64_t mine = create("mine", "k-mine");
  const int64_t busy = create("busy", "k-busy");
  std::atomic<bool> stop{false};
  std::atomic<int> others{0};
  std::thread load([&] {
    for (int i = 0; !stop.load(); ++i) {
      DeviceService::RemarkChange change = [i](store::DeviceRemark& d) { d.remark = "busy " + std::to_string(i); };
      if (run(svc->UpdateRemark(busy, change))) others.fetch_add(1);
    }
  });
  for (int i = 0; i < 40; ++i) {
    const std::string name = "mine " + std::to_string(i);
    DeviceService::RemarkChange change = [name](store::DeviceRemark& d) { d.remark = name; };
    ASSERT_TRUE(run(svc->UpdateRemark(mine, change)));
    ASSERT_EQ(row(mine).value_or(store::Device{}).remark, name) << "the answer came before the row";
    const bool enabled = i % 2 == 1;
    run(svc->ChangeStatus(mine, enabled));
    ASSERT_EQ(row(mine).value_or(store::Device{}).status, enabled);
  }
  stop.store(true);
  load.join();
  EXPECT_GT(others.load(), 0);
}

TEST_F(DeviceServiceTest, ChangeStatusEnablesDisablesAndIgnoresMissingDevices) {
  const int64_t id = create("dev", "k-status");
  registry.DeferClientStores(true);  // as while the engine runs
  run(svc->ChangeStatus(id, false));
  EXPECT_FALSE(registry.GetClient(id).value()->Status);
  {
    // the answered change is in the clients file, as a restart would load it
    engine::DbUtils reloaded;
    reloaded.SetFolder((dir / "engine").string());
    ASSERT_TRUE(reloaded.LoadClientFromJsonFile());
    auto c = reloaded.GetClient(id);
    ASSERT_TRUE(c);
    EXPECT_FALSE((*c)->Status);
    reloaded.Clear();
  }
  EXPECT_TRUE(eventually([&] { return row(id) && !row(id)->status; }));
  run(svc->ChangeStatus(id, true));
  EXPECT_TRUE(registry.GetClient(id).value()->Status);
  EXPECT_TRUE(eventually([&] { return row(id) && row(id)->status; }));

  run(svc->ChangeStatus(id + 1000, false));  // no such device: nothing happens
  EXPECT_EQ(registry.db().Clients.Values().size(), 1u);

  // each change is a device event naming the device; a repeated wish is none
  run(svc->ChangeStatus(id, true));
  auto logs = store::DeviceStore(*db).LogsList(0, 10);
  ASSERT_TRUE(logs);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& l : *logs) got.emplace_back(std::string(l.Kind()), l.remark);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"enabled", "dev"}, {"disabled", "dev"}}));
}

TEST_F(DeviceServiceTest, UpdateRemarkNeedsADocumentAndAKnownDevice) {
  const int64_t id = create("old", "k-remark");
  DeviceService::RemarkChange rename = [](store::DeviceRemark& d) { d.remark = "new name"; };
  auto done = run(svc->UpdateRemark(id, rename));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(svc->DeviceRemark(id).value().remark, "new name");
  EXPECT_TRUE(eventually([&] { return row(id) && row(id)->remark == "new name"; }));
  // the clients file holds the new document
  auto reloaded = std::make_unique<engine::DbUtils>();
  reloaded->SetFolder((dir / "engine").string());
  ASSERT_TRUE(reloaded->LoadClientFromJsonFile());
  EXPECT_EQ(store::DeviceRemark::Parse(reloaded->GetClient(id).value()->Remark).value().remark, "new name");

  auto missing = run(svc->UpdateRemark(id + 1000, rename));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "未找到客户端");

  // a plain display name is not a document: renaming fails and leaves it
  {
    auto c = registry.GetClient(id).value();
    std::unique_lock lock(c->mu);
    c->Remark = "plain name";
  }
  EXPECT_FALSE(run(svc->UpdateRemark(id, rename)));
  EXPECT_FALSE(svc->DeviceRemark(id));
  EXPECT_EQ(registry.GetClient(id).value()->Remark, "plain name");
}

TEST_F(DeviceServiceTest, DeleteRemovesTheClientItsTunnelsHostsAndRows) {
  const int64_t id = create("gone", "k-del");
  const int64_t other = create("stays", "k-keep");
  auto owner = registry.GetClient(id).value();
  auto keeper = registry.GetClient(other).value();
  auto tunnel = [](int64_t tid, model::ClientPtr c) {
    auto t = std::make_shared<model::Tunnel>();
    t->Id = tid;
    t->Client = std::move(c);
    t->Mode = "tcp";
    t->Port = 40000 + tid;
    return t;
  };
  auto host = [](int64_t hid, model::ClientPtr c, std::string name) {
    auto h = std::make_shared<model::Host>();
    h->Id = hid;
    h->Client = std::move(c);
    h->HostName = std::move(name);
    h->Location = "/";
    h->Scheme = "all";
    return h;
  };
  ASSERT_TRUE(registry.NewTask(tunnel(1, owner)));
  ASSERT_TRUE(registry.NewTask(tunnel(2, keeper)));
  ASSERT_TRUE(registry.NewHost(host(1, owner, "a.example.com")));
  ASSERT_TRUE(registry.NewHost(host(2, keeper, "b.example.com")));
  // both in a private-network group
  for (int64_t member : {id, other}) {
    ASSERT_TRUE(db->Exec("INSERT INTO p2ps (group_id, device_id) VALUES ('pg1', ?)", store::Args{member}));
  }
  run(synchronize(*sync));
  ASSERT_TRUE(eventually([&] { return store::TunnelStore(*db).Count(id, "").value_or(0) == 1; }));

  auto done = run(svc->Delete(id));
  ASSERT_TRUE(done);
  EXPECT_FALSE(registry.GetClient(id));
  EXPECT_FALSE(registry.GetTask(1));
  EXPECT_FALSE(registry.GetHostById(1));
  EXPECT_TRUE(registry.GetTask(2));
  EXPECT_TRUE(registry.GetHostById(2));
  EXPECT_TRUE(eventually([&] {
    return !row(id) && row(other) && store::TunnelStore(*db).Count(id, "").value_or(-1) == 0 &&
           store::HostStore(*db).Count(id).value_or(-1) == 0 && store::HostStore(*db).Count(other).value_or(0) == 1;
  }));
  EXPECT_EQ(db->QueryInt("SELECT group_concat(device_id) FROM p2ps").value_or(0), other);

  // the deletion is an event that still names the device and its owner
  auto logs = store::DeviceStore(*db).LogsList(0, 10, kAdmin.uid);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].Kind(), "deleted");
  EXPECT_EQ((*logs)[0].remark, "gone");
  EXPECT_EQ((*logs)[0].Map()["content"], "设备已删除");

  // an id that names no device is refused and changes nothing
  auto unknown = run(svc->Delete(id + 1000));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().GetReason(), "ErrBadRequest");
  EXPECT_TRUE(registry.GetClient(other));
}

TEST_F(DeviceServiceTest, HomeCountsSumsAndRecentEvents) {
  auto empty = run(svc->Home(kAdmin));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->DeviceCount, 0);
  EXPECT_EQ(empty->InletFlow, 0);
  EXPECT_EQ(empty->ExportFlow, 0);
  EXPECT_TRUE(empty->DeviceLogs.empty());

  const int64_t a = create("a", "k-home-a");
  const int64_t b = create("b", "k-home-b");
  {
    auto c = registry.GetClient(a).value();
    std::unique_lock lock(c->mu);
    c->IsConnect = true;
  }
  registry.GetClient(a).value()->Flow.SetCounters(100, 40);
  registry.GetClient(b).value()->Flow.SetCounters(5, 2);
  registry.GetClient(a).value()->NowConn = 3;
  registry.GetClient(b).value()->NowConn = 1;
  run(synchronize(*sync));
  ASSERT_TRUE(eventually([&] { return row(a) && row(a)->is_connect && row(b) && row(b)->inlet_flow == 5; }));
  store::Tunnel t;
  t.mode = "tcp";
  t.device_id = a;
  ASSERT_TRUE(store::TunnelStore(*db).Insert(t));
  t = {};
  t.mode = "udp";
  ASSERT_TRUE(store::TunnelStore(*db).Insert(t));
  for (int i = 0; i < 25; ++i) {
    store::DeviceLog l;
    l.device_id = a;
    l.is_connect = i % 2 == 0;
    l.date = Time::Now();
    ASSERT_TRUE(store::DeviceStore(*db).InsertLog(l));
  }

  auto r = run(svc->Home(kAdmin));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->DeviceCount, 2);
  EXPECT_EQ(r->OnlineDeviceCount, 1);
  EXPECT_EQ(r->InletFlow, 105);
  EXPECT_EQ(r->ExportFlow, 42);
  EXPECT_EQ(r->TcpConnect, 4);
  EXPECT_EQ(r->TcpTunnelCount, 1);
  EXPECT_EQ(r->TunnelCount, 2);
  EXPECT_EQ(r->DeviceLogs.size(), 20u);
  EXPECT_EQ(r->DeviceLogs.front()["id"], a);

  auto j = nlohmann::ordered_json(*r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "device_count", "online_device_count", "inlet_flow",
                                            "export_flow", "port", "cpu", "memory", "tcp_connect",
                                            "tcp_tunnel_count", "tunnel_count", "io_sent", "io_recv", "device_logs",
                                            "net_history"}));

  // With a sampler's window the answer takes its figures instead of waiting for a window.
  auto net = std::make_shared<NetHistory>();
  const auto taken = std::chrono::steady_clock::now();
  net->AddWindow(taken - NetHistory::kWindow, {1000, 2000});
  net->AddWindow(taken, {1700, 2900});
  svc = std::make_unique<DeviceService>(db, sync, registry, tasks, net);
  auto sampled = run(svc->Home(kAdmin));
  ASSERT_TRUE(sampled) << sampled.error().Text();
  EXPECT_EQ(sampled->IoSent, 700u);
  EXPECT_EQ(sampled->IoRecv, 900u);
  EXPECT_EQ(sampled->DeviceCount, 2);
  EXPECT_EQ(sampled->DeviceLogs.size(), 20u);

  // a closed database answers "ErrStore"
  db->Close();
  auto broken = run(svc->Home(kAdmin));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().GetReason(), "ErrStore");
}

}  // namespace
