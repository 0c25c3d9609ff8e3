#pragma once
// The store tests' fixture, a fresh database per test, and readers of its tables.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "store/store.hpp"

namespace tuv::store::store_util {

namespace fs = std::filesystem;

inline fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("tuv_store_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

inline DB open_in(const fs::path& dir) {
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

inline std::vector<ColumnInfo> table_info(Database& db, const std::string& table) {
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

inline int64_t count(Database& db, const std::string& sql) {
  auto r = db.QueryInt(sql);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(-1);
}

inline Device device(int64_t id, std::string remark, std::string vkey) {
  Device d;
  d.id = id;
  d.remark = std::move(remark);
  d.verify_key = std::move(vkey);
  return d;
}

}  // namespace tuv::store::store_util
