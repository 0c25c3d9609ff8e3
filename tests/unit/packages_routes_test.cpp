// Package and download names: what the e2e tests cannot reach cheaply.

#include <gtest/gtest.h>

#include <ctime>

#include "base/utils.hpp"
#include "packages/routes.hpp"

namespace tuv::packages {
namespace {

TEST(Packages, NamesKeepTheHeaderWhole) {
  struct Case {
    std::string system, arch, remark, want;
  } cases[] = {
      {"linux", "amd64", "room 12", "tuvarid_linux_amd64_id7_room_12.zip"},
      {"win", "", "a b  c", "tuvarid_win__id7_a_b__c.zip"},
      {"linux", "arm", "x\"y\r\nz;w,v/u\\", "tuvarid_linux_arm_id7_x_y__z_w_v_u_.zip"},
      {"linux", "arm", "机房", "tuvarid_linux_arm_id7_机房.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(PackageName(c.system, c.arch, 7, c.remark), c.want) << c.remark;
}

TEST(Packages, DownloadKeyIsOfTheLocalDay) {
  std::tm noon{};
  noon.tm_year = 2024 - 1900;
  noon.tm_mon = 0;
  noon.tm_mday = 2;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const std::time_t t = std::mktime(&noon);
  EXPECT_EQ(DownloadKey(7, "abc", t), EncryptMD5("7-abc-2024/01/02"));
  EXPECT_EQ(DownloadKey(7, "abc", t + 11 * 3600), EncryptMD5("7-abc-2024/01/02"));  // 23:00
  EXPECT_EQ(DownloadKey(7, "abc", t + 13 * 3600), EncryptMD5("7-abc-2024/01/03"));  // past midnight
}

}  // namespace
}  // namespace tuv::packages
