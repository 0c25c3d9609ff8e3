#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "eventually.hpp"
#include "store/cipher.hpp"
#include "store/pager.hpp"
#include "store/repo.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"
#include "store/uniqueid.hpp"

using namespace tuv;
using namespace tuv::store;
using namespace std::chrono_literals;
using tuv::test_util::eventually;
namespace fs = std::filesystem;

namespace {

fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("tuv_store_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

DB open_in(const fs::path& dir) {
  auto db = OpenDB((dir / "data.db").string());
  EXPECT_TRUE(db) << db.error().message();
  return *db;
}

struct Fixture : ::testing::Test {
  void SetUp() override {
    dir = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    db = open_in(dir);
  }
  void TearDown() override {
    db.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  DB db;
};

struct ColumnInfo {
  std::string name, type;
  bool not_null;
  std::string dflt;  // "<null>" when there is no default
  bool pk;
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
  friend std::ostream& operator<<(std::ostream& o, const ColumnInfo& c) {
    return o << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << " DEFAULT " << c.dflt
             << (c.pk ? " PK" : "");
  }
};

std::vector<ColumnInfo> table_info(Database& db, const std::string& table) {
  std::vector<ColumnInfo> out;
  auto s = db.Query("PRAGMA table_info(" + Quote(table) + ")", {}, [&](Stmt& st) -> Result<void> {
    std::string type = st.Text(2);  // declared types compare without case
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back({st.Text(1), type, st.Int(3) != 0, st.IsNull(4) ? "<null>" : st.Text(4), st.Int(5) != 0});
    return ok();
  });
  EXPECT_TRUE(s);
  return out;
}

int64_t count(Database& db, const std::string& sql) {
  auto r = db.QueryInt(sql);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(-1);
}

Device device(int64_t id, std::string remark, std::string vkey) {
  Device d;
  d.id = id;
  d.remark = std::move(remark);
  d.verify_key = std::move(vkey);
  return d;
}

}  // namespace

// ---------------------------------------------------------------- schema

TEST_F(Fixture, SchemaMatchesTheDescribedTables) {
  auto id = ColumnInfo{"id", "integer", false, "<null>", true};
  auto i = [](std::string n) { return ColumnInfo{n, "integer", true, "0", false}; };
  auto t = [](std::string n) { return ColumnInfo{n, "text", true, "''", false}; };
  auto b = [](std::string n) { return ColumnInfo{n, "numeric", true, "FALSE", false}; };
  auto ts = [](std::string n) { return ColumnInfo{n, "datetime", true, "CURRENT_TIMESTAMP", false}; };
  auto bare = [](std::string n, std::string type) { return ColumnInfo{n, type, true, "<null>", false}; };
  const std::vector<std::pair<std::string, std::vector<ColumnInfo>>> want = {
      {"organizes", {id, bare("created_at", "datetime"), bare("updated_at", "datetime"), bare("name", "text")}},
      {"devices",
       {id, ts("created_at"), ts("updated_at"), t("remark"), t("eip"), t("iip"), t("verify_key"), t("version"),
        t("system"), i("inlet_flow"), i("export_flow"), b("is_connect"), b("status"), i("org_id"), i("user_id"),
        ts("login_time"), t("sshuser"), t("sshpasswd"), t("sshport"), t("arch"), ts("offline_time"),
        t("vidmora_api")}},
      {"tunnels",
       {id, ts("created_at"), ts("updated_at"), i("port"), t("mode"), t("remark"), t("target_addr"), i("device_id"),
        i("inlet_flow"), i("export_flow")}},
      {"hosts",
       {id, ts("created_at"), ts("updated_at"), i("device_id"), t("remark"), t("host"), t("target"), t("location"),
        b("visit")}},
      {"device_logs",
       {id, ts("created_at"), ts("updated_at"), i("device_id"), b("is_connect"), t("system"), t("version"),
        ts("date")}},
      {"sys_logs",
       {id, bare("created_at", "datetime"), bare("updated_at", "datetime"), i("uid"), t("method"), t("ip"),
        i("duration"), t("url"), i("status_code"), ColumnInfo{"data", "jsonb", true, "''", false}, t("trace_id"),
        t("remark"), ColumnInfo{"header", "jsonb", true, "''", false}, t("error_msg")}},
      {"groups",
       {ColumnInfo{"id", "text", false, "<null>", true}, ts("created_at"), ts("updated_at"), t("gateway"), t("name"),
        t("username")}},
      {"p2ps",
       {id, t("group_id"), ts("created_at"), ts("updated_at"), i("device_id"), t("vip"), t("networks"),
        t("username")}},
      {"unique_ids", {ColumnInfo{"id", "text", false, "<null>", true}, ts("created_at")}},
  };
  for (const auto& [table, cols] : want) EXPECT_EQ(table_info(*db, table), cols) << table;

  // keys count up and are never reused; organizes names are unique; comments are kept
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE name='sqlite_sequence'"), 1);
  ASSERT_TRUE(db->Exec("INSERT INTO organizes (created_at, updated_at, name) VALUES ('x','x','a')"));
  EXPECT_FALSE(db->Exec("INSERT INTO organizes (created_at, updated_at, name) VALUES ('x','x','a')"));
  std::string sql;
  ASSERT_TRUE(db->Query("SELECT sql FROM sqlite_master WHERE name='devices'", {}, [&](Stmt& st) -> Result<void> {
    sql = st.Text(0);
    return ok();
  }));
  EXPECT_NE(sql.find("\"verify_key\" text NOT NULL DEFAULT '', -- 唯一秘钥 (公钥可以为空)，此处不加 unique，唯一性由逻辑处理"),
            std::string::npos)
      << sql;
}

TEST(Migration, OlderTableGainsColumnsAndKeepsRows) {
  auto dir = fresh_dir("migrate");
  const auto path = (dir / "data.db").string();
  {
    auto old = Database::Open(path);
    ASSERT_TRUE(old);
    ASSERT_TRUE((*old)->ExecScript(
        "CREATE TABLE devices (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime NOT NULL DEFAULT "
        "CURRENT_TIMESTAMP, remark text NOT NULL DEFAULT '', verify_key text NOT NULL DEFAULT '', legacy text);"
        "INSERT INTO devices (id, created_at, remark, verify_key, legacy) VALUES (3, '2024-01-02 03:04:05', 'cam', "
        "'k3', 'old'), (9, '2024-02-03 04:05:06', 'nvr', 'k9', NULL);"
        "DELETE FROM devices WHERE id=9;"));
  }
  auto db = open_in(dir);
  auto cols = table_info(*db, "devices");
  ASSERT_EQ(cols.size(), DevicesTable().columns.size() + 1);
  for (size_t k = 0; k < DevicesTable().columns.size(); k++) EXPECT_EQ(cols[k].name, DevicesTable().columns[k].name);
  EXPECT_EQ(cols.back().name, "legacy");  // a column the table no longer declares is kept

  auto rows = DeviceStore(*db).Find();
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const Device& d = rows->front();
  EXPECT_EQ(d.id, 3);
  EXPECT_EQ(d.remark, "cam");
  EXPECT_EQ(d.verify_key, "k3");
  EXPECT_EQ(d.created_at.Format(), "2024-01-02 03:04:05");
  EXPECT_EQ(d.org_id, 0);
  EXPECT_FALSE(d.is_connect);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM devices WHERE legacy='old'"), 1);

  // the key sequence survives: a new row does not take the deleted id 9
  Device n;
  ASSERT_TRUE(DeviceStore(*db).Insert(n));
  EXPECT_EQ(n.id, 10);

  // a second open finds nothing to do
  db.reset();
  db = open_in(dir);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM devices"), 2);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- time

TEST(TimeForms, JsonDatabaseAndRfc3339) {
  Time t(Time::Instant(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 5h + 4min + 3s + 250ms), 8 * 3600);
  EXPECT_EQ(t.Format(), "2026-12-16 13:04:03");
  EXPECT_EQ(nlohmann::ordered_json(t).dump(), "\"2026-12-16 13:04:03\"");
  EXPECT_EQ(t.RFC3339(), "2026-12-16T13:04:03.25+08:00");
  EXPECT_EQ(t.DbText(), "2026-12-16 13:04:03.250000+08:00");
  auto back = Time::ParseDb(t.DbText());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->offset(), 8 * 3600);
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");

  // database texts of other shapes
  struct Case {
    std::string text;
    std::string want;  // Format() in the text's own zone, or the error
  };
  for (const Case& c : std::vector<Case>{
           {"2024-01-02 03:04:05", "2024-01-02 03:04:05"},
           {"2024/01/02", "2024-01-02 00:00:00"},
           {"2024-01-02 03:04:05.123-02:30", "2024-01-02 03:04:05"},
           {"2024", "pkg: can not convert 2024 to timestamptz layout[]"},
           {"2024-01-0x 03:04:05", "pkg: can not convert 2024-01-0x 03:04:05 to timestamptz layout[2006-01-02 15:04:05]"},
       }) {
    auto r = Time::ParseDb(c.text);
    EXPECT_EQ(r ? r->Format() : r.error().message(), c.want) << c.text;
  }
}

TEST(TimeForms, FromJson) {
  auto secs = Time::ParseJson("1700000000");
  auto millis = Time::ParseJson("1700000000000");
  ASSERT_TRUE(secs && millis);
  EXPECT_EQ(*secs, *millis);
  EXPECT_EQ(secs->instant().time_since_epoch(), std::chrono::seconds(1700000000));
  EXPECT_TRUE(Time::ParseJson("\"\"")->IsZero());
  EXPECT_TRUE(Time::ParseJson("0")->IsZero());
  EXPECT_FALSE(Time::ParseJson("\"1700000000\""));
  EXPECT_FALSE(Time::ParseJson("12345"));
  auto local = Time::ParseJson("\"2024-03-04 05:06:07\"");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Format(), "2024-03-04 05:06:07");
  auto rfc = Time::ParseJson("\"2024-03-04T05:06:07Z\"");
  ASSERT_TRUE(rfc);
  EXPECT_EQ(rfc->offset(), 0);
}

TEST(RelativeForms, DateFormat) {
  const Time now = Time(Time::Instant(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) + 15h), 0);
  auto at = [](int y, unsigned m, unsigned d, int h, int mi) {
    return Time(Time::Instant(std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(h) +
                              std::chrono::minutes(mi)),
                0);
  };
  struct Case {
    Time t;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {Time(), ""},
           {at(2026, 3, 10, 9, 7), "今天 09:07"},
           {at(2026, 3, 9, 23, 59), "昨天 23:59"},
           {at(2026, 3, 8, 0, 0), "前天 00:00"},
           {at(2026, 3, 7, 9, 7), "03-07 09:07"},
           {at(2023, 4, 5, 9, 7), "2023-04-05 09:07"},
       }) {
    EXPECT_EQ(DateFormat(c.t, now), c.want) << c.want;
  }
  // by day of the year within the year: 31 December seen on 1 January is the full form
  const Time jan1 = at(2027, 1, 1, 8, 0);
  EXPECT_EQ(DateFormat(at(2026, 12, 31, 22, 0), jan1), "2026-12-31 22:00");
}

