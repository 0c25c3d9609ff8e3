// The engine's records: targets, connection slots, and their JSON forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/records.hpp"
#include "model/records.hpp"
#include "model_records_util.hpp"
#include "transport/rate.hpp"

using namespace tuv;
using namespace tuv::engine;
using namespace tuv::engine::records_util;

TEST(TargetTest, RoundRobinTable) {
  struct Case {
    std::string target_str;
    std::vector<std::string> expected;  // successive choices
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:80\n10.0.0.2:80", {"10.0.0.1:80", "10.0.0.2:80", "10.0.0.1:80", "10.0.0.2:80"}},
      {"a:1\nb:2\nc:3", {"a:1", "b:2", "c:3", "a:1"}},
      {"only:1", {"only:1", "only:1"}},
      {"", {"", ""}},                    // one empty entry
      {"a:1\n", {"a:1", "", "a:1"}},     // the empty line after the last one counts
  };
  for (const auto& c : cases) {
    Target t;
    t.SetTargetStr(c.target_str);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      auto got = t.GetRandomTarget();
      ASSERT_TRUE(got) << c.target_str;
      EXPECT_EQ(*got, c.expected[i]) << "target " << c.target_str << " call " << i;
    }
  }
}

TEST(TargetTest, AllTargetsRemovedIsAnError) {
  Target t;
  t.SetTargetStr("a:1\nb:2");
  t.SetTargetArr({});
  auto got = t.GetRandomTarget();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "all inward-bending targets are offline");
  // A shrunken list after a run of choices restarts inside the new list.
  t.SetTargetArr({"a:1", "b:2", "c:3"});
  EXPECT_EQ(*t.GetRandomTarget(), "a:1");
  EXPECT_EQ(*t.GetRandomTarget(), "b:2");
  EXPECT_EQ(*t.GetRandomTarget(), "c:3");
  t.SetTargetArr({"x:1", "y:2"});
  EXPECT_EQ(*t.GetRandomTarget(), "x:1");
}

TEST(ClientTest, ConnectionSlots) {
  Client c;
  c.MaxConn = 2;
  EXPECT_TRUE(c.TryTakeConn());
  EXPECT_TRUE(c.TryTakeConn());
  EXPECT_FALSE(c.TryTakeConn());
  EXPECT_EQ(c.NowConn.load(), 2);
  c.ReleaseConn();  // a connection ended
  EXPECT_TRUE(c.TryTakeConn());
  c.MaxConn = 0;  // no limit
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(c.TryTakeConn());
}

TEST(RecordJsonTest, KeysInFieldOrderAndRoundTrip) {
  auto c = client(7, "key7", "office");
  c->RateLimit = 64;
  c->Flow.Set({.ExportFlow = 10, .InletFlow = 20, .FlowLimit = 3});
  c->Rate = transport::Rate::NewRate(65536);
  auto j = c->ToJson();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {"Cnf", "Id", "VerifyKey", "VkeyMD5", "Addr", "Remark", "Status",
                                         "IsConnect", "RateLimit", "Flow", "Rate", "NoStore", "NoDisplay",
                                         "MaxConn", "NowConn", "WebUserName", "WebPassword", "ConfigConnAllow",
                                         "MaxTunnelNum", "Version"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["Rate"], Json({{"NowRate", 0}}));
  EXPECT_EQ(j["Flow"].dump(), R"({"ExportFlow":10,"InletFlow":20,"FlowLimit":3})");

  auto back = ClientFromJson(j);
  ASSERT_TRUE(back);
  auto expect = j;
  expect["Rate"] = nullptr;  // the limiter is rebuilt by the registry, not by decoding
  EXPECT_EQ((*back)->ToJson(), expect);

  auto t = tunnel(3, c, "secret", "pw", 8080);
  t->Target.SetTargetStr("a:1\nb:2");
  t->MultiAccount = MultiAccount{{{"u", "p"}}};
  t->Health.HealthRemoveArr = std::vector<std::string>{"b:2"};
  auto tj = t->ToJson();
  EXPECT_EQ(tj["Client"]["Id"], 7);
  EXPECT_EQ(tj["MultiAccount"]["AccountMap"]["u"], "p");
  EXPECT_EQ(tj["HealthRemoveArr"], Json::array({"b:2"}));  // health fields are top-level keys
  EXPECT_TRUE(tj["Target"]["TargetArr"].is_null());  // never set yet
  tj["Client"]["Rate"] = nullptr;  // decoding never builds a limiter
  auto tb = TunnelFromJson(tj);
  ASSERT_TRUE(tb);
  EXPECT_EQ((*tb)->ToJson(), tj);

  auto h = host(4, c, "*.example.com", "/v1");
  auto hj = h->ToJson();
  EXPECT_EQ(hj["Host"], "*.example.com");
  EXPECT_FALSE(hj.contains("HealthRemoveArr"));  // a host's health is never written
  hj["Client"]["Rate"] = nullptr;
  auto hb = HostFromJson(hj);
  ASSERT_TRUE(hb);
  EXPECT_EQ((*hb)->ToJson(), hj);
}

TEST(RecordJsonTest, WrongValueKindsAreRejected) {
  EXPECT_FALSE(ClientFromJson(Json::parse(R"({"Id":"seven"})")));
  EXPECT_FALSE(ClientFromJson(Json::parse(R"({"Id":1,"Flow":{"InletFlow":"x"}})")));
  EXPECT_FALSE(ClientFromJson(Json::parse(R"([1,2])")));
  EXPECT_FALSE(TunnelFromJson(Json::parse(R"({"Id":1,"Target":{"TargetArr":"a"}})")));
  EXPECT_FALSE(HostFromJson(Json::parse(R"({"Id":1,"Client":5})")));
  // Missing keys keep their defaults.
  auto c = ClientFromJson(Json::parse(R"({"Id":1})"));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Id, 1);
  EXPECT_EQ((*c)->Flow.Get().InletFlow, 0);
}
