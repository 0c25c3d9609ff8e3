#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/activity.hpp"

using namespace tuv;

// The status page's tables stay bounded: an idle target makes room, a busy one never
// does, and only the newest failures are kept.
TEST(Client, ActivityTablesAreBounded) {
  auto a = std::make_shared<client::Activity>();
  std::vector<client::Activity::Use> busy;
  for (size_t i = 0; i + 1 < client::Activity::kMaxTargets; ++i) busy.push_back(a->Open("tcp", "busy:" + std::to_string(i)));
  { auto idle = a->Open("udp", "idle:1"); }
  auto again = a->Open("tcp", "busy:0");
  EXPECT_EQ(a->Targets().front().addr, "busy:0");
  auto newcomer = a->Open("tcp", "new:1");  // the idle one goes
  auto targets = a->Targets();
  ASSERT_EQ(targets.size(), client::Activity::kMaxTargets);
  EXPECT_TRUE(std::none_of(targets.begin(), targets.end(), [](auto& t) { return t.addr == "idle:1"; }));
  auto refused = a->Open("tcp", "new:2");  // every target busy: not recorded, no harm
  EXPECT_EQ(a->Targets().size(), client::Activity::kMaxTargets);

  auto busy0 = [&] {
    for (auto& t : a->Targets())
      if (t.addr == "busy:0") return t;
    return client::Activity::Target{};
  };
  EXPECT_EQ(busy0().active, 2);
  EXPECT_EQ(busy0().links, 2u);
  again = client::Activity::Use{};  // a moved-over use ends its link
  EXPECT_EQ(busy0().active, 1);

  for (int i = 0; i < 20; ++i) a->Fail("connect to target", "e" + std::to_string(i));
  auto failures = a->Failures();
  ASSERT_EQ(failures.size(), client::Activity::kMaxFailures);
  EXPECT_EQ(failures.front().detail, "e19");
  EXPECT_EQ(failures.back().detail, "e4");
  nlohmann::json j;
  a->Describe(j);
  EXPECT_EQ(j["tunnels"].size(), client::Activity::kMaxTargets);
  EXPECT_EQ(j["last_errors"][0]["err"], "e19");
}
