// The router and its middleware through real HTTP: SetupRouter with test routes added
// the way modules add theirs.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime_test_util.hpp"
#include "web/bind.hpp"
#include "web/setup.hpp"
#include "web/throttle.hpp"
#include "web/token.hpp"

#include "eventually.hpp"
#include "web_http.hpp"

using namespace tuv;
using namespace std::chrono_literals;
using webtest::request;
using webtest::Reply;
using nlohmann::json;

namespace {

// Starts one real server on a loopback port for the whole suite and checks what comes back over
// HTTP. The handlers below hand back what the binder, the route matcher or the auth step gave
// them, so a test can compare it in the reply. install_test_routes is registered before
// SetupRouter builds the router, and the fixture then serves that router. The tests share the
// server and with it the throttle counts, the limiter slots and the globals here. The last test
// checks the token functions directly and needs no server.
std::atomic<int> g_entered{0};
// Held false while requests must stay open; setting it true lets each waiting handler finish at
// its next poll.
std::atomic<bool> g_release{false};

// Covers a string, an integer, a flag, a list and a time in one input. Only name is required, so
// each other field can be left out and keeps its initial value.
struct BindIn {
  std::string name;
  int64_t role_id = 0;
  bool on = false;
  std::vector<int64_t> ids;
  Time at;
  void Bind(web::Binder& b) {
    b.Field("name", name, web::Required);
    b.Field("role_id", role_id);
    b.Field("on", on);
    b.Field("ids", ids);
    b.Field("at", at);
  }
};

asio::awaitable<Result<nlohmann::ordered_json>> echo(web::Context&, BindIn& in) {
  co_return nlohmann::ordered_json{
      {"name", in.name}, {"role_id", in.role_id}, {"on", in.on}, {"ids", in.ids}, {"zero", in.at.IsZero()}};
}

struct PagerIn {
  web::PagerFilter pager;
  void Bind(web::Binder& b) {
    // The sign is part of an entry: "-name" admits sort=-name but not sort=name, and "id" admits
    // sort=id but not sort=-id.
    pager.SortSafelist = {"-created_at", "-name", "id"};
    b.Pager(pager);
  }
};

asio::awaitable<Result<nlohmann::ordered_json>> pager(web::Context&, PagerIn& in) {
  auto [col, found] = in.pager.SortColumn();
  co_return nlohmann::ordered_json{{"offset", in.pager.Offset()}, {"limit", in.pager.Limit()},   {"column", col},
                                   {"found", found},              {"dir", in.pager.SortDirection()}, {"must", in.pager.MustSortColumn()}};
}

asio::awaitable<Result<domain::Empty>> failing(web::Context& c, domain::Empty&) {
  const std::string kind = c.Param("kind");
  if (kind == "unauth") co_return std::unexpected(domain::ErrUnauthorizedToken);
  if (kind == "notfound") co_return std::unexpected(domain::ErrNotFound.With("a", "b"));
  co_return tuv::fail("plain failure");
}

asio::awaitable<void> panicking(web::Context& c) {
  // The status is set before the throw so the test can tell whether recovery keeps a status that
  // was already chosen.
  if (c.Query("status") == "418") c.Status(418);
  throw std::runtime_error("boom");
  // Never reached, but a co_ keyword makes this function a coroutine, so the exception is raised
  // while the handler is awaited and not when it is called.
  co_return;
}

asio::awaitable<void> blocking(web::Context& c) {
  // Counted before the first wait, so the test can tell when a request has got past the limiter
  // and now holds a slot.
  g_entered.fetch_add(1);
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!g_release.load()) {
    t.expires_after(5ms);
    // Waiting on a timer suspends the coroutine and gives the thread back. A sleeping thread here
    // would keep the other requests from getting in.
    co_await t.async_wait(asio::use_awaitable);
  }
  c.Data(200, "text/plain", "done");
}

// Reports the matched pattern next to the parameters, since two of the routes overlap and the
// parameters alone would not show which one was chosen.
asio::awaitable<void> params(web::Context& c) {
  c.JSON(200, {{"id", c.Param("id")}, {"rest", c.Param("rest")}, {"pattern", c.FullPath()}});
  co_return;
}

