// GET /metrics through a real router and server: who may scrape, and the API's requests
// counted by route pattern.

#include <gtest/gtest.h>

#include <memory>

#include "base/metrics.hpp"
#include "runtime_test_util.hpp"
#include "web/metrics_page.hpp"
#include "web/server.hpp"
#include "web/setup.hpp"

#include "web_http.hpp"

using namespace tuv;
using webtest::request;

TEST(MetricsAccess, TokenOrLoopback) {
  struct Case {
    const char* token;
    const char* authorization;
    const char* ip;
    bool allowed;
  };
  const Case cases[] = {
      // no token configured: the caller's address decides, a header changes nothing
      {"", "", "127.0.0.1", true},
      {"", "", "127.0.0.2", true},
      {"", "", "::1", true},
      {"", "", "10.1.2.3", false},
      {"", "Bearer anything", "10.1.2.3", false},
      {"", "", "not an address", false},
      // a token configured: every caller shows it, loopback ones too
      {"s3cret", "Bearer s3cret", "10.1.2.3", true},
      {"s3cret", "Bearer s3cret", "127.0.0.1", true},
      {"s3cret", "", "127.0.0.1", false},
      {"s3cret", "Bearer s3cre", "10.1.2.3", false},
      {"s3cret", "Bearer s3cretx", "10.1.2.3", false},
      {"s3cret", "Basic s3cret", "10.1.2.3", false},
      {"s3cret", "bearer s3cret", "10.1.2.3", false},
      {"s3cret", "s3cret", "10.1.2.3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web::ScrapeAllowed(c.token, c.authorization, c.ip), c.allowed)
        << "token '" << c.token << "' header '" << c.authorization << "' from " << c.ip;
}

namespace {

asio::awaitable<void> thing(web::Context& c) {
  c.Data(200, "text/plain", c.Param("id"));
  co_return;
}

// A router as the server builds it, with one parameterised test route, on a free port.
struct Served {
  metrics::Registry reg;
  std::unique_ptr<web::Router> router;
  std::unique_ptr<web::Server> server;
  uint16_t port = 0;

  explicit Served(std::string token) {
    tuv::test_util::TestRuntime();
    web::RouterInputs in;
    in.metrics = &reg;
    in.metrics_token = std::move(token);
    router = web::SetupRouter(
        in, [](web::RouteSetup& s) { s.v1.GET("/things/:id", [](web::Context& c) { return thing(c); }); });
    server = std::make_unique<web::Server>(tuv::test_util::TestIo(), router->AsHandler(),
                                           std::vector<web::Option>{web::Port("127.0.0.1:0")});
    server->Start();
    port = server->BoundPort();
  }
  ~Served() { (void)server->Shutdown(); }
};

}  // namespace

TEST(MetricsPage, CountsRequestsByRoutePattern) {
  Served s("");
  for (const char* path : {"/v1/things/1", "/v1/things/2", "/v1/things/%E8%AE%BE"}) {
    EXPECT_EQ(request(s.port, "GET", path).status, 200) << path;
  }
  EXPECT_EQ(request(s.port, "GET", "/no/such/path").status, 404);
  for (const char* made_up : {"FROB1", "FROB2"}) EXPECT_EQ(request(s.port, made_up, "/x").status, 404);
  auto r = request(s.port, "GET", "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), metrics::kContentType);
  const std::string& text = r.body;
  EXPECT_NE(text.find("tuvaris_api_requests_total{route=\"/v1/things/:id\",method=\"GET\",status=\"200\"} 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tuvaris_api_requests_total{route=\"unmatched\",method=\"GET\",status=\"404\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("tuvaris_api_request_duration_seconds_count{route=\"/v1/things/:id\"} 3\n"), std::string::npos);
  EXPECT_EQ(text.find("/v1/things/1"), std::string::npos) << "a raw path never becomes a label";
  EXPECT_EQ(text.find("/no/such/path"), std::string::npos);
  EXPECT_NE(text.find("tuvaris_api_requests_total{route=\"unmatched\",method=\"other\",status=\"404\"} 2\n"),
            std::string::npos)
      << "a made-up method adds no series";
  EXPECT_EQ(text.find("FROB"), std::string::npos);
}

TEST(MetricsPage, TokenIsAskedOfEveryCaller) {
  Served s("s3cret");
  auto missing = request(s.port, "GET", "/metrics");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.header("www-authenticate"), "Bearer realm=\"metrics\"");
  EXPECT_EQ(missing.body.find("tuvaris_"), std::string::npos);
  EXPECT_EQ(request(s.port, "GET", "/metrics", {{"Authorization", "Bearer wrong"}}).status, 401);
  auto ok = request(s.port, "GET", "/metrics", {{"Authorization", "Bearer s3cret"}});
  EXPECT_EQ(ok.status, 200);
  // the refused scrapes are requests like any other
  EXPECT_NE(ok.body.find("tuvaris_api_requests_total{route=\"/metrics\",method=\"GET\",status=\"401\"} 2\n"),
            std::string::npos)
      << ok.body;
}
