#pragma once
// The fixture of the sync engine's tests and of the device log's: a fresh database, a
// registry of its own and the engine over both; with a capture of the log and client
// records.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_test_util.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "engine/registry.hpp"
#include "eventually.hpp"
#include "manage/sync.hpp"
#include "store/store.hpp"

namespace tuv::manage::manage_util {

namespace fs = std::filesystem;
using tuv::test_util::eventually;

constexpr const char* kSuffix = "dev.example.internal";

inline fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("tuv_manage_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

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

inline model::ClientPtr client(int64_t id, std::string vkey, std::string remark, bool connected = true) {
  auto c = std::make_shared<model::Client>();
  c->Id = id;
  c->VerifyKey = std::move(vkey);
  c->Remark = std::move(remark);
  c->IsConnect = connected;
  c->Status = true;
  return c;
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

}  // namespace tuv::manage::manage_util
