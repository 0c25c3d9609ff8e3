#pragma once
// The fixture of the device daemon's tests that run on the process runtime.

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "runtime_test_util.hpp"

namespace tuv::client_util {

struct ClientTest : ::testing::Test {
  void SetUp() override { tuv::test_util::TestRuntime(); }
};

}  // namespace tuv::client_util
