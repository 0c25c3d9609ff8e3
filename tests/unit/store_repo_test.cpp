// The generic store: conditions, finds, edits and sessions, and the tables of other modules.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "eventually.hpp"
#include "store/repo.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"
#include "store_util.hpp"

using namespace tuv;
using namespace tuv::store;
using namespace tuv::store::store_util;
using namespace std::chrono_literals;
using tuv::test_util::eventually;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- generic store

TEST_F(Fixture, GenericStoreNeedsAConditionAndDeletesWithReturning) {
  auto st = Storer::New(db);
  ASSERT_TRUE(st);
  Group g;
  g.id = "pgaaaaa";
  g.name = "lab";
  ASSERT_TRUE(st->Group().Add(g));  // no hooks: the column defaults fill the times
  EXPECT_FALSE(g.created_at.IsZero());
  Group got;
  EXPECT_EQ(st->Group().Get(got, {}).error().message(), "where is empty");
  EXPECT_EQ(st->Group().Edit(got, [](Group&) {}, {}).error().message(), "where is empty");
  EXPECT_EQ(st->Group().Del(got, {}).error().message(), "where is empty");
  EXPECT_EQ(count(*db, "SELECT count(*) FROM groups"), 1);

  ASSERT_TRUE(st->Group().Get(got, {Where("id=?", "pgaaaaa")}));
  EXPECT_EQ(got.name, "lab");
  EXPECT_FALSE(got.created_at.IsZero());
  EXPECT_FALSE(got.nodes.has_value());

  Group deleted;
  ASSERT_TRUE(st->Group().Del(deleted, {Where("id=?", "pgaaaaa")}));
  EXPECT_EQ(deleted.name, "lab");
  EXPECT_EQ(count(*db, "SELECT count(*) FROM groups"), 0);
  EXPECT_TRUE(IsNotFound(st->Group().Get(got, {Where("id=?", "pgaaaaa")}).error()));
}

TEST_F(Fixture, GenericFindEditAndSessions) {
  auto st = Storer::New(db).value();
  for (int dev : {1, 2, 3, 4, 5}) {
    P2P p;
    p.group_id = dev <= 3 ? "g1" : "g2";
    p.device_id = dev;
    ASSERT_TRUE(st.P2P().Add(p));
  }
  std::vector<P2P> page;
  auto total = st.P2P().Find(page, PagerFilter{2, 2, "", {}}, {Where("group_id=?", "g1"), Order("device_id DESC")});
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 3);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].device_id, 1);
  page.clear();
  EXPECT_EQ(st.P2P().Find(page, Page{10, 0}, {Where("group_id=?", "none")}).value(), 0);
  EXPECT_TRUE(page.empty());

  P2P edited;
  ASSERT_TRUE(st.P2P().Edit(edited, [](P2P& p) { p.vip = "10.1.0.2"; }, {Where("device_id=?", 2)}));
  EXPECT_EQ(edited.vip, "10.1.0.2");
  P2P again;
  ASSERT_TRUE(st.P2P().Get(again, {Where("device_id=?", 2)}));
  EXPECT_EQ(again.vip, "10.1.0.2");
  EXPECT_EQ(again.group_id, "g1");

  // a failing change saves nothing, a failing step undoes the earlier ones
  auto s = st.Session({
      [&](Tx& tx) -> Result<void> {
        P2P p;
        return st.P2P().EditWithSession(tx, p, [](P2P& r) -> Result<void> { r.vip = "a"; return ok(); },
                                        {Where("device_id=?", 3)});
      },
      [&](Tx&) -> Result<void> {
        P2P p;
        p.group_id = "g3";
        return st.P2P().Add(p);
      },
      [&](Tx& tx) -> Result<void> {
        P2P p;
        return st.P2P().EditWithSession(tx, p, [](P2P&) -> Result<void> { return fail("refused"); },
                                        {Where("device_id=?", 4)});
      },
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "refused");
  EXPECT_EQ(count(*db, "SELECT count(*) FROM p2ps WHERE vip='a' OR group_id='g3'"), 0);

  // GetDevice answers the reason code with the cause as detail
  auto none = GetDevice(st, 42);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().reason, "ErrNotFound");
  EXPECT_EQ(none.error().detail, "Get err[record not found]");
  Device d = device(42, "x", "k");
  ASSERT_TRUE(DeviceStore(*db).Insert(d));
  EXPECT_EQ(GetDevice(st, 42).value().verify_key, "k");
  db->Close();
  auto closed = GetDevice(st, 42);
  EXPECT_EQ(closed.error().reason, "ErrStore");
  EXPECT_EQ(closed.error().detail, "Get err[sql: database is closed]");
}

