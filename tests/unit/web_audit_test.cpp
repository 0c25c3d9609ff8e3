// The audit log: masking of request bodies, the bounded queue, and the middleware and
// writer through a real router, server and database.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "runtime_test_util.hpp"
#include "store_util.hpp"
#include "store/sys_logs.hpp"
#include "web/audit.hpp"
#include "web/response.hpp"
#include "web/server.hpp"
#include "web/setup.hpp"
#include "eventually.hpp"
#include "web_http.hpp"

using namespace tuv;
using namespace std::chrono_literals;
using nlohmann::json;
using tuv::test_util::eventually;

namespace {

store::SysLog row_named(std::string url, Time at = Time::Now()) {
  store::SysLog r;
  r.url = std::move(url);
  r.created_at = r.updated_at = at;
  return r;
}

std::vector<store::SysLog> all_rows(store::Database& db) {
  store::SysLogFilter f;
  f.limit = 1000;
  auto page = store::ListSysLogs(db, f);
  EXPECT_TRUE(page) << page.error().message();
  return page ? page->first : std::vector<store::SysLog>{};
}

}  // namespace

TEST(WebAuditTest, MasksSecretFieldsAtAnyDepth) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"username":"a","password":"p"})", R"({"password":"***","username":"a"})"},
      // names compared without case, by the part that marks them
      {R"({"New_Password":"x","VKEY":"k","app_secret":"s","captcha":"12","captcha_id":"c","refresh_token":"t"})",
       R"({"New_Password":"***","VKEY":"***","app_secret":"***","captcha":"***","captcha_id":"***","refresh_token":"***"})"},
      // inside objects and arrays; a secret that is itself an object goes whole
      {R"({"cnf":{"u":"user","p":1,"passwd":"x"},"list":[{"token":"t","n":1},"plain"],"key":{"a":"b"}})",
       R"({"cnf":{"p":1,"passwd":"***","u":"user"},"key":"***","list":[{"n":1,"token":"***"},"plain"]})"},
      // an unset secret stays unset; values that are not objects are kept
      {R"({"password":null,"remark":"r"})", R"({"password":null,"remark":"r"})"},
      {R"(["password","x"])", R"(["password","x"])"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::MaskSecrets(json::parse(c.in)).dump(), c.out) << c.in;
  }
  EXPECT_FALSE(web::SecretFieldName("remark"));
  EXPECT_FALSE(web::SecretFieldName("username"));
}

TEST(WebAuditTest, QueueNeverWaitsAndCountsWhatItDrops) {
  auto& io = test_util::TestIo();
  web::AuditQueue q(io.get_executor(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.Push(row_named("/" + std::to_string(i))));
  EXPECT_FALSE(q.Push(row_named("/3")));
  EXPECT_FALSE(q.Push(row_named("/4")));
  EXPECT_EQ(q.Dropped(), 2u);

  auto urls = [&q](size_t max) {
    auto batch = test_util::run(q.Take(max));
    std::vector<std::string> out;
    for (auto& r : batch) out.push_back(r.url);
    return out;
  };
  EXPECT_EQ(urls(2), (std::vector<std::string>{"/0", "/1"}));
  EXPECT_TRUE(q.Push(row_named("/5")));  // room again
  EXPECT_EQ(urls(10), (std::vector<std::string>{"/2", "/5"}));
  EXPECT_EQ(q.Dropped(), 2u);

  // a waiting Take ends empty when the queue closes
  auto waiting = asio::co_spawn(io, q.Take(10), asio::use_future);
  q.Close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().empty());
}

struct WebAuditRouterTest : store::store_util::Fixture {
  std::shared_ptr<web::AuditLog> log;
  std::unique_ptr<web::Router> router;
  std::unique_ptr<web::Server> server;
  uint16_t port = 0;

  void SetUp() override {
    Fixture::SetUp();
    auto& io = test_util::TestIo();
    log = std::make_shared<web::AuditLog>(db, io.get_executor());
    log->Start();
    web::RouterInputs in;
    in.audit = log;
    router = web::SetupRouter(in, [](web::RouteSetup& s) {
      auto answer = [](web::Context& c) -> asio::awaitable<void> {
        c.JSON(200, {{"ok", true}});
        co_return;
      };
      s.v1.POST("/devices/:id/tunnels/:tid", answer);
      s.v1.DELETE("/devices/:id", answer);
      s.v1.POST("/upload", answer);
      s.v1.GET("/devices", answer);
      // a refusal that quotes what it refused
      s.v1.POST("/keys", [](web::Context& c) -> asio::awaitable<void> {
        web::Fail(c, domain::ErrStore.With("secret mode keys " + nlohmann::json::parse(c.req.body())["password"].get<std::string>() + " must be unique"));
        co_return;
      });
      s.v1.POST("/login", [](web::Context& c) -> asio::awaitable<void> {
        web::AuditAccount(c, 7);
        c.JSON(400, {{"msg", "no"}});
        co_return;
      });
    });
    server = std::make_unique<web::Server>(io, router->AsHandler(),
                                           std::vector<web::Option>{web::Port("127.0.0.1:0"), web::OnHead(router->AsHeadHook())});
    server->Start();
    port = server->BoundPort();
  }
  void TearDown() override {
    (void)server->Shutdown();
    server.reset();
    router.reset();
    log->Stop();
    log.reset();
    Fixture::TearDown();
  }
};

