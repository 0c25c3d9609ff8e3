// The tables as created, and the migration of an older table.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/schema.hpp"
#include "store/store.hpp"
#include "store_util.hpp"

using namespace tuv;
using namespace tuv::store;
using namespace tuv::store::store_util;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
        i("inlet_flow"), i("export_flow"), b("status"), t("password"), t("accounts")}},
      {"hosts",
       {id, ts("created_at"), ts("updated_at"), i("device_id"), t("remark"), t("host"), t("target"), t("location"),
        b("visit")}},
      {"device_logs",
       {id, ts("created_at"), ts("updated_at"), i("device_id"), b("is_connect"), t("system"), t("version"),
        ts("date"), t("event"), t("remark"), i("user_id")}},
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
