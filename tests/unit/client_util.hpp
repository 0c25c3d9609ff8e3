#pragma once
// The fixture of the device daemon's tests that run on the process runtime.

#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace tuv::client_util {

struct ClientTest : ::testing::Test {
  void SetUp() override { Runtime::Get().StartThreads(2); }
};

}  // namespace tuv::client_util