TEST(RelativeForms, DurationFormat) {
  struct Case {
    std::chrono::microseconds d;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {61s, "2m"},
           {60min, "1h0m"},
           {0s, "0s"},
           {1us, "1m"},
           {5min, "5m"},
           {65min, "1h5m"},
           {26h - 30s, "26h0m"},
           {-30s, "-30s"},
       }) {
    EXPECT_EQ(DurationFormat(c.d), c.want) << c.d.count();
  }
  EXPECT_EQ(DurationString(1500ms), "1.5s");
  EXPECT_EQ(DurationString(3723s), "1h2m3s");
  EXPECT_EQ(DurationString(250us), "250\xC2\xB5s");
}

TEST(Paging, PagerFilterArithmetic) {
  struct Case {
    int64_t page, size, offset, limit;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 0, 1}, {1, 10, 0, 10}, {0, 10, 0, 10}, {3, 10, 20, 10}, {2, 20000, 20000, 10000}, {1, 10001, 0, 10000}}) {
    PagerFilter p{c.page, c.size, "", {}};
    EXPECT_EQ(p.Offset(), c.offset) << c.page << "/" << c.size;
    EXPECT_EQ(p.Limit(), c.limit) << c.page << "/" << c.size;
  }
  PagerFilter p{1, 10, "name", {"-name", "created_at"}};
  EXPECT_FALSE(p.SortColumn().second);
  EXPECT_EQ(p.SortDirection(), "ASC");
  EXPECT_EQ(p.MustSortColumn(), "");
  p.Sort = "-name";
  EXPECT_EQ(p.SortColumn(), std::make_pair(std::string("name"), true));
  EXPECT_EQ(p.MustSortColumn(), "name DESC");
}