TEST_F(WebAuditRouterTest, RecordsStateChangesWithoutTheirSecrets) {
  const std::map<std::string, std::string> js = {{"Content-Type", "application/json"}};
  auto r = webtest::request(port, "POST", "/v1/devices/12/tunnels/5?token=query-secret", js,
                            R"({"port":"8080","password":"tunnel-secret","cnf":{"key":"k1"}})");
  ASSERT_EQ(r.status, 200);
  const std::string trace = r.header("x-trace-id");
  ASSERT_EQ(trace.size(), 32u);
  EXPECT_EQ(webtest::request(port, "GET", "/v1/devices").status, 200);  // not a change: not recorded
  EXPECT_FALSE(webtest::request(port, "GET", "/v1/devices").header("x-trace-id").empty());
  webtest::request(port, "DELETE", "/v1/devices/3");
  webtest::request(port, "POST", "/v1/upload", {{"Content-Type", "multipart/form-data; boundary=x"}},
                   "--x\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nupload-secret\r\n--x--\r\n");
  webtest::request(port, "POST", "/v1/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "username=alice&password=form-secret");

  webtest::request(port, "POST", "/v1/keys", js, R"({"password":"quoted-secret"})");

  ASSERT_TRUE(eventually([&] { return all_rows(*db).size() == 5; })) << all_rows(*db).size();
  auto rows = all_rows(*db);  // newest first
  for (const auto& row : rows) EXPECT_EQ(row.error_msg.find("quoted-secret"), std::string::npos);
  const auto refused = rows.front();
  EXPECT_EQ(refused.url, "/v1/keys");
  EXPECT_NE(refused.error_msg.find("secret mode keys *** must be unique"), std::string::npos) << refused.error_msg;
  rows.erase(rows.begin());
  const auto& login = rows[0];
  EXPECT_EQ(login.url, "/v1/login");
  EXPECT_EQ(login.uid, 7);
  EXPECT_EQ(login.status_code, 400);
  EXPECT_EQ(login.remark, "login alice");
  EXPECT_EQ(json::parse(login.data), json::parse(R"({"username":"alice","password":"***"})"));
  EXPECT_EQ(rows[1].url, "/v1/upload");
  EXPECT_EQ(rows[1].data, "");
  EXPECT_EQ(rows[2].method, "DELETE");
  EXPECT_EQ(rows[2].remark, "device 3");
  const auto& tunnel = rows[3];
  EXPECT_EQ(tunnel.url, "/v1/devices/12/tunnels/5");
  EXPECT_EQ(tunnel.remark, "device 12 tunnel 5");
  EXPECT_EQ(tunnel.trace_id, trace);
  EXPECT_EQ(tunnel.ip, "127.0.0.1");
  EXPECT_EQ(tunnel.uid, 0);
  EXPECT_EQ(json::parse(tunnel.data), json::parse(R"({"port":"8080","password":"***","cnf":{"key":"***"}})"));
  for (const auto& row : rows) {
    for (const char* secret : {"query-secret", "tunnel-secret", "k1", "upload-secret", "form-secret", "quoted-secret"}) {
      EXPECT_EQ(row.data.find(secret), std::string::npos) << row.data;
      EXPECT_EQ(row.error_msg.find(secret), std::string::npos) << row.error_msg;
      EXPECT_EQ(row.url.find(secret), std::string::npos) << row.url;
    }
  }
}

struct WebAuditStopTest : store::store_util::Fixture {};

// A stop writes what is still queued: rows recorded while the writer never ran (it was
// not started) are in the table once Stop returns.
TEST_F(WebAuditStopTest, StopWritesWhatIsQueued) {
  auto log = std::make_shared<web::AuditLog>(db, test_util::TestIo().get_executor());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log->Record(row_named("/stop/" + std::to_string(i))));
  log->Stop();
  EXPECT_EQ(all_rows(*db).size(), 3u);
  EXPECT_FALSE(log->Record(row_named("/after")));  // stopped: nothing more is taken
}

struct WebAuditPruneTest : store::store_util::Fixture {
  std::shared_ptr<web::AuditLog> log;
  void TearDown() override {
    if (log) log->Stop();
    Fixture::TearDown();
  }
};

TEST_F(WebAuditPruneTest, PrunesByAgeWhateverTheZone) {
  const auto now = Time::Now();
  const auto day = std::chrono::hours(24);
  // written in other zones, the text of the older row sorts after the limit's and the
  // text of the newer one before it
  const Time old_far_east(now.Add(-day * 90 - std::chrono::hours(2)).instant(), 8 * 3600);
  const Time kept_far_west(now.Add(-day * 90 + std::chrono::hours(2)).instant(), -10 * 3600);
  std::vector<store::SysLog> rows{row_named("/old", now.Add(-day * 200)), row_named("/old-east", old_far_east),
                                  row_named("/kept-west", kept_far_west), row_named("/new", now)};
  ASSERT_TRUE(store::InsertSysLogs(*db, rows));

  web::AuditLog::Options o;
  o.keep_days = 90;
  log = std::make_shared<web::AuditLog>(db, test_util::TestIo().get_executor(), o);
  log->Start();  // prunes at once
  ASSERT_TRUE(eventually([&] { return all_rows(*db).size() == 2; }));
  auto left = all_rows(*db);
  EXPECT_EQ(left[0].url, "/new");
  EXPECT_EQ(left[1].url, "/kept-west");

  // the time filter compares instants too
  store::SysLogFilter f;
  f.from = Time(now.Add(-day * 90 + std::chrono::hours(1)).instant(), 5 * 3600);
  f.to = now.Add(-day);
  auto page = store::ListSysLogs(*db, f);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->second, 1);
  EXPECT_EQ(page->first[0].url, "/kept-west");
}
