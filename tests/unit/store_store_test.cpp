// The store layer's statements over a real database, and secrets kept sealed in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "store/store.hpp"
#include "store_util.hpp"

using namespace tuv;
using namespace tuv::store;
using namespace tuv::store::store_util;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- store layer

// The database as opened: a write-ahead log synced at every commit, so that a kill or a
// power cut loses no committed write and leaves the file whole.
TEST_F(Fixture, OpensInWalModeSyncingEveryCommit) {
  auto mode = [&](const char* pragma) {
    std::string v;
    auto s = db->Query(pragma, {}, [&](Stmt& st) -> Result<void> {
      v = st.Text(0);
      return ok();
    });
    EXPECT_TRUE(s) << s.error().message();
    return v;
  };
  EXPECT_EQ(mode("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(mode("PRAGMA synchronous"), "2");  // FULL
}

TEST_F(Fixture, DeviceStatements) {
  DeviceStore s(*db);
  std::vector<Device> fixture = {device(7, "gate", "k7"), device(8, "cam7", "k8"), device(9, "nvr", "7"),
                                 device(10, "door", "k10")};
  fixture[0].is_connect = true;
  fixture[2].is_connect = true;
  fixture[0].inlet_flow = 5;
  fixture[1].inlet_flow = 6;
  fixture[3].export_flow = 40;
  for (auto& d : fixture) ASSERT_TRUE(s.Insert(d));

  // key 7: the remark containing 7, the id 7 and the verify key 7; newest id first
  auto list = s.List(10, 0, "7");
  ASSERT_TRUE(list);
  std::vector<int64_t> ids;
  for (auto& d : *list) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{9, 8, 7}));
  EXPECT_EQ(s.Count("7").value(), 3);
  EXPECT_EQ(s.Count("").value(), 4);
  EXPECT_EQ(s.Count("zzz").value(), 0);
  EXPECT_EQ(s.List(2, 1, "").value().front().id, 9);
  // a key that is not a number matches no id (it reads as 0)
  EXPECT_EQ(s.Count("door").value(), 1);
  // a quote in the key is just text
  EXPECT_EQ(s.Count("' OR 1=1 --").value(), 0);

  EXPECT_EQ(s.Online().value(), 2);
  EXPECT_EQ(s.TotalInletflow().value(), 11);
  EXPECT_EQ(s.TotalExportFlow().value(), 40);
  ASSERT_TRUE(s.Delete(10));
  EXPECT_EQ(s.TotalExportFlow().value(), 0);
  EXPECT_EQ(s.Find().value().front().id, 9);

  auto missing = s.QueryByID(99);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  // Update writes everything but org_id, user_id and offline_time
  ASSERT_TRUE(db->Exec("UPDATE devices SET org_id=3, user_id=4 WHERE id=7"));
  Device d = s.QueryByID(7).value();
  const Time offline = d.offline_time;
  d.remark = "renamed";
  d.org_id = 0;
  d.user_id = 0;
  d.offline_time = Time::Now().Add(24h);
  ASSERT_TRUE(s.Update(d));
  Device got = s.QueryByID(7).value();
  EXPECT_EQ(got.remark, "renamed");
  EXPECT_EQ(got.org_id, 3);
  EXPECT_EQ(got.user_id, 4);
  EXPECT_EQ(got.offline_time, offline);

  const Time when = Time::LocalCivil(2026, 1, 2, 3, 4, 5);
  ASSERT_TRUE(s.UpdateOfflineTime(7, when));
  EXPECT_EQ(s.QueryByID(7).value().offline_time, when);

  TunnelStore ts(*db);
  Tunnel a, b, c;
  a.mode = "tcp";
  b.mode = "udp";
  c.mode = "tcp";
  for (Tunnel* t : {&a, &b, &c}) ASSERT_TRUE(ts.Insert(*t));
  EXPECT_EQ(s.ModeCount("tcp").value(), 2);
  EXPECT_EQ(s.ModeCount("socks5").value(), 0);
}