// ---------------------------------------------------------------- records

TEST(Records, DeviceRemarkKeyOrderAndOmission) {
  DeviceRemark r;
  r.remark = "gate";
  r.iip = "10.0.0.2";
  r.vidmora_api = "http://127.0.0.1:81";
  EXPECT_EQ(r.String(),
            R"({"remark":"gate","iip":"10.0.0.2","login_time":"0001-01-01T00:00:00Z","ssh":{},"vidmora_api":"http://127.0.0.1:81"})");
  r.ssh = {"root", "pw", "22"};
  EXPECT_TRUE(r.ssh.NotEmpty());
  auto back = DeviceRemark::Parse(r.String());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->String(), r.String());
  EXPECT_FALSE((SSHInfo{"root", "", "22"}.NotEmpty()));

  for (const char* bad : {"my camera", "7", "[]", R"({"remark":5})", R"({"login_time":"yesterday"})"}) {
    EXPECT_FALSE(DeviceRemark::Parse(bad)) << bad;
  }
}

TEST(Records, DevicePredicates) {
  Device d;
  d.system = "linux";
  d.arch = "ARMv7";
  EXPECT_TRUE(d.IsLinux() && d.IsLinuxArm() && !d.IsWindows());
  d.arch = "x86_64";
  EXPECT_FALSE(d.IsLinuxArm());
  d.system = "Linux";
  EXPECT_FALSE(d.IsLinux());
  d.system = "windows";
  EXPECT_TRUE(d.IsWindows());
}

