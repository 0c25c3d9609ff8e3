// The facts the daemon announces about its device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/facts.hpp"

using namespace tuv;

TEST(Client, ArchitectureTable) {
  struct Case {
    const char* machine;
    bool little;
    const char* want;
  } cases[] = {
      {"x86_64", true, "amd64"},   {"AMD64", true, "amd64"},      {"i686", true, "386"},
      {"i386", true, "386"},       {"aarch64", true, "arm64"},    {"arm64", true, "arm64"},
      {"armv8l", true, "armv7"},   {"armv7l", true, "armv7"},     {"armv6l", true, "armv6"},
      {"armv5tejl", true, "armv5"}, {"mips", true, "mipsle"},     {"mips", false, "mips"},
      {"mipsel", true, "mipsle"},  {"mips64", true, "mipsle"},    {"mips64", false, "mips64"},
      {"mips64el", true, "mipsle"}, {"ppc64le", true, "ppc64le"}, {"riscv64", true, "riscv64"},
      {"loongarch64", true, "loong64"}, {" S390X\n", false, "s390x"},
  };
  for (auto& tc : cases) EXPECT_EQ(client::NormalizeArch(tc.machine, tc.little), tc.want) << tc.machine;
  // the server sends its ARM executable to whatever begins with "arm"
  for (const char* m : {"aarch64", "armv7l", "armv6l"}) EXPECT_EQ(client::NormalizeArch(m, true).rfind("arm", 0), 0u);
}

TEST(Client, DeviceRemarkDocument) {
  client::DeviceFacts f;
  f.arch = "arm64";
  f.version = "v1";
  f.iip = "10.0.0.2";
  f.vidmora_api = "127.0.0.1:7000";
  f.login_time = std::chrono::system_clock::now();
  auto j = nlohmann::ordered_json::parse(client::DeviceRemarkJson(f));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // the server's order; empty remark and eip left out; login_time and ssh always there
  EXPECT_EQ(keys, (std::vector<std::string>{"system", "arch", "version", "iip", "login_time", "ssh", "vidmora_api"}));
  EXPECT_EQ(j["system"], "linux");
  EXPECT_TRUE(j["ssh"].is_object());
  // iip: the bridge connection's own address unless that is loopback
  EXPECT_EQ(client::IntranetIp("192.168.7.9:5555"), "192.168.7.9");
  const std::string fallback = client::IntranetIp("127.0.0.1:5555");
  EXPECT_NE(fallback.rfind("127.", 0), 0u) << fallback;
}
