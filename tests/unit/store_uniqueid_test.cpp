// Unique ids drawn from the database.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.hpp"
#include "store/uniqueid.hpp"
#include "store_util.hpp"

using namespace tuv;
using namespace tuv::store;
using namespace tuv::store::store_util;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