TEST(GenericStore, MigratesOnlyWhenAsked) {
  auto dir = fresh_dir("automigrate");
  auto raw = Database::Open((dir / "bare.db").string()).value();
  ASSERT_TRUE(Storer::New(raw));
  EXPECT_TRUE(table_info(*raw, "groups").empty());
  ASSERT_TRUE(Storer::New(raw, Storer::Migrate::Yes));
  EXPECT_EQ(table_info(*raw, "groups").size(), GroupsTable().columns.size());
  EXPECT_EQ(table_info(*raw, "p2ps").size(), P2PsTable().columns.size());
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- tables of other modules

namespace {
// A record of another module, declared the same way as ours.
struct Widget {
  int64_t id = 0;
  Time created_at;
  std::string name;
  bool enabled = false;

  static const TableDef& Table() {
    static const TableDef t{"widgets", {IdColumn(), TimeColumn("created_at"), TextColumn("name", "名称"),
                                        BoolColumn("enabled")}};
    return t;
  }
  template <class V>
  void fields(V& v) {
    v("id", id); v("created_at", created_at); v("name", name); v("enabled", enabled);
  }
};
}  // namespace

TEST(OtherModules, RegisteredTablesAreMigratedAndServedByTheGenericStore) {
  RegisterTable(Widget::Table());
  RegisterTable(Widget::Table());  // once is enough
  auto dir = fresh_dir("registered");
  auto db = open_in(dir);
  EXPECT_EQ(table_info(*db, "widgets").size(), 4u);

  Repo<Widget> widgets(*db);
  Widget w;
  w.name = "first";
  ASSERT_TRUE(widgets.Add(w));
  EXPECT_EQ(w.id, 1);
  Widget got;
  ASSERT_TRUE(widgets.Edit(got, [](Widget& x) { x.enabled = true; }, {Where("name=?", "first")}));
  ASSERT_TRUE(widgets.Get(got, {Where("id=?", 1)}));
  EXPECT_TRUE(got.enabled);
  EXPECT_FALSE(got.created_at.IsZero());  // the column default filled it
  db.reset();
  fs::remove_all(dir);
}

namespace {
// True while the thread is parked in the kernel on a futex: a lock someone else holds.
bool parked_on_lock(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (f >> nr) && nr == SYS_futex;
}
}  // namespace

TEST_F(Fixture, AnotherThreadsStatementWaitsOutATransaction) {
  auto st = Storer::New(db).value();
  std::atomic<pid_t> tid{0};
  std::thread other;
  auto s = st.Session({
      [&](Tx&) -> Result<void> {
        P2P p;
        p.group_id = "inside";
        return st.P2P().Add(p);
      },
      [&](Tx&) -> Result<void> {
        other = std::thread([&] {
          tid = ::gettid();
          P2P p;
          p.group_id = "outside";
          EXPECT_TRUE(st.P2P().Add(p));
        });
        // the other insert has reached the connection's lock, which this transaction holds
        EXPECT_TRUE(eventually([&] { return tid != 0 && parked_on_lock(tid); }));
        // had the other insert run inside this transaction, the rollback would take it too
        EXPECT_EQ(count(*db, "SELECT count(*) FROM p2ps WHERE group_id='outside'"), 0);
        return fail("abort");
      },
  });
  other.join();
  EXPECT_FALSE(s);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM p2ps WHERE group_id='inside'"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM p2ps WHERE group_id='outside'"), 1);
}
