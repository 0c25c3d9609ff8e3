#pragma once
// The fixture of the services' tests that need a database of their own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "runtime_test_util.hpp"
#include "base/runtime.hpp"
#include "store/store.hpp"

namespace tuv::manage::db_util {

namespace fs = std::filesystem;

// A fresh database in a folder of its own per test case.
struct TempDbTest : ::testing::Test {
  static void SetUpTestSuite() { tuv::test_util::TestRuntime(); }

  void OpenDb(const std::string& prefix) {
    dir = fs::temp_directory_path() / (prefix + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = store::OpenDB((dir / "data.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
  }
  void CloseDb() {
    db.reset();
    fs::remove_all(dir);
  }

  fs::path dir;
  store::DB db;
};

}  // namespace tuv::manage::db_util
