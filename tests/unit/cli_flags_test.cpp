#include <gtest/gtest.h>

#include <sstream>

#include "cli/flags.hpp"

using tuv::cli::FlagSet;

namespace {
struct Opts {
  bool v = false;
  std::string F;
  int64_t n = 0;
  FlagSet set{"prog"};
  Opts() {
    set.Bool("v", &v, "显示当前版本");
    set.String("F", &F, "设置配置");
    set.Int("clean-logs", &n, "清理设备几个月前的日志");
  }
};
}  // namespace

TEST(Flags, ParsesTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    bool v;
    std::string F;
    int64_t n;
    std::vector<std::string> rest;
    std::string err_first_line;
  } cases[] = {
      {{"-v"}, FlagSet::Outcome::Ok, true, "", 0, {}, ""},
      {{"--v=false", "-F", "a=b"}, FlagSet::Outcome::Ok, false, "a=b", 0, {}, ""},
      {{"-F=x", "-clean-logs", "3", "install", "-v"}, FlagSet::Outcome::Ok, false, "x", 3, {"install", "-v"}, ""},
      {{"-clean-logs=0x10", "--", "-v"}, FlagSet::Outcome::Ok, false, "", 16, {"-v"}, ""},
      {{"start"}, FlagSet::Outcome::Ok, false, "", 0, {"start"}, ""},
      {{"-", "-v"}, FlagSet::Outcome::Ok, false, "", 0, {"-", "-v"}, ""},
      {{"-x"}, FlagSet::Outcome::Error, false, "", 0, {}, "flag provided but not defined: -x"},
      {{"-F"}, FlagSet::Outcome::Error, false, "", 0, {}, "flag needs an argument: -F"},
      {{"-clean-logs", "abc"}, FlagSet::Outcome::Error, false, "", 0, {},
       "invalid value \"abc\" for flag -clean-logs: parse error"},
      {{"-v=maybe"}, FlagSet::Outcome::Error, false, "", 0, {}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, FlagSet::Outcome::Error, false, "", 0, {}, "bad flag syntax: ---v"},
      {{"-h"}, FlagSet::Outcome::Help, false, "", 0, {}, "Usage of prog:"},
      {{"-help"}, FlagSet::Outcome::Help, false, "", 0, {}, "Usage of prog:"},
  };
  for (auto& tc : cases) {
    Opts o;
    std::ostringstream err;
    auto got = o.set.Parse(tc.args, err);
    std::string label = tc.args.empty() ? "" : tc.args[0];
    EXPECT_EQ(got, tc.outcome) << label;
    if (got == FlagSet::Outcome::Ok) {
      EXPECT_EQ(o.v, tc.v) << label;
      EXPECT_EQ(o.F, tc.F) << label;
      EXPECT_EQ(o.n, tc.n) << label;
      EXPECT_EQ(o.set.Args(), tc.rest) << label;
    } else {
      EXPECT_EQ(err.str().substr(0, err.str().find('\n')), tc.err_first_line) << label;
    }
  }
}

TEST(Flags, UsageListsOptionsByName) {
  Opts o;
  std::ostringstream out;
  o.set.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -F string\n    \t设置配置\n"
            "  -clean-logs int\n    \t清理设备几个月前的日志\n"
            "  -v\t显示当前版本\n");
}

