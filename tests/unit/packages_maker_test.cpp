// The package builder: what the e2e tests cannot reach cheaply.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "packages/maker.hpp"

namespace tuv::packages {
namespace {

TEST(Packages, MakeWithoutBuilderFails) {
  auto s = Make(nullptr, TVDConfig{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cli is nil");
}

TEST(Packages, UpdateScriptFillsEveryPlaceholder) {
  for (std::string_view arch : {"", "arm"}) {
    const std::string s = UpdateScript(arch);
    EXPECT_EQ(s.find("{{DEFAULT}}"), std::string::npos);
    EXPECT_NE(s.find("system=linux&arch=" + std::string(arch) + "\""), std::string::npos) << arch;
  }
}

}  // namespace
}  // namespace tuv::packages
