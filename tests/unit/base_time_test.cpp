// The time value's forms: database text, JSON and RFC 3339.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.hpp"

using namespace tuv;
using namespace std::chrono_literals;

TEST(TimeForms, JsonDatabaseAndRfc3339) {
  Time t(Time::Instant(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + 5h + 4min + 3s + 250ms), 8 * 3600);
  EXPECT_EQ(t.Format(), "2026-12-16 13:04:03");
  EXPECT_EQ(nlohmann::ordered_json(t).dump(), "\"2026-12-16 13:04:03\"");
  EXPECT_EQ(t.RFC3339(), "2026-12-16T13:04:03.25+08:00");
  EXPECT_EQ(t.DbText(), "2026-12-16 13:04:03.250000+08:00");
  auto back = Time::ParseDb(t.DbText());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->offset(), 8 * 3600);
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");

  // database texts of other shapes
  struct Case {
    std::string text;
    std::string want;  // Format() in the text's own zone, or the error
  };
  for (const Case& c : std::vector<Case>{
           {"2024-01-02 03:04:05", "2024-01-02 03:04:05"},
           {"2024/01/02", "2024-01-02 00:00:00"},
           {"2024-01-02 03:04:05.123-02:30", "2024-01-02 03:04:05"},
           {"2024", "pkg: can not convert 2024 to timestamptz layout[]"},
           {"2024-01-0x 03:04:05", "pkg: can not convert 2024-01-0x 03:04:05 to timestamptz layout[2006-01-02 15:04:05]"},
       }) {
    auto r = Time::ParseDb(c.text);
    EXPECT_EQ(r ? r->Format() : r.error().message(), c.want) << c.text;
  }
}

TEST(TimeForms, FromJson) {
  auto secs = Time::ParseJson("1700000000");
  auto millis = Time::ParseJson("1700000000000");
  ASSERT_TRUE(secs && millis);
  EXPECT_EQ(*secs, *millis);
  EXPECT_EQ(secs->instant().time_since_epoch(), std::chrono::seconds(1700000000));
  EXPECT_TRUE(Time::ParseJson("\"\"")->IsZero());
  EXPECT_TRUE(Time::ParseJson("0")->IsZero());
  EXPECT_FALSE(Time::ParseJson("\"1700000000\""));
  EXPECT_FALSE(Time::ParseJson("12345"));
  auto local = Time::ParseJson("\"2024-03-04 05:06:07\"");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Format(), "2024-03-04 05:06:07");
  auto rfc = Time::ParseJson("\"2024-03-04T05:06:07Z\"");
  ASSERT_TRUE(rfc);
  EXPECT_EQ(rfc->offset(), 0);
}