TEST(Records, DeviceMapProjection) {
  const Time now = Time::Now();
  Device d;
  d.id = 4;
  d.verify_key = "vk";
  d.inlet_flow = 11;
  d.export_flow = 22;
  d.is_connect = true;
  d.created_at = now.Add(-10min);
  d.login_time = now.Add(-61s);
  auto j = d.Map(now);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "system", "version", "iip", "eip", "remark", "arch", "is_connect",
                                            "status", "created_date", "runtime", "vkey", "login_time", "tnlet_flow",
                                            "export_flow", "offline_time", "vidmora_api"}));
  EXPECT_EQ(j["runtime"], "2m");
  EXPECT_EQ(j["tnlet_flow"], 11);
  EXPECT_EQ(j["vkey"], "vk");
  EXPECT_EQ(j["offline_time"], "");  // zero time
  EXPECT_TRUE(j["login_time"].get<std::string>().starts_with(now.Add(-61s).YearDay() == now.YearDay() ? "今天 "
                                                                                                       : "昨天 "));

  d.login_time = Time::LocalCivil(2020, 12, 31, 23, 0, 0);
  j = d.Map(now);
  EXPECT_EQ(j["login_time"], "");
  EXPECT_EQ(j["runtime"], "");
  d.is_connect = false;
  EXPECT_EQ(d.Map(now)["runtime"], "未运行");

  // the whole record: no password, RFC 3339 for the plain stamps
  d.sshpasswd = "secret";
  nlohmann::ordered_json whole = d;
  EXPECT_FALSE(whole.contains("sshpasswd"));
  EXPECT_EQ(whole["VidmoraAPI"], "");
  EXPECT_EQ(whole["offline_time"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(whole.size(), 21u);
}

TEST(Records, OtherProjections) {
  DeviceLog l;
  l.id = 1;
  l.device_id = 9;
  l.is_connect = false;
  l.created_at = Time::Now();
  auto lj = l.Map();
  EXPECT_EQ(lj["id"], 9);
  EXPECT_EQ(lj["content"], "设备离线");
  l.is_connect = true;
  EXPECT_EQ(l.Map()["content"], "设备上线");

  Tunnel t;
  t.mode = "tcp";
  t.target_addr = "127.0.0.1:22";
  auto tj = t.Map();
  EXPECT_EQ(tj["mode"], "TCP");
  EXPECT_EQ(tj["target"], "127.0.0.1:22");
  EXPECT_EQ(tj.dump(), R"({"id":0,"port":0,"mode":"TCP","remark":"","target":"127.0.0.1:22","export_flow":0,"inlet_flow":0})");

  Host h;
  h.host = "a.example";
  EXPECT_EQ(h.Map().dump(), R"({"id":0,"device_id":0,"remark":"","host":"a.example","target":"","location":""})");

  Group g;
  g.id = "pgabcde";
  EXPECT_TRUE(nlohmann::ordered_json(g)["nodes"].is_null());
  g.nodes.emplace();
  EXPECT_TRUE(nlohmann::ordered_json(g)["nodes"].is_array());
  P2P member;
  member.id = 3;
  EXPECT_EQ(member.CacheKey(), "p2p:3");
  EXPECT_EQ(g.CacheKey(), "pgabcde");
}

TEST(Records, DeviceMergeAndCompare) {
  const Time now = Time::Now();
  EngineClient c;
  c.Id = 5;
  c.VerifyKey = "  key5 \n";
  c.Addr = "203.0.113.7";
  c.Remark = "front door";  // not a document: a plain name
  c.IsConnect = true;
  c.Status = true;
  c.Flow = {100, 200};

  Device row;
  Device m = row.Merge(c, now);
  EXPECT_EQ(m.id, 5);
  EXPECT_EQ(m.verify_key, "key5");
  EXPECT_EQ(m.remark, "front door");
  EXPECT_EQ(m.iip, "203.0.113.7");
  EXPECT_EQ(m.export_flow, 100);
  EXPECT_EQ(m.inlet_flow, 200);
  EXPECT_EQ(m.created_at, now);
  EXPECT_EQ(m.login_time, now);
  EXPECT_FALSE(m.Compare(c));  // the stored key is trimmed, the engine's is not
  c.VerifyKey = "key5";
  m = row.Merge(c, now);
  EXPECT_TRUE(m.Compare(c));  // remark fields are not compared for a plain name

  // back after being offline: login time moves to now, and such a row never matches
  Device back = m;
  back.login_time = now.Add(-1h);
  back.offline_time = now.Add(-10min);
  EXPECT_FALSE(back.Compare(c));
  EXPECT_EQ(back.Merge(c, now).login_time, now);
  Device still = m;
  still.login_time = now.Add(-1h);
  still.offline_time = now.Add(-2h);
  EXPECT_EQ(still.Merge(c, now).login_time, now.Add(-1h));

  // a document: its facts replace the row's, iip included
  DeviceRemark doc;
  doc.remark = "gate";
  doc.system = "linux";
  doc.iip = "192.168.1.5";
  doc.ssh = {"root", "pw", "22"};
  doc.vidmora_api = "http://x";
  c.Remark = doc.String();
  m = row.Merge(c, now);
  EXPECT_EQ(m.remark, "gate");
  EXPECT_EQ(m.iip, "192.168.1.5");
  EXPECT_EQ(m.sshpasswd, "pw");
  EXPECT_EQ(m.vidmora_api, "http://x");
  EXPECT_TRUE(m.Compare(c));
  m.vidmora_api = "other";  // not compared
  EXPECT_TRUE(m.Compare(c));
  m.sshport = "2222";
  EXPECT_FALSE(m.Compare(c));
}

TEST(Records, TunnelAndHostMerge) {
  EngineTunnel et{7, 40001, "tcp", "ssh", "10.0.0.1:22", 3, {5, 6}};
  Tunnel t;
  t.created_at = Time::Now().Add(-1h);
  Tunnel m = t.Merge(et);
  EXPECT_EQ(m.created_at, t.created_at);
  EXPECT_TRUE(m.Compare(et));
  et.Flow.InletFlow = 9;
  EXPECT_FALSE(m.Compare(et));

  // Only the host a device announced is hidden; a stored record under the suffix is
  // listed like any other (it is no device's own host).
  const std::string suffix = "dev.tuvaris.internal";
  struct Case {
    std::string host;
    bool announced;
    bool visit;
  };
  for (const Case& c : std::vector<Case>{{"abc.dev.tuvaris.internal", true, false},
                                         {"abc.dev.tuvaris.internal", false, true},
                                         {"*.dev.tuvaris.internal", false, true},
                                         {"dev.tuvaris.internal.example.com", false, true},
                                         {"www.example.com", false, true}}) {
    EngineHost eh{1, c.host, "r", "/", "127.0.0.1:80", 2, c.announced};
    Host h = Host().Merge(eh, suffix);
    EXPECT_EQ(h.visit, c.visit) << c.host;
    EXPECT_TRUE(h.Compare(eh));
    h.visit = !h.visit;  // a row of another rule is written again
    EXPECT_FALSE(h.Compare(eh)) << c.host;
  }
}

// ---------------------------------------------------------------- store layer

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

// ---------------------------------------------------------------- generic store

TEST_F(Fixture, GenericStoreNeedsAConditionAndDeletesWithReturning) {
  auto st = Storer::New(db);
  ASSERT_TRUE(st);
  Group g;
  g.id = "pgaaaaa";
  g.name = "lab";
  ASSERT_TRUE(st->Group().Add(g));  // no hooks: the column defaults fill the times
  EXPECT_FALSE(g.created_at.IsZero());
  Group got;
  EXPECT_EQ(st->Group().Get(got, {}).error().message(), "where is empty");
  EXPECT_EQ(st->Group().Edit(got, [](Group&) {}, {}).error().message(), "where is empty");
  EXPECT_EQ(st->Group().Del(got, {}).error().message(), "where is empty");
  EXPECT_EQ(count(*db, "SELECT count(*) FROM groups"), 1);

  ASSERT_TRUE(st->Group().Get(got, {Where("id=?", "pgaaaaa")}));
  EXPECT_EQ(got.name, "lab");
  EXPECT_FALSE(got.created_at.IsZero());
  EXPECT_FALSE(got.nodes.has_value());

  Group deleted;
  ASSERT_TRUE(st->Group().Del(deleted, {Where("id=?", "pgaaaaa")}));
  EXPECT_EQ(deleted.name, "lab");
  EXPECT_EQ(count(*db, "SELECT count(*) FROM groups"), 0);
  EXPECT_TRUE(IsNotFound(st->Group().Get(got, {Where("id=?", "pgaaaaa")}).error()));
}

TEST_F(Fixture, GenericFindEditAndSessions) {
  auto st = Storer::New(db).value();
  for (int dev : {1, 2, 3, 4, 5}) {
    P2P p;
    p.group_id = dev <= 3 ? "g1" : "g2";
    p.device_id = dev;
    ASSERT_TRUE(st.P2P().Add(p));
  }
  std::vector<P2P> page;
  auto total = st.P2P().Find(page, PagerFilter{2, 2, "", {}}, {Where("group_id=?", "g1"), Order("device_id DESC")});
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 3);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].device_id, 1);
  page.clear();
  EXPECT_EQ(st.P2P().Find(page, Page{10, 0}, {Where("group_id=?", "none")}).value(), 0);
  EXPECT_TRUE(page.empty());

  P2P edited;
  ASSERT_TRUE(st.P2P().Edit(edited, [](P2P& p) { p.vip = "10.1.0.2"; }, {Where("device_id=?", 2)}));
  EXPECT_EQ(edited.vip, "10.1.0.2");
  P2P again;
  ASSERT_TRUE(st.P2P().Get(again, {Where("device_id=?", 2)}));
  EXPECT_EQ(again.vip, "10.1.0.2");
  EXPECT_EQ(again.group_id, "g1");

  // a failing change saves nothing, a failing step undoes the earlier ones
  auto s = st.Session({
      [&](Tx& tx) -> Result<void> {
        P2P p;
        return st.P2P().EditWithSession(tx, p, [](P2P& r) -> Result<void> { r.vip = "a"; return ok(); },
                                        {Where("device_id=?", 3)});
      },
      [&](Tx&) -> Result<void> {
        P2P p;
        p.group_id = "g3";
        return st.P2P().Add(p);
      },
      [&](Tx& tx) -> Result<void> {
        P2P p;
        return st.P2P().EditWithSession(tx, p, [](P2P&) -> Result<void> { return fail("refused"); },
                                        {Where("device_id=?", 4)});
      },
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "refused");
  EXPECT_EQ(count(*db, "SELECT count(*) FROM p2ps WHERE vip='a' OR group_id='g3'"), 0);

  // GetDevice answers the reason code with the cause as detail
  auto none = GetDevice(st, 42);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().reason, "ErrNotFound");
  EXPECT_EQ(none.error().detail, "Get err[record not found]");
  Device d = device(42, "x", "k");
  ASSERT_TRUE(DeviceStore(*db).Insert(d));
  EXPECT_EQ(GetDevice(st, 42).value().verify_key, "k");
  db->Close();
  auto closed = GetDevice(st, 42);
  EXPECT_EQ(closed.error().reason, "ErrStore");
  EXPECT_EQ(closed.error().detail, "Get err[sql: database is closed]");
}

