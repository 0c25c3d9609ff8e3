// The device log: online and offline events from the registry's connection states.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "runtime_test_util.hpp"
#include "base/runtime.hpp"
#include "manage/device_log.hpp"
#include "manage_sync_util.hpp"

using namespace tuv;
using namespace tuv::manage;
using namespace tuv::manage::manage_util;
using namespace std::chrono_literals;
using tuv::test_util::eventually;
namespace fs = std::filesystem;

namespace {

void set_connected(const model::ClientPtr& c, bool on) {
  std::unique_lock lock(c->mu);
  c->IsConnect = on;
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

TEST_F(DeviceLogTest, ANewDeviceHasNoOfflineEventBeforeItWasOnline) {
  auto fresh = client(1, "k1", R"({"remark":"lab","system":"linux","version":"v1"})");
  auto known = client(2, "k2", R"({"remark":"gate","system":"linux","version":"v1"})");
  ASSERT_TRUE(registry.NewClient(fresh));
  ASSERT_TRUE(registry.NewClient(known));
  sync->SyncDevices();
  // the second one was online before this start
  store::DeviceLog before;
  before.device_id = 2;
  before.is_connect = true;
  before.date = start.Add(-1h);
  ASSERT_TRUE(store::DeviceStore(*db).InsertLog(before));
  set_connected(fresh, false);
  set_connected(known, false);

  watch_at(0);
  watch_at(30);
  EXPECT_TRUE(events(1).empty());
  auto list = events(2);
  ASSERT_EQ(list.size(), 2u);  // offline since the restart
  EXPECT_EQ(list[1].Kind(), "offline");
  EXPECT_EQ(list[1].remark, "gate");

  set_connected(fresh, true);
  watch_at(36);
  list = events(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Kind(), "online");
  EXPECT_EQ(list[0].remark, "lab");
  EXPECT_EQ(list[0].Map(start)["event"], "online");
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
