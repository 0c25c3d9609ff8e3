// The command line's -F query.
#include <gtest/gtest.h>

#include <string>

#include "base/config.hpp"
#include "server/command_line.hpp"

TEST(SetQuery, OnlyThreeKeysByFirstValue) {
  struct Case {
    const char* query;
    bool ok;
    int64_t port, web_port;
    std::string domain;
  } cases[] = {
      {"port=abc", true, 0, 8025, "d"},
      {"domain=", true, 8024, 8025, "d"},
      {"domain=x.org&port=9&port=10&web_port=11&other=1", true, 9, 11, "x.org"},
      {"domain=a+b%21", true, 8024, 8025, "a b!"},
      {"port=%zz", false, 8024, 8025, "d"},
      {"port=1;domain=x", false, 8024, 8025, "d"},
  };
  for (auto& tc : cases) {
    tuv::Config c;
    c.Port = 8024;
    c.Web.Port = 8025;
    c.Domain = "d";
    auto s = tuv::server::ApplySetQuery(tc.query, c);
    EXPECT_EQ(s.has_value(), tc.ok) << tc.query;
    EXPECT_EQ(c.Port, tc.port) << tc.query;
    EXPECT_EQ(c.Web.Port, tc.web_port) << tc.query;
    EXPECT_EQ(c.Domain, tc.domain) << tc.query;
  }
  tuv::Config c;
  auto s = tuv::server::ApplySetQuery("a=%4", c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid URL escape \"%4\"");
}
