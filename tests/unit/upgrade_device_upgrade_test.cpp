// The choice of the carried daemon: the platforms an end-to-end run cannot present (its
// one daemon is this machine's).

#include <gtest/gtest.h>

#include "upgrade/device_upgrade.hpp"

namespace tuv::upgrade {
namespace {

TEST(DeviceUpgrade, CarriedDaemonBySystemAndArch) {
  const CarriedDaemons all{"amd64-build", "arm64-build", "windows-build"};
  const CarriedDaemons amd64_only{"amd64-build", "", ""};
  struct Case {
    std::string system, arch;
    const CarriedDaemons& daemons;
    std::string want;  // the file, or the error text
  } cases[] = {
      {"linux", "amd64", all, "amd64-build"},
      {"linux", "arm64", all, "arm64-build"},
      {"linux", "ARMv7", all, "arm64-build"},
      {"windows", "amd64", all, "windows-build"},
      {"windows", "arm64", all, "windows-build"},
      {"linux", "mipsle", all, "不支持升级的架构"},
      {"linux", "mips", all, "amd64-build"},
      {"darwin", "arm64", all, "amd64-build"},  // only Linux counts as Linux ARM
      {"", "", all, "amd64-build"},
      {"Windows", "amd64", all, "amd64-build"},  // the system text exactly
      {"linux", "arm64", amd64_only, "linux-arm64 daemon is not part of this build"},
      {"windows", "amd64", amd64_only, "windows-amd64 daemon is not part of this build"},
  };
  for (const auto& c : cases) {
    store::Device d;
    d.system = c.system;
    d.arch = c.arch;
    auto got = CarriedFor(c.daemons, d);
    EXPECT_EQ(got ? std::string(*got) : got.error().message(), c.want) << c.system << "/" << c.arch;
  }
}

}  // namespace
}  // namespace tuv::upgrade