// The queries of the lists, counts and the device log that filter or sort the large
// tables are answered through an index, not by reading every row.
TEST_F(Fixture, ListAndLogQueriesUseTheirIndexes) {
  struct Case {
    const char* sql;
    const char* index;
  } cases[] = {
      {"SELECT * FROM tunnels WHERE ( device_id=? ) AND ( mode=? ) ORDER BY id desc LIMIT 10 OFFSET 0",
       "idx_tunnels_device_id"},
      {"SELECT count(*) FROM tunnels WHERE ( device_id=? )", "idx_tunnels_device_id"},
      {"SELECT count(*) FROM tunnels WHERE mode=?", "idx_tunnels_mode"},
      {"SELECT * FROM hosts WHERE (device_id=? AND visit) ORDER BY id DESC LIMIT 10 OFFSET 0", "idx_hosts_device_id"},
      {"SELECT * FROM devices WHERE ( user_id=? ) ORDER BY id desc LIMIT 10 OFFSET 0", "idx_devices_user_id"},
      {"SELECT * FROM device_logs WHERE device_id = ? and is_connect = ? ORDER BY date desc LIMIT 1",
       "idx_device_logs_device_id"},
      {"SELECT count(*) FROM device_logs WHERE device_id=?", "idx_device_logs_device_id"},
      {"SELECT * FROM device_logs WHERE date(\"date\")>? ORDER BY created_at desc LIMIT 20 OFFSET 0",
       "idx_device_logs_created_at"},
      {"SELECT * FROM p2ps WHERE group_id=?", "idx_p2ps_group_id"},
  };
  for (const auto& tc : cases) {
    std::string plan;
    Args args;
    for (const char* p = tc.sql; *p; ++p)
      if (*p == '?') args.emplace_back(int64_t{1});
    auto s = db->Query(std::string("EXPLAIN QUERY PLAN ") + tc.sql, args, [&](Stmt& st) -> Result<void> {
      plan += st.Text(3) + "\n";
      return ok();
    });
    ASSERT_TRUE(s) << tc.sql << ": " << s.error().message();
    EXPECT_NE(plan.find(tc.index), std::string::npos) << tc.sql << "\n" << plan;
  }
}

TEST_F(Fixture, DeviceLogStatements) {
  DeviceStore s(*db);
  auto log_at = [&](int64_t dev, bool up, const std::string& day) {
    DeviceLog l;
    l.device_id = dev;
    l.is_connect = up;
    auto t = Time::ParseDb(day + " 12:00:00");
    l.date = *t;
    EXPECT_TRUE(s.InsertLog(l));
    // created_at is set on insert; put it on the event's day
    Args args{t->DbText(), l.id};
    EXPECT_TRUE(db->Exec("UPDATE device_logs SET created_at=? WHERE id=?", args));
    return l.id;
  };
  log_at(1, true, "2022-10-09");
  log_at(1, false, "2022-10-10");
  const int64_t newest_down = log_at(1, false, "2024-05-01");
  log_at(1, true, "2024-06-01");
  log_at(2, true, "2024-06-02");

  // LogsList never shows events dated on or before 2022-10-10; newest created first
  auto page0 = s.LogsList(0, 2).value();
  ASSERT_EQ(page0.size(), 2u);
  EXPECT_EQ(page0[0].device_id, 2);
  auto page1 = s.LogsList(1, 2).value();
  ASSERT_EQ(page1.size(), 1u);
  EXPECT_EQ(page1[0].id, newest_down);

  // FirstOrCreateLog: the newest event in that state, else the given row stored
  DeviceLog prepared;
  prepared.device_id = 1;
  prepared.date = Time::Now();
  auto found = s.FirstOrCreateLog(prepared, 1, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, newest_down);
  prepared.device_id = 3;
  auto created = s.FirstOrCreateLog(prepared, 3, false);
  ASSERT_TRUE(created);
  EXPECT_GT(created->id, 0);
  EXPECT_EQ(s.CountLog(3).value(), 1);

  EXPECT_EQ(s.CountLog(1).value(), 4);
  ASSERT_TRUE(s.DeleteLog(1, "2024-05-01"));  // before that day only
  EXPECT_EQ(s.CountLog(1).value(), 2);
  EXPECT_EQ(s.CountLog(2).value(), 1);
  EXPECT_EQ(s.DeleteAllLogs("2024-06-02").value(), 2);
  EXPECT_EQ(s.DeleteAllLogs("2024-06-02").value(), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM device_logs"), 2);
}

TEST_F(Fixture, HostAndTunnelStatements) {
  HostStore hs(*db);
  const std::string suffix = "dev.tuvaris.internal";
  for (auto [id, dev, name] : {std::tuple{1, 5, "a.example"}, {2, 5, "k.dev.tuvaris.internal"}, {3, 6, "b.example"}}) {
    Host h = Host().Merge(EngineHost{id, name, "", "/", "", dev, id == 2}, suffix);
    ASSERT_TRUE(hs.Insert(h));
  }
  EXPECT_EQ(hs.Count(5).value(), 1);  // the device's own mapping is never listed
  EXPECT_EQ(hs.Find().value().front().id, 1);
  Host h = hs.Find().value()[0];
  h.remark = "x";
  ASSERT_TRUE(hs.Update(h));
  EXPECT_EQ(hs.Find().value()[0].remark, "x");
  ASSERT_TRUE(hs.Delete(1));
  EXPECT_EQ(hs.Count(5).value(), 0);

  TunnelStore ts(*db);
  for (auto [dev, mode] : {std::pair{5, "tcp"}, {5, "udp"}, {5, "tcp"}, {6, "tcp"}}) {
    Tunnel t;
    t.device_id = dev;
    t.mode = mode;
    ASSERT_TRUE(ts.Insert(t));
  }
  EXPECT_EQ(ts.Count(5, "").value(), 3);
  EXPECT_EQ(ts.Count(5, "tcp").value(), 2);
  auto list = ts.List(10, 0, 5, "tcp").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 3);  // id desc
  EXPECT_EQ(ts.List(1, 1, 5, "").value().front().id, 2);
  EXPECT_EQ(ts.Find().value().front().id, 1);  // id asc
}