// Reads what s.auth left in the context, so it is only of use on routes that put s.auth in front
// of it.
asio::awaitable<void> me(web::Context& c) {
  c.JSON(200, {{"uid", web::ContextInt(c, "uid")},
               {"token", c.GetString(web::kTokenKey)},
               {"epoch", web::ContextInt(c, web::kTokenEpochKey)}});
  co_return;
}

// Kept from route setup so that a test can pass the server's own holder check straight to
// CheckLoginToken.
std::shared_ptr<web::LoginCheck> g_login_check;

// The holder check of the test router: account 13 is gone, account 14 logged out twice
// (epoch 2), everyone else stands.
asio::awaitable<Result<void>> check_holder(web::LoginFacts f) {
  if (f.uid == 13 || (f.uid == 14 && f.token_epoch < 2)) {
    co_return std::unexpected(domain::ErrUnauthorizedToken.SetMsg("请重新登录"));
  }
  co_return Result<void>{};
}

asio::awaitable<void> ok(web::Context& c) {
  c.JSON(200, {{"ok", true}});
  co_return;
}

// Reports the number of body bytes that reached the handler, which shows that a body at the limit
// arrives whole.
asio::awaitable<void> body_size(web::Context& c) {
  c.JSON(200, {{"size", c.req.body().size()}});
  co_return;
}

// The body is constant, so two requests must get the same tag.
asio::awaitable<void> listing(web::Context& c) {
  c.JSON(200, {{"items", {1, 2, 3}}, {"total", 3}});
  co_return;
}

void install_test_routes(web::RouteSetup& s) {
  auto t = s.v1.Group("/t");
  t.GET("/fail/:kind", web::WrapH(failing));
  t.POST("/bind", web::WrapH(echo));
  t.PUT("/bind", web::WrapH(echo));
  t.GET("/bind", web::WrapH(echo));
  t.GET("/pager", web::WrapH(pager));
  t.GET("/panic", [](web::Context& c) { return panicking(c); });
  // the router's counters, as the metrics middleware hands them to a request
  t.GET("/panics", [](web::Context& c) -> asio::awaitable<void> {
    auto* m = c.GetAs<web::Metrics*>(web::kMetricsKey);
    c.Data(200, "text/plain", m ? std::to_string((*m)->panics.load()) : "none");
    co_return;
  });
  t.GET("/block", [](web::Context& c) { return blocking(c); });
  t.GET("/p/:id/x/*rest", [](web::Context& c) { return params(c); });
  t.GET("/p/static/x/fixed", [](web::Context& c) { return params(c); });
  t.POST("/slash/", [](web::Context& c) { return params(c); });
  t.GET("/me", s.auth, [](web::Context& c) { return me(c); });
  t.POST("/admin", s.auth, web::AuthLevel(2), [](web::Context& c) { return me(c); });
  t.GET("/list", web::EtagHandler(), [](web::Context& c) { return listing(c); });
  auto two_a_minute = std::make_shared<web::AddressThrottle>(
      web::AddressThrottle::Options{.per_minute = 2, .max_addresses = 16, .now = {}});
  t.POST("/throttled", web::Throttle(two_a_minute), [](web::Context& c) { return ok(c); });
  s.login_check->Install(check_holder);
  g_login_check = s.login_check;
  t.POST("/size", [](web::Context& c) { return body_size(c); });
  t.POST("/big", web::MaxBodyBytes(2 << 20), [](web::Context& c) { return body_size(c); });
  t.POST("/big-auth", s.auth, web::MaxBodyBytes(2 << 20), [](web::Context& c) { return body_size(c); });
}

struct WebRouterTest : ::testing::Test {
  static inline const std::string secret = web::NewSecret();  // the router's, to sign tokens with
  static inline std::unique_ptr<web::Router> router;
  static inline std::unique_ptr<web::Server> server;
  static inline std::filesystem::path www;
  static inline uint16_t port = 0;

