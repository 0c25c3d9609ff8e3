#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manage/host_name.hpp"

using namespace tuv;
using namespace tuv::manage;

namespace {

constexpr std::string_view kSuffix = "dev.tuvaris.internal";

struct Case {
  std::string name;
  std::string want;  // the stored name, or the text of the refusal
};

TEST(HostName, CheckedAgainstTheRulesAndTheDeviceSuffix) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::vector<Case> cases = {
      // accepted, in lower case
      {"www.example.com", "www.example.com"},
      {"WWW.Example.COM", "www.example.com"},
      {"*.example.com", "*.example.com"},
      {"intranet", "intranet"},
      {"1-2.x9", "1-2.x9"},
      {label63 + ".com", label63 + ".com"},
      {name253, name253},
      {"tuvaris.internal", "tuvaris.internal"},           // a parent, matched exactly
      {"dev.tuvaris.internal.example", "dev.tuvaris.internal.example"},
      {"*.internal.example", "*.internal.example"},
      // malformed
      {"", std::string(kHostNameEmpty)},
      {name253 + "b", std::string(kHostNameTooLong)},
      {label63 + "a.com", std::string(kHostNameBad)},
      {"example.com.", std::string(kHostNameBad)},
      {".example.com", std::string(kHostNameBad)},
      {"a..b", std::string(kHostNameBad)},
      {"-a.com", std::string(kHostNameBad)},
      {"a-.com", std::string(kHostNameBad)},
      {"a_b.com", std::string(kHostNameBad)},
      {"a b.com", std::string(kHostNameBad)},
      {"a.com:80", std::string(kHostNameBad)},
      {"a.com/x", std::string(kHostNameBad)},
      {"*", std::string(kHostNameBad)},
      {"*.", std::string(kHostNameBad)},
      {"**.a.com", std::string(kHostNameBad)},
      {"a.*.com", std::string(kHostNameBad)},
      {"*a.com", std::string(kHostNameBad)},
      {"例子.com", std::string(kHostNameBad)},
      {std::string("a\0b.com", 7), std::string(kHostNameBad)},
      // the devices' names, in every spelling, and the wildcards that reach them
      {"dev.tuvaris.internal", std::string(kHostNameReserved)},
      {"k1x9c2m0q8w7e6r5.dev.tuvaris.internal", std::string(kHostNameReserved)},
      {"K1X9.DEV.Tuvaris.Internal", std::string(kHostNameReserved)},
      {"a.b.dev.tuvaris.internal", std::string(kHostNameReserved)},
      {"*.dev.tuvaris.internal", std::string(kHostNameReserved)},
      {"*.x.dev.tuvaris.internal", std::string(kHostNameReserved)},
      {"*.tuvaris.internal", std::string(kHostNameReserved)},
      {"*.internal", std::string(kHostNameReserved)},
      {"*.dev.tuvaris", std::string(kHostNameReserved)},  // the proxy matches it anywhere in a name
      {"*.dev", std::string(kHostNameReserved)},
      {"*.tuvaris", std::string(kHostNameReserved)},
      {"*.dev.tuv", std::string(kHostNameReserved)},
      {"k1.dev.tuvaris.internal.", std::string(kHostNameBad)},
  };
  for (const auto& c : cases) {
    auto got = CheckHostName(c.name, kSuffix);
    const std::string text = got ? *got : got.error().GetMessage();
    EXPECT_EQ(text, c.want) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().GetReason(), domain::ErrBadRequest.GetReason()) << c.name;
    }
  }
}

TEST(HostName, WithoutASuffixNothingIsReserved) {
  EXPECT_EQ(CheckHostName("*.dev.tuvaris.internal", "").value(), "*.dev.tuvaris.internal");
  // a suffix configured in capitals reserves the same names
  EXPECT_TRUE(CoversDeviceHosts("*.test", "DEV.Test"));
  EXPECT_TRUE(CoversDeviceHosts("a.dev.test", "DEV.Test"));
}

}  // namespace
