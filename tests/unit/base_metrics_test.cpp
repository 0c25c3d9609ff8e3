// The metrics registry and its text exposition: escaping, value formatting, histogram
// buckets, the families' checks, and counts from many threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/metrics.hpp"

using namespace tuv;
using namespace tuv::metrics;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(MetricsText, EscapingAndValues) {
  struct Case {
    std::string in, label, help;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"say \"hi\"", R"(say \"hi\")", "say \"hi\""},  // HELP keeps its quotes
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"设备 1", "设备 1", "设备 1"},  // UTF-8 passes as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
  const std::vector<std::pair<double, std::string>> values = {
      {0, "0"},          {1, "1"},         {-3, "-3"},       {0.0005, "0.0005"},    {12.5, "12.5"},
      {1e21, "1e+21"},   {1e-9, "1e-09"},  {kInf, "+Inf"}, {-kInf, "-Inf"},
      {9007199254740993.0, "9007199254740992"},  // what the double holds
  };
  for (const auto& [v, text] : values) EXPECT_EQ(FormatValue(v), text) << v;
  EXPECT_EQ(FormatValue(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(MetricsText, RenderedFamilies) {
  Registry reg;
  auto& req = reg.AddCounter("t_requests_total", "Requests \\ by \"route\"\nand status.", {"route", "status"});
  req.With({"/v1/devices/:id", "200"}).Inc(2);
  req.With({"/a\"b\\c\nd", "404"}).Inc();
  reg.AddGauge("t_open", "Open now.").With({}).Set(-4);
  auto& h = reg.AddHistogram("t_seconds", "Latency.", {"route"}, {0.1, 1});
  h.With({"/x"}).Observe(0.1);  // on a bound: that bucket
  h.With({"/x"}).Observe(0.5);
  h.With({"/x"}).Observe(7);    // past the last bound: +Inf only
  EXPECT_EQ(reg.Render(),
            "# HELP t_requests_total Requests \\\\ by \"route\"\\nand status.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/a\\\"b\\\\c\\nd\",status=\"404\"} 1\n"
            "t_requests_total{route=\"/v1/devices/:id\",status=\"200\"} 2\n"
            "# HELP t_open Open now.\n"
            "# TYPE t_open gauge\n"
            "t_open -4\n"
            "# HELP t_seconds Latency.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{route=\"/x\",le=\"0.1\"} 1\n"
            "t_seconds_bucket{route=\"/x\",le=\"1\"} 2\n"
            "t_seconds_bucket{route=\"/x\",le=\"+Inf\"} 3\n"
            "t_seconds_sum{route=\"/x\"} 7.6\n"
            "t_seconds_count{route=\"/x\"} 3\n");
}

TEST(MetricsHistogram, BucketsAreCumulativeAndCountIsTheLast) {
  Histogram h({1, 2, 5});
  for (double v : {0.5, 1.0, 1.5, 2.0, 2.5, 5.0, 6.0, -1.0}) h.Observe(v);
  const auto s = h.Read();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{3, 5, 7, 8}));  // le=1, le=2, le=5, +Inf
  EXPECT_EQ(s.count, 8u);
  EXPECT_DOUBLE_EQ(s.sum, 17.5);
  for (auto bad : std::vector<std::vector<double>>{{2, 1}, {1, 1}, {1, kInf}})
    EXPECT_THROW(Histogram{bad}, std::logic_error);
}

TEST(MetricsRegistry, NamesAndLabelsAreChecked) {
  Registry reg;
  reg.AddCounter("ok_total", "");
  EXPECT_THROW(reg.AddCounter("ok_total", ""), std::logic_error);        // twice
  EXPECT_THROW(reg.AddCounter("requests", ""), std::logic_error);        // a counter without _total
  EXPECT_THROW(reg.AddGauge("1st", ""), std::logic_error);
  EXPECT_THROW(reg.AddGauge("a-b", ""), std::logic_error);
  EXPECT_THROW(reg.AddGauge("g", "", {"bad-label"}), std::logic_error);
  EXPECT_THROW(reg.AddGauge("g2", "", {"__reserved"}), std::logic_error);
  EXPECT_THROW(reg.AddHistogram("h", "", {"le"}, {1}), std::logic_error);
  auto& g = reg.AddGauge("ns:g", "", {"a", "b"});
  EXPECT_THROW(g.With({"only one"}), std::logic_error);
  EXPECT_EQ(&g.With({"x", "y"}), &g.With({"x", "y"})) << "one child per label set, at one address";
}

TEST(MetricsRegistry, CountersFromManyThreadsAreExactAndOnlyGrow) {
  Registry reg;
  Counter& c = reg.AddCounter("c_total", "").With({});
  constexpr int kThreads = 4, kEach = 100000;
  std::vector<std::thread> threads;
  std::vector<uint64_t> seen;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&c] {
      for (int i = 0; i < kEach; ++i) c.Inc();
    });
  for (int i = 0; i < 50; ++i) seen.push_back(c.Value());  // read while they count
  for (auto& t : threads) t.join();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(c.Value(), uint64_t(kThreads) * kEach);
  EXPECT_NE(reg.Render().find("\nc_total 400000\n"), std::string::npos);
}

TEST(MetricsRegistry, ComputedSeriesFollowTheirRecords) {
  // a record's series exists while the record does: nothing to forget when it goes
  std::map<int, double> records = {{1, 10}, {2, 20}};
  Registry reg;
  reg.AddComputed("rec_bytes_total", "", Type::Counter, {"id"}, [&records](Samples& out) {
    for (const auto& [id, v] : records) {
      out.push_back({{std::to_string(id)}, v});
      out.push_back({{std::to_string(id)}, 99});  // a second sample of one series is dropped
    }
    out.push_back({{"x", "y"}, 1});  // as is one with the wrong labels
  });
  EXPECT_EQ(reg.Render(),
            "# HELP rec_bytes_total \n# TYPE rec_bytes_total counter\n"
            "rec_bytes_total{id=\"1\"} 10\nrec_bytes_total{id=\"2\"} 20\n");
  records.erase(1);
  EXPECT_EQ(reg.Render().find("id=\"1\""), std::string::npos);
  EXPECT_THROW(reg.AddComputed("h2", "", Type::Histogram, {}, [](Samples&) {}), std::logic_error);
}