  static void SetUpTestSuite() {
    tuv::test_util::TestRuntime();
    www = std::filesystem::temp_directory_path() / ("tuv_web_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(www / "assets");
    std::ofstream(www / "index.html") << "<html>console</html>";
    std::ofstream(www / "assets" / "app.js") << std::string(4000, 'x');
    std::ofstream(www / "assets" / "app.js.gz") << "gzip copy";
    std::ofstream(www / "assets" / "logo.png") << std::string(4000, 'p');
    web::RouterInputs in;
    in.secret = secret;
    in.version = "v-test";
    in.www_dir = www.string();
    in.pprof = true;
    in.pprof_access = {"127.0.0.2"};
    router = web::SetupRouter(in, install_test_routes);
    server = std::make_unique<web::Server>(
        tuv::test_util::TestIo(), router->AsHandler(), std::vector<web::Option>{web::Port("127.0.0.1:0"), web::OnHead(router->AsHeadHook())});
    server->Start();
    port = server->BoundPort();
  }
  static void TearDownTestSuite() {
    (void)server->Shutdown();
    server.reset();
    router.reset();
    std::filesystem::remove_all(www);
  }

  Reply get(const std::string& target, const std::map<std::string, std::string>& h = {}) {
    return request(port, "GET", target, h);
  }
  // With exceptions off, a body that is not JSON gives a discarded value instead of a throw, and
  // is_object() is then false.
  static json body(const Reply& r) { return json::parse(r.body, nullptr, false); }
};

}  // namespace