TEST(GenericStore, MigratesOnlyWhenAsked) {
  auto dir = fresh_dir("automigrate");
  auto raw = Database::Open((dir / "bare.db").string()).value();
  ASSERT_TRUE(Storer::New(raw));
  EXPECT_TRUE(table_info(*raw, "groups").empty());
  ASSERT_TRUE(Storer::New(raw, Storer::Migrate::Yes));
  EXPECT_EQ(table_info(*raw, "groups").size(), GroupsTable().columns.size());
  EXPECT_EQ(table_info(*raw, "p2ps").size(), P2PsTable().columns.size());
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- unique ids

TEST_F(Fixture, UniqueIdsGrowAfterCollisions) {
  IDManager ids(*db);
  const std::string alphabet(IDManager::kAlphabet);
  auto id = ids.UniqueID("pg", 5);
  ASSERT_EQ(id.size(), 7u);
  EXPECT_TRUE(id.starts_with("pg"));
  EXPECT_EQ(id.find_first_not_of(alphabet, 2), std::string::npos) << id;

  // every one-character id taken: the next one is two characters long
  for (char c : alphabet) {
    Args args{std::string("x") + c};
    ASSERT_TRUE(db->Exec("INSERT INTO unique_ids (id) VALUES (?)", args));
  }
  std::set<std::string> seen;
  for (int k = 0; k < 3; k++) {
    auto longer = ids.UniqueID("x", 1);
    EXPECT_EQ(longer.size(), 3u) << longer;
    EXPECT_TRUE(seen.insert(longer).second);
  }
  EXPECT_EQ(count(*db, "SELECT count(*) FROM unique_ids"), 36 + 4);
}

TEST(UniqueIds, UnknownAfter360LoggedFailures) {
  auto dir = fresh_dir("uniqueid");
  fs::create_directories(dir / "db");
  auto db = open_in(dir / "db");
  db->Close();
  log::Options o;
  o.dir = (dir / "logs").string();
  o.level = "error";
  o.sample_first = 100000;
  fs::create_directories(o.dir);
  auto close = log::SetupSlog(o);
  auto id = IDManager(*db).UniqueID("pg", 5);
  close();
  EXPECT_EQ(id, "unknown");
  int failures = 0, gave_up = 0;
  for (auto& e : fs::directory_iterator(o.dir)) {
    if (e.path().filename() == "crash.log") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] != "UniqueID") continue;
      EXPECT_EQ(j["level"], "error");
      if (j["err"] == "超过最大循环次数，未获取到唯一 id") {
        gave_up++;
      } else {
        EXPECT_EQ(j["err"], "sql: database is closed");
        failures++;
      }
    }
  }
  EXPECT_EQ(failures, 360);
  EXPECT_EQ(gave_up, 1);
  fs::remove_all(dir);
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

