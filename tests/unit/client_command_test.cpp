// The shell command runner of the device's console.
#include <gtest/gtest.h>

#include <chrono>

#include "base/runtime.hpp"
#include "client/command.hpp"
#include "runtime_test_util.hpp"

using namespace tuv;
using namespace tuv::client;
using namespace std::chrono_literals;

namespace {

// ---- shell commands ----

class ShellCommand : public ::testing::Test {
 protected:
  void SetUp() override { tuv::test_util::TestRuntime(); }
  static Result<CommandOutcome> run(std::string folder, std::string line, CommandLimits l = {}) {
    return test_util::run(RunShellCommand(std::move(folder), std::move(line), l));
  }
};

TEST_F(ShellCommand, TheFolderFollowsCdAndOutputIsKept) {
  auto r = run("/", "cd /tmp && echo out; echo err >&2; pwd");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, "/tmp");
  EXPECT_EQ(r->output, "out\nerr\n/tmp\n");
  // an exit inside the line still reports where the shell was; a failing command is output
  r = run("/tmp", "cd /usr; ls /no-such-thing; exit 3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/usr");
  EXPECT_NE(r->output.find("no-such-thing"), std::string::npos);
  // the line cannot write into the folder channel
  r = run("/tmp", "echo /etc >&3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/tmp");
  EXPECT_FALSE(r->timed_out || r->cut);
}

TEST_F(ShellCommand, RunawayCommandsEnd) {
  const auto began = std::chrono::steady_clock::now();
  CommandLimits quick;
  quick.timeout = 300ms;
  auto r = run("/tmp", "echo before; sleep 30", quick);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->output, "before\n");
  EXPECT_EQ(r->path, "/tmp");
  // a background job does not hold the answer back
  r = run("/tmp", "sleep 30 & echo started");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->output, "started\n");
  // endless output is cut at the cap
  CommandLimits small;
  small.output_cap = 1000;
  r = run("/tmp", "yes", small);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(r->output.size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST_F(ShellCommand, RefusedBeforeRunning) {
  for (auto [folder, line] : {std::pair<std::string, std::string>{"/no/such/folder", "touch /tmp/x"},
                              {"relative", "true"},
                              {"/tmp", std::string("echo a\0b", 8)}}) {
    auto r = run(folder, line);
    EXPECT_FALSE(r) << folder;
  }
}

}  // namespace