TEST_F(WebRouterTest, FailureBodiesAndStatuses) {
  auto r = get("/v1/t/fail/unauth");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  auto b = body(r);
  ASSERT_TRUE(b.is_object());
  EXPECT_EQ(b["reason"], "ErrUnauthorizedToken");
  EXPECT_EQ(b["msg"], "用户已过期或错误");
  EXPECT_FALSE(b.contains("details"));
  const std::string trace = b["trace_id"];
  EXPECT_EQ(trace.size(), 32u);
  EXPECT_EQ(trace.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id is a UUID written without dashes: the thirteenth hex digit holds the version, here 4
  // for a random one.
  EXPECT_EQ(trace[12], '4');

  r = get("/v1/t/fail/notfound");
  EXPECT_EQ(r.status, 400);
  // keys in alphabetical order
  EXPECT_TRUE(r.body.starts_with(R"({"details":["a","b"],"msg":"资源未找到","reason":"ErrNotFound","trace_id":")")) << r.body;

  r = get("/v1/t/fail/plain");
  EXPECT_EQ(r.status, 400);
  b = body(r);
  // The text "plain failure" must not reach the client: the trace id is the only key, and ties the
  // reply to the server side.
  EXPECT_EQ(b.size(), 1u);
  EXPECT_TRUE(b.contains("trace_id"));
}

TEST_F(WebRouterTest, BindingMessages) {
  const std::map<std::string, std::string> js = {{"Content-Type", "application/json"}};
  struct Case {
    const char* what;
    std::string method;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string detail;  // empty: bound fine
  };
  std::vector<Case> cases = {
      {"no content type", "POST", {}, R"({"name":"a"})", "Content-Type 不能为空"},
      {"text for an integer", "POST", js, R"({"name":"a","role_id":"3"})", "正文包含不正确的格式类型 \"role_id\""},
      {"only white space", "POST", js, " \n ", "正文不能为空"},
      {"malformed", "POST", js, R"({"name":"a",})", "格式错误 (位于 13)"},
      {"bad last byte", "POST", js, R"({"name":})", "格式错误 (位于 9)"},
      {"number cut short", "POST", js, R"({"name":"a","role_id":12)", "格式错误"},
      {"cut short", "POST", js, R"({"name":"a)", "格式错误"},
      {"not an object", "PUT", js, "[1,2]", "正文包含不正确的格式类型 (位于 5)"},
      {"number past any field", "POST", js, R"({"name":"a","role_id":992E447442})", "正文包含不正确的格式类型 (位于 32)"},
      {"nested too deep", "POST", js, R"({"name":"a","ids":)" + std::string(1000, '[') + std::string(1000, ']') + "}",
       "格式错误 (位于 1017)"},
      {"required field", "POST", js, R"({"role_id":3})", "name 为必填字段"},
      {"form body", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, "name=x+y&role_id=abc",
       "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"form value not UTF-8", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, "name=x&role_id=1%FF",
       "strconv.ParseInt: parsing \"1\uFFFD\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = request(port, c.method, "/v1/t/bind", c.headers, c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    auto b = body(r);
    EXPECT_EQ(b["reason"], "ErrBadRequest") << c.what;
    EXPECT_EQ(b["msg"], "请求参数有误") << c.what;
    EXPECT_EQ(b["details"], json::array({c.detail})) << c.what << " " << r.body;
  }

  // bound values: JSON, form, query
  auto r = request(port, "POST", "/v1/t/bind", js, R"({"name":"a","role_id":3,"on":true,"ids":[1,2],"at":1700000000})");
  EXPECT_EQ(r.body, R"({"name":"a","role_id":3,"on":true,"ids":[1,2],"zero":false})");
  r = request(port, "POST", "/v1/t/bind?ids=9", {{"Content-Type", "application/x-www-form-urlencoded"}},
              "name=x+y&role_id=7&on=true&ids=1&ids=2");
  EXPECT_EQ(r.body, R"({"name":"x y","role_id":7,"on":true,"ids":[1,2,9],"zero":true})");
  r = get("/v1/t/bind?name=%E4%BD%A0&role_id=5");
  EXPECT_EQ(r.body, R"({"name":"你","role_id":5,"on":false,"ids":[],"zero":true})");
  // no declared body: the operation gets the empty input, required or not
  r = request(port, "POST", "/v1/t/bind", js, "", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"name":"","role_id":0,"on":false,"ids":[],"zero":true})");
  r = request(port, "POST", "/v1/t/bind", {}, "", false);
  EXPECT_EQ(r.status, 200);
}

TEST_F(WebRouterTest, PagingArithmetic) {
  struct Case {
    std::string query;
    int64_t offset, limit;
    std::string column;
    bool found;
    std::string dir, must;
  };
  // The offset is (page - 1) * size with page raised to at least 1, so page 3 of 20 starts at 40
  // and page -4 at 0. The limit is held between 1 and 10000, but the offset uses the size as
  // asked: page=2&size=10001 gives offset 10001 with limit 10000.
  std::vector<Case> cases = {
      {"", 0, 1, "", false, "ASC", ""},
      {"page=0&size=20", 0, 20, "", false, "ASC", ""},
      {"page=1&size=20", 0, 20, "", false, "ASC", ""},
      {"page=3&size=20", 40, 20, "", false, "ASC", ""},
      {"page=-4&size=5", 0, 5, "", false, "ASC", ""},
      {"page=2&size=0", 0, 1, "", false, "ASC", ""},
      {"page=2&size=10001", 10001, 10000, "", false, "ASC", ""},
      {"page=2&size=20000", 20000, 10000, "", false, "ASC", ""},
      {"sort=-created_at", 0, 1, "created_at", true, "DESC", "created_at DESC"},
      {"sort=id", 0, 1, "id", true, "ASC", "id ASC"},
      {"sort=name", 0, 1, "", false, "ASC", ""},
      {"sort=-id", 0, 1, "", false, "DESC", ""},
  };
  for (const auto& c : cases) {
    auto b = body(get("/v1/t/pager?" + c.query));
    EXPECT_EQ(b["offset"], c.offset) << c.query;
    EXPECT_EQ(b["limit"], c.limit) << c.query;
    EXPECT_EQ(b["column"], c.column) << c.query;
    EXPECT_EQ(b["found"], c.found) << c.query;
    EXPECT_EQ(b["dir"], c.dir) << c.query;
    EXPECT_EQ(b["must"], c.must) << c.query;
  }
}

TEST_F(WebRouterTest, RoutesRedirectsAndUnknownPaths) {
  auto b = body(get("/v1/t/p/42/x/a/b.txt"));
  EXPECT_EQ(b["id"], "42");
  // The tail parameter keeps its leading slash.
  EXPECT_EQ(b["rest"], "/a/b.txt");
  EXPECT_EQ(b["pattern"], "/v1/t/p/:id/x/*rest");
  EXPECT_EQ(body(get("/v1/t/p/static/x/fixed"))["pattern"], "/v1/t/p/static/x/fixed");
  // The fixed segment is tried first; when "other" does not match "fixed", the search goes back
  // and takes "static" as the value of :id.
  EXPECT_EQ(body(get("/v1/t/p/static/x/other"))["pattern"], "/v1/t/p/:id/x/*rest");

  auto r = get("/v1/t/p/42/x");  // the tail needs its slash
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "/v1/t/p/42/x/");
  r = get("/v1/t/pager/?page=2");
  EXPECT_EQ(r.status, 301);
  // The redirect drops the slash and must carry the query along, or the page number would be lost.
  EXPECT_EQ(r.header("location"), "/v1/t/pager?page=2");
  r = request(port, "POST", "/v1/t/slash");
  // A POST is redirected with 307 where a GET gets 301, because 307 obliges the client to repeat
  // the method and the body.
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/v1/t/slash/");

  // A known path asked for with the wrong method counts as unknown: 404, neither 405 nor a
  // redirect.
  for (auto [method, target] : {std::pair{"GET", "/nonexistent"}, {"DELETE", "/v1/t/pager"}, {"GET", "/v1/t/slash/"}}) {
    r = request(port, method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, "\"来到了无人的荒漠\"");
  }
  r = get("/");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location"), "/admin/");

  b = body(get("/v1/health"));
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b["App"], "tuvaris");
  EXPECT_EQ(b["Version"], "v-test");
  EXPECT_TRUE(b["StartAt"].get<std::string>().find('T') != std::string::npos);
}