TEST(Secrets, CipherRoundTripAndLegacyText) {
  std::array<unsigned char, 32> key{};
  key[0] = 1;
  Cipher c(key);
  EXPECT_EQ(c.Seal("").value(), "");
  auto a = c.Seal("pw").value();
  auto b = c.Seal("pw").value();
  EXPECT_NE(a, b);  // a fresh nonce each time
  EXPECT_EQ(c.Open(a).value(), "pw");
  EXPECT_EQ(c.Open("plain-old").value(), "plain-old");
  std::string tampered = a;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(c.Open(tampered));
}

// ---------------------------------------------------------------- tables of other modules

namespace {
// A record of another module, declared the same way as ours.
struct Widget {
  int64_t id = 0;
  Time created_at;
  std::string name;
  bool enabled = false;

  static const TableDef& Table() {
    static const TableDef t{"widgets", {IdColumn(), TimeColumn("created_at"), TextColumn("name", "名称"),
                                        BoolColumn("enabled")}};
    return t;
  }
  template <class V>
  void fields(V& v) {
    v("id", id); v("created_at", created_at); v("name", name); v("enabled", enabled);
  }
};
}  // namespace

TEST(OtherModules, RegisteredTablesAreMigratedAndServedByTheGenericStore) {
  RegisterTable(Widget::Table());
  RegisterTable(Widget::Table());  // once is enough
  auto dir = fresh_dir("registered");
  auto db = open_in(dir);
  EXPECT_EQ(table_info(*db, "widgets").size(), 4u);

  Repo<Widget> widgets(*db);
  Widget w;
  w.name = "first";
  ASSERT_TRUE(widgets.Add(w));
  EXPECT_EQ(w.id, 1);
  Widget got;
  ASSERT_TRUE(widgets.Edit(got, [](Widget& x) { x.enabled = true; }, {Where("name=?", "first")}));
  ASSERT_TRUE(widgets.Get(got, {Where("id=?", 1)}));
  EXPECT_TRUE(got.enabled);
  EXPECT_FALSE(got.created_at.IsZero());  // the column default filled it
  db.reset();
  fs::remove_all(dir);
}

