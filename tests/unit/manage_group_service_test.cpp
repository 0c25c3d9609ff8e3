// The group core of private networks against a real database.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "manage/group_service.hpp"
#include "manage_db_util.hpp"
#include "runtime_test_util.hpp"

using namespace tuv;
using namespace tuv::manage;
using namespace tuv::manage::db_util;
using test_util::run;

namespace {

// ---- groups

struct GroupTest : TempDbTest {
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenDb("tuv_groups_"));
    auto c = pnet::NewPnetCore(db);
    ASSERT_TRUE(c);
    core = *c;
  }
  void TearDown() override {
    core.reset();
    CloseDb();
  }

  std::set<int64_t> members(const std::string& group) {
    pnet::FindP2PInput in;
    in.pager.Size = 100;
    in.GroupID = group;
    auto r = run(core->FindP2Ps(in));
    EXPECT_TRUE(r);
    std::set<int64_t> out;
    for (const auto& m : r->items) out.insert(m.device_id);
    EXPECT_EQ(r->total, static_cast<int64_t>(r->items.size()));
    return out;
  }

  std::shared_ptr<pnet::Core> core;
};

TEST_F(GroupTest, SetP2PAppliesTheDifference) {
  struct Case {
    const char* name;
    std::vector<int64_t> before;
    std::vector<int64_t> wished;
    std::set<int64_t> removed;
    std::set<int64_t> added;
    std::set<int64_t> after;
  } cases[] = {
      {"swap one", {2, 3}, {1, 2}, {3}, {1}, {1, 2}},
      {"empty list clears", {1, 2, 3}, {}, {1, 2, 3}, {}, {}},
      {"duplicates count once", {}, {4, 4, 5}, {}, {4, 5}, {4, 5}},
      {"same set changes nothing", {7, 8}, {8, 7}, {}, {}, {7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string group = std::string("g-") + c.name;
    pnet::SetP2PInput seed{group, c.before};
    ASSERT_TRUE(run(core->SetP2P(seed)));
    pnet::SetP2PInput in{group, c.wished};
    auto r = run(core->SetP2P(in));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(std::set<int64_t>(r->removed.begin(), r->removed.end()), c.removed);
    EXPECT_EQ(std::set<int64_t>(r->added.begin(), r->added.end()), c.added);
    EXPECT_EQ(members(group), c.after);
  }

  pnet::SetP2PInput six{"g-six", {1, 2, 3, 4, 5, 6}};
  auto refused = run(core->SetP2P(six));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().GetReason(), "ErrBadRequest");
  EXPECT_EQ(refused.error().GetMessage(), "不能超过 5 个设备");
  EXPECT_TRUE(members("g-six").empty());

  // a broken database names the step that failed
  db->Close();
  pnet::SetP2PInput late{"g-late", {1}};
  auto broken = run(core->SetP2P(late));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().GetReason(), "ErrStore");
  ASSERT_EQ(broken.error().GetDetails().size(), 1u);
  EXPECT_TRUE(broken.error().GetDetails()[0].starts_with("查询关联设备失败: ")) << broken.error().GetDetails()[0];
}

TEST_F(GroupTest, GroupsGetShortIdsCarryTheirMembersAndDeleteAlone) {
  pnet::AddGroupInput add{"10.8.0.1", "office", "admin"};
  auto g = run(core->AddGroup(add));
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_TRUE(std::regex_match(g->id, std::regex("pg[a-z0-9]{5}"))) << g->id;
  EXPECT_EQ(g->name, "office");
  EXPECT_FALSE(g->created_at.IsZero());
  auto empty = run(core->AddGroup(pnet::AddGroupInput{}));
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->id, g->id);

  pnet::SetP2PInput set{g->id, {11, 12}};
  ASSERT_TRUE(run(core->SetP2P(set)));

  pnet::FindGroupInput find;
  find.pager.Size = 10;
  auto list = run(core->FindGroups(find));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->total, 2);
  ASSERT_EQ(list->items.size(), 2u);
  for (const auto& grp : list->items) {
    ASSERT_TRUE(grp.nodes.has_value());
    EXPECT_EQ(grp.nodes->size(), grp.id == g->id ? 2u : 0u);
  }

  auto gone = run(core->DelGroup(g->id));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->id, g->id);
  EXPECT_EQ(gone->gateway, "10.8.0.1");
  EXPECT_EQ(members(g->id), (std::set<int64_t>{11, 12}));  // members stay

  auto none = run(core->DelGroup("pgnone0"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->id.empty());
  EXPECT_TRUE(none->name.empty());
}

}  // namespace