TEST_F(WebRouterTest, BearerRules) {
  const auto tok = web::NewToken({{"uid", 7}, {"level", 2}}, secret);
  ASSERT_TRUE(tok);
  const auto expired = web::NewToken({{"uid", 7}}, secret, {web::WithExpires(-10s)});
  const auto foreign = web::NewToken({{"uid", 7}}, web::NewSecret());
  const auto level3 = web::NewToken({{"uid", 8}, {"level", 3}}, secret);
  const auto no_level = web::NewToken({{"uid", 9}}, secret);
  struct Case {
    std::map<std::string, std::string> headers;
    std::string query;
    int status;
    std::string msg;
  };
  std::vector<Case> cases = {
      {{{"Authorization", "Bearer " + *tok}}, "", 200, ""},
      {{{"Authorization", "bearer " + *tok}}, "", 200, ""},
      {{}, "?token=Bearer%20" + *tok, 200, ""},
      {{}, "?token=" + *tok, 401, "身份验证失败"},
      {{{"Authorization", "Bearer"}}, "", 401, "身份验证失败"},
      {{{"Authorization", "Bearer "}}, "", 401, "身份验证失败"},
      {{{"Authorization", "Basic " + *tok}}, "", 401, "身份验证失败"},
      {{{"Authorization", "Bearer " + *foreign}}, "", 401, "身份验证失败"},
      {{{"Authorization", "Bearer " + *expired}}, "", 401, "请重新登录"},
      {{}, "", 401, "身份验证失败"},
  };
  for (const auto& c : cases) {
    auto r = get("/v1/t/me" + c.query, c.headers);
    EXPECT_EQ(r.status, c.status) << c.query << r.body;
    auto b = body(r);
    if (c.status == 200) {
      EXPECT_EQ(b["uid"], 7);
      EXPECT_TRUE(b["token"].get<std::string>().ends_with(*tok));
    } else {
      EXPECT_EQ(b["reason"], "ErrUnauthorizedToken");
      EXPECT_EQ(b["msg"], c.msg);
    }
  }
  // AuthLevel 2: levels 1 and 2 pass; 3 and a missing level do not
  auto r = request(port, "POST", "/v1/t/admin", {{"Authorization", "Bearer " + *tok}});
  EXPECT_EQ(r.status, 200);
  for (const auto& t : {*level3, *no_level}) {
    r = request(port, "POST", "/v1/t/admin", {{"Authorization", "Bearer " + t}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body(r)["msg"], "权限不足");
  }
}

TEST_F(WebRouterTest, TheHolderCheckComesAfterSignatureAndTimes) {
  const auto gone = web::NewToken({{"uid", 13}}, secret);
  const auto old_epoch = web::NewToken({{"uid", 14}}, secret, {web::WithTokenEpoch(1)});
  const auto current = web::NewToken({{"uid", 14}}, secret, {web::WithTokenEpoch(2)});
  const auto gone_foreign = web::NewToken({{"uid", 13}}, web::NewSecret());
  for (const auto& [tok, status, msg] : std::vector<std::tuple<std::string, int, std::string>>{
           {*gone, 401, "请重新登录"},
           {*old_epoch, 401, "请重新登录"},
           {*gone_foreign, 401, "身份验证失败"},
           {*current, 200, ""}}) {
    auto r = get("/v1/t/me", {{"Authorization", "Bearer " + tok}});
    EXPECT_EQ(r.status, status) << r.body;
    if (status == 200) {
      EXPECT_EQ(body(r)["uid"], 14);
      EXPECT_EQ(body(r)["epoch"], 2);
    } else {
      EXPECT_EQ(body(r)["reason"], "ErrUnauthorizedToken");
      EXPECT_EQ(body(r)["msg"], msg);
    }
  }
  // the same check for a token that arrives in band
  auto run = [](const std::string& tok, const web::LoginCheck* check) {
    std::optional<Result<nlohmann::json>> out;
    asio::io_context io;
    asio::co_spawn(io, web::CheckLoginToken(tok, secret, check),
                   [&](std::exception_ptr, Result<nlohmann::json> r) { out = std::move(r); });
    io.run();
    return out;
  };
  auto refused = run(*gone, g_login_check.get());
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().GetMessage(), "请重新登录");
  auto passed = run(*current, g_login_check.get());
  ASSERT_TRUE(passed && passed->has_value());
  EXPECT_EQ(web::JsonInt(&(**passed)["Data"]["uid"]), 14);
  auto unchecked = run(*gone, nullptr);  // without a holder check: signature and times only
  ASSERT_TRUE(unchecked && unchecked->has_value());

  // a check slot with nothing installed refuses every token
  web::LoginCheck empty;
  auto closed = run(*current, &empty);
  ASSERT_TRUE(closed && !closed->has_value());
  EXPECT_EQ(closed->error().GetHTTPCode(), 401);
}