namespace {
// True while the thread is parked in the kernel on a futex: a lock someone else holds.
bool parked_on_lock(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (f >> nr) && nr == SYS_futex;
}
}  // namespace

TEST_F(Fixture, AnotherThreadsStatementWaitsOutATransaction) {
  auto st = Storer::New(db).value();
  std::atomic<pid_t> tid{0};
  std::thread other;
  auto s = st.Session({
      [&](Tx&) -> Result<void> {
        P2P p;
        p.group_id = "inside";
        return st.P2P().Add(p);
      },
      [&](Tx&) -> Result<void> {
        other = std::thread([&] {
          tid = ::gettid();
          P2P p;
          p.group_id = "outside";
          EXPECT_TRUE(st.P2P().Add(p));
        });
        // the other insert has reached the connection's lock, which this transaction holds
        EXPECT_TRUE(eventually([&] { return tid != 0 && parked_on_lock(tid); }));
        // had the other insert run inside this transaction, the rollback would take it too
        EXPECT_EQ(count(*db, "SELECT count(*) FROM p2ps WHERE group_id='outside'"), 0);
        return fail("abort");
      },
  });
  other.join();
  EXPECT_FALSE(s);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM p2ps WHERE group_id='inside'"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM p2ps WHERE group_id='outside'"), 1);
}