TEST_F(Fixture, InitDataKeepsTakenPortsAndFailsOnlyWithoutTheTable) {
  Tunnel t;
  t.mode = "tcp";
  t.port = 70000;  // can never be bound: logged, kept
  ASSERT_TRUE(TunnelStore(*db).Insert(t));
  ASSERT_TRUE(InitData(*db));
  EXPECT_EQ(TunnelStore(*db).Find().value().size(), 1u);

  db->Close();
  EXPECT_FALSE(InitData(*db));
}

// ---------------------------------------------------------------- secrets at rest

TEST_F(Fixture, SshPasswordIsNeverStoredInClear) {
  const std::string secret = "s3cret-pässword";
  Device d = device(1, "gate", "k1");
  d.sshpasswd = secret;
  ASSERT_TRUE(DeviceStore(*db).Insert(d));
  d.sshuser = "root";
  ASSERT_TRUE(DeviceStore(*db).Update(d));

  std::string stored;
  ASSERT_TRUE(db->Query("SELECT sshpasswd FROM devices", {}, [&](Stmt& st) -> Result<void> {
    stored = st.Text(0);
    return ok();
  }));
  EXPECT_TRUE(stored.starts_with("enc1:")) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(DeviceStore(*db).QueryByID(1).value().sshpasswd, secret);

  // nothing in the file itself holds the password either
  db.reset();
  std::ifstream f(dir / "data.db", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  std::ifstream w(dir / "data.db-wal", std::ios::binary);
  bytes.append((std::istreambuf_iterator<char>(w)), {});
  EXPECT_EQ(bytes.find("s3cret"), std::string::npos);

  // the key lives beside the database, owner-only, and opens the value again
  const auto key = dir / ".conf.d" / "db.key";
  struct stat sb {};
  ASSERT_EQ(::stat(key.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(sb.st_size, 32);
  db = open_in(dir);
  EXPECT_EQ(DeviceStore(*db).QueryByID(1).value().sshpasswd, secret);

  // under another key the password is unreadable, the row still reads
  db.reset();
  auto other = OpenDB((dir / "data.db").string(), (dir / "other.key").string());
  ASSERT_TRUE(other);
  auto row = DeviceStore(**other).QueryByID(1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sshpasswd, "");
  EXPECT_EQ(row->remark, "gate");
}