TEST_F(WebRouterTest, ThrottledRoutesAnswer429) {
  EXPECT_EQ(request(port, "POST", "/v1/t/throttled", {}).status, 200);
  EXPECT_EQ(request(port, "POST", "/v1/t/throttled", {}).status, 200);
  auto r = request(port, "POST", "/v1/t/throttled", {});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(body(r)["reason"], "ErrRateLimit");
  EXPECT_EQ(body(r)["msg"], "请求过于频繁，请稍后再试");
  // Two requests a minute means one place comes free every 60 / 2 = 30 seconds. The exact value
  // relies on the three requests following each other at once and on no other test using this
  // route.
  EXPECT_EQ(r.header("retry-after"), "30");
}

TEST_F(WebRouterTest, BodyLimitsByRoute) {
  const auto tok = web::NewToken({{"uid", 7}}, secret);
  ASSERT_TRUE(tok);
  const std::map<std::string, std::string> bearer = {{"Authorization", "Bearer " + *tok}};
  struct Case {
    std::string path;
    size_t size;
    int status;
  };
  const size_t mib = 1 << 20;
  for (const auto& c : std::vector<Case>{{"/v1/t/size", mib, 200},
                                         {"/v1/t/size", mib + 1, 413},  // the server's default
                                         {"/v1/t/big", 2 * mib, 200},   // the route's own
                                         {"/v1/t/big", 2 * mib + 1, 413},
                                         {"/v1/t/big-auth", 2 * mib, 200}}) {
    if (c.status == 200) {
      auto r = request(port, "POST", c.path, bearer, std::string(c.size, 'x'));
      EXPECT_EQ(r.status, 200) << c.path << " " << c.size << " " << r.body;
      EXPECT_EQ(body(r)["size"], c.size);
      continue;
    }
    // refused from the declared length: the body is never wanted, so only the head goes
    asio::io_context io;
    web::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer("POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(c.size) + "\r\n\r\n"));
    EXPECT_EQ(webtest::read_reply(s).status, 413) << c.path << " " << c.size;
  }
}

TEST_F(WebRouterTest, FailingTokenIsAnsweredBeforeTheBody) {
  // Only the head of a 30 MiB upload is sent: the answer comes without the body.
  const auto expired = web::NewToken({{"uid", 7}}, secret, {web::WithExpires(-10s)});
  struct Case {
    std::string auth;
    std::string msg;
  };
  for (const auto& c : std::vector<Case>{{"", "身份验证失败"}, {"Bearer " + *expired, "请重新登录"}}) {
    asio::io_context io;
    web::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string head = "POST /v1/t/big-auth HTTP/1.1\r\nHost: x\r\nContent-Length: 31457280\r\n";
    if (!c.auth.empty()) head += "Authorization: " + c.auth + "\r\n";
    asio::write(s, asio::buffer(head + "\r\n"));
    auto r = webtest::read_reply(s);
    EXPECT_EQ(r.status, 401) << c.msg;
    EXPECT_EQ(r.header("connection"), "close");
    auto b = body(r);
    EXPECT_EQ(b["reason"], "ErrUnauthorizedToken");
    EXPECT_EQ(b["msg"], c.msg);
    EXPECT_EQ(b["trace_id"].get<std::string>().size(), 32u);  // the chain's own answer, trace id included
    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);  // and the connection is closed
  }
}

