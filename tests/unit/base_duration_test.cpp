#include <gtest/gtest.h>

#include "base/duration.hpp"

using namespace tuv;
using namespace std::chrono_literals;

TEST(Duration, FormatAndParse) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {1500ns, "1.5\xC2\xB5s"}, {2ms, "2ms"},
      {1500ms, "1.5s"},     {90s, "1m30s"},         {168h, "168h0m0s"},       {-90min, "-1h30m0s"},
      {3723s + 5ms, "1h2m3.005s"},
  };
  for (auto& tc : cases) {
    EXPECT_EQ(FormatDuration(tc.d), tc.text);
    auto back = ParseDuration(tc.text);
    ASSERT_TRUE(back) << tc.text;
    EXPECT_EQ(*back, tc.d) << tc.text;
  }
  for (const char* bad : {"", "h", "1", "1x", "--1s", ".s", "9999999999999999999h"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
  EXPECT_EQ(*ParseDuration("1\xCE\xBCs"), 1us);
  EXPECT_EQ(*ParseDuration("+.5s"), 500ms);
}
