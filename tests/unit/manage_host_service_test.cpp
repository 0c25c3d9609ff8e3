// The host service against a started task manager: the duplicate rule of names and
// locations.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/registry.hpp"
#include "manage/host_service.hpp"
#include "manage_tunnel_util.hpp"
#include "runtime_test_util.hpp"

using namespace tuv;
using namespace tuv::manage;
using namespace tuv::manage::tunnel_util;
using tuv::test_util::run;

namespace {

TEST_F(TunnelEngine, HostDuplicateRule) {
  HostService svc(nullptr, nullptr, registry_);
  ASSERT_TRUE(run(svc.Add(device_, {"a.example.com", "10.0.0.2:80", "a", ""})));
  ASSERT_TRUE(run(svc.Add(device_, {"b.example.com", "10.0.0.2:81", "b", "/"})));
  // the same name and location twice
  auto dup = run(svc.Add(other_, {"a.example.com", "10.0.0.9:80", "", "/"}));
  EXPECT_EQ(refusal(dup).msg, "host has exist");
  EXPECT_TRUE(refusal(dup).details.empty());

  std::map<std::string, int64_t> ids;
  for (const auto& h : registry_.db().Hosts.Values()) ids[h->HostName] = h->Id;
  const int64_t a = ids["a.example.com"], b = ids["b.example.com"];
  EXPECT_EQ((*registry_.GetHostById(a))->Location, "/");

  // renaming b onto a's name and location is refused, whatever a's scheme
  (*registry_.GetHostById(a))->Scheme = "https";
  auto taken = run(svc.Update(device_, b, {"a.example.com", "10.0.0.2:81", "b", "/"}));
  EXPECT_EQ(refusal(taken).details, std::vector<std::string>{"host has exist"});
  EXPECT_EQ((*registry_.GetHostById(b))->HostName, "b.example.com");
  // at another location it is fine; keeping its own name is never a conflict
  ASSERT_TRUE(run(svc.Update(device_, b, {"a.example.com", "10.0.0.2:82", "b2", "/b"})));
  ASSERT_TRUE(run(svc.Update(device_, a, {"a.example.com", "10.0.0.2:80", "a2", ""})));
  auto hb = *registry_.GetHostById(b);
  EXPECT_EQ(hb->Client->Id, device_);
  EXPECT_EQ(hb->Target.TargetStr(), "10.0.0.2:82");
  EXPECT_EQ(hb->Scheme, "all");
  EXPECT_EQ((*registry_.GetHostById(a))->Location, "");  // as sent

  // a missing mapping, another device's mapping, and an unknown device are refused alike
  for (auto [device, id] : {std::pair{device_, int64_t{4242}}, std::pair{other_, b}, std::pair{int64_t{999}, a}}) {
    auto refused = run(svc.Update(device, id, {"c.example.com", "", "", "/"}));
    EXPECT_EQ(refusal(refused).msg, kBad);
    EXPECT_EQ(refusal(refused).details, std::vector<std::string>{"域名不存在"});
  }
  EXPECT_EQ(refusal(run(svc.Delete(other_, b))).details, std::vector<std::string>{"域名不存在"});
  EXPECT_TRUE(registry_.GetHostById(b));

  ASSERT_TRUE(run(svc.Delete(device_, b)));
  EXPECT_FALSE(registry_.GetHostById(b));
  EXPECT_EQ(refusal(run(svc.Delete(device_, b))).details, std::vector<std::string>{"域名不存在"});
}

}  // namespace