TEST_F(WebRouterTest, EtagAnswers304) {
  auto first = get("/v1/t/list");
  EXPECT_EQ(first.status, 200);
  const std::string tag = first.header("etag");
  // 32 characters and the two quotes, which belong to the tag and must be sent back with it.
  ASSERT_EQ(tag.size(), 34u);
  EXPECT_EQ(tag.front(), '"');
  auto second = get("/v1/t/list", {{"If-None-Match", tag}});
  EXPECT_EQ(second.status, 304);
  EXPECT_TRUE(second.body.empty());
  // A tag that does not match must bring the full reply again.
  EXPECT_EQ(get("/v1/t/list", {{"If-None-Match", "\"other\""}}).status, 200);
}

TEST_F(WebRouterTest, PanicRecoveryKeepsEveryLimiterSlot) {
  auto r = get("/v1/t/panic");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  r = get("/v1/t/panic?status=418");
  EXPECT_EQ(r.status, 418);
  EXPECT_GE(std::stoi(get("/v1/t/panics").body), 2);

  // all 1000 slots can still be taken at once; the 1001st request is refused
  g_entered = 0;
  g_release = false;
  asio::io_context io;
  std::vector<web::tcp::socket> socks;
  for (int i = 0; i < 1000; ++i) {
    auto& s = socks.emplace_back(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    webtest::send_request(s, "GET", "/v1/t/block", {}, "", true);
  }
  ASSERT_TRUE(tuv::test_util::eventually([] { return g_entered.load() >= 1000; }, 10s)) << g_entered.load();
  ASSERT_EQ(g_entered.load(), 1000);
  r = get("/v1/t/fail/unauth");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"msg":"服务繁忙"})");
  g_release = true;
  int done = 0;
  for (auto& s : socks) done += webtest::read_reply(s).body == "done";
  EXPECT_EQ(done, 1000);
  // slots come back when the requests end
  EXPECT_TRUE(tuv::test_util::eventually([&] { return get("/v1/t/fail/unauth").status == 401; }));
}

TEST_F(WebRouterTest, ConsoleFiles) {
  // the build's compressed copy, for a browser that takes it; nothing compressed here
  struct Case {
    std::string accept;
    std::string encoding, body;
  } cases[] = {
      {"gzip, deflate", "gzip", "gzip copy"},
      {"br", "", std::string(4000, 'x')},  // no Brotli copy of this one
      {"gzip;q=0", "", std::string(4000, 'x')},
      {"GZIP;q=0.1", "gzip", "gzip copy"},
      {"", "", std::string(4000, 'x')},
  };
  for (const auto& c : cases) {
    auto r = get("/admin/assets/app.js", c.accept.empty() ? std::map<std::string, std::string>{}
                                                           : std::map<std::string, std::string>{{"Accept-Encoding", c.accept}});
    EXPECT_EQ(r.status, 200) << c.accept;
    EXPECT_EQ(r.header("content-encoding"), c.encoding) << c.accept;
    EXPECT_EQ(r.body, c.body) << c.accept;
    EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(r.header("vary"), "Accept-Encoding");
  }
  const std::map<std::string, std::string> gz = {{"Accept-Encoding", "gzip, deflate"}};
  auto r = get("/admin/assets/logo.png", gz);
  EXPECT_FALSE(r.has("content-encoding"));
  EXPECT_FALSE(r.has("vary"));
  EXPECT_EQ(r.header("content-type"), "image/png");

  r = get("/admin/", gz);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.body, "<html>console</html>");
  r = request(port, "HEAD", "/admin/assets/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "4000");

  r = get("/admin");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "/admin/");
  for (auto target : {"/admin/missing.js", "/admin/assets/", "/admin/../secret"}) {
    r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "\"来到了无人的荒漠\"");
  }
  r = get("/admin/assets/app.js", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
  EXPECT_EQ(r.status, 304);
}

TEST_F(WebRouterTest, DebugAccessList) {
  auto r = get("/debug/vars");
  EXPECT_EQ(r.status, 400);
  // The refusal names the caller's address, which is the loopback address of the test client.
  EXPECT_EQ(r.body, R"({"msg":"127.0.0.1 无权访问"})");
}

