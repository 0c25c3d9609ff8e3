// The daemon's configuration file and its URLs.
#include <gtest/gtest.h>

#include <string>

#include "client/config.hpp"

using namespace tuv;

TEST(Client, ConfigurationErrorsNameTheKey) {
  const std::string base = "ServerAddr = \"127.0.0.1:8024\"\nVkey = \"k\"\n";
  ASSERT_TRUE(client::LoadConfigText(base));
  ASSERT_TRUE(client::LoadConfigText(base + "ConnType = \"KCP\"\n"));  // any case
  struct Case {
    std::string text;
    const char* starts;  // the message begins with the key
  } cases[] = {
      {"Vkey = \"k\"\n", "ServerAddr: missing"},
      {"ServerAddr = \"example.org\"\nVkey = \"k\"\n", "ServerAddr: "},
      {"ServerAddr = \"example.org:0\"\nVkey = \"k\"\n", "ServerAddr: "},
      {"ServerAddr = \":8024\"\nVkey = \"k\"\n", "ServerAddr: "},
      {"ServerAddr = \"a b:8024\"\nVkey = \"k\"\n", "ServerAddr: "},
      {"ServerAddr = \"127.0.0.1:8024\"\n", "Vkey: missing"},
      {base + "[Web]\nPort = 70000\n", "Web.Port: "},
      {base + "DeviceHostSuffix = \"\"\n", "DeviceHostSuffix: "},
      {base + "DeviceHostSuffix = \"a b\"\n", "DeviceHostSuffix: "},
      {base + "WhatIsMyIPURL = \"https://ip.example\"\n", "WhatIsMyIPURL: only http://"},
      {base + "WhatIsMyIPURL = \"http://\"\n", "WhatIsMyIPURL: "},
      {base + "[Log]\nLevel = \"loud\"\n", "Log.Level: "},
      {base + "[[HealthCheck]]\nInterval = \"1s\"\n", "HealthCheck[0].Targets: no target"},
      {base + "[[HealthCheck]]\nTarget = \"a:1\"\n[[HealthCheck]]\nTargets = [\"nohost\"]\n", "HealthCheck[1].Targets: "},
      {base + "[[HealthCheck]]\nTarget = \"a:1\"\nInterval = \"0s\"\n", "HealthCheck[0].Interval: "},
      {base + "[[HealthCheck]]\nTarget = \"a:1\"\nTimeout = \"-1s\"\n", "HealthCheck[0].Timeout: "},
      {base + "[[HealthCheck]]\nTarget = \"a:1\"\nMaxFail = 0\n", "HealthCheck[0].MaxFail: "},
      {base + "[[HealthCheck]]\nTarget = \"a:1\"\nHttpUrl = \"health\"\n", "HealthCheck[0].HttpUrl: "},
      {base + "[[HealthCheck]]\nTarget = \"a:1\"\nHttpUrl = \"/a b\"\n", "HealthCheck[0].HttpUrl: "},
      {base + "[[File]]\nPrefix = \"files\"\nFolder = \"x\"\n", "File[0].Prefix: "},
      {base + "[[File]]\nPrefix = \"/a/../b\"\nFolder = \"x\"\n", "File[0].Prefix: "},
      {base + "[[File]]\nPrefix = \"/a\"\n", "File[0].Folder: missing"},
      {base + "[[File]]\nPrefix = \"/a\"\nFolder = \"x\"\n[[File]]\nPrefix = \"/a/\"\nFolder = \"y\"\n", "File[1].Prefix: "},
  };
  for (auto& tc : cases) {
    auto r = client::LoadConfigText(tc.text);
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().message().rfind(tc.starts, 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
  }
  // decoding errors name the key too; a missing file names the file
  auto r = client::LoadConfigText(base + "[[HealthCheck]]\nTarget = 5\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("\"HealthCheck[0].Target\""), std::string::npos) << r.error().message();
  r = client::LoadConfig("/nonexistent/configs/tvd.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/nonexistent/configs/tvd.toml: 配置文件不存在");
}

TEST(Client, HttpUrls) {
  struct Case {
    const char* url;
    const char* address;
    const char* host;
    const char* target;
  } cases[] = {
      {"http://ip.example", "ip.example:80", "ip.example", "/"},
      {"http://ip.example:8080/raw?x=1#frag", "ip.example:8080", "ip.example:8080", "/raw?x=1"},
      {"http://[::1]:81/", "[::1]:81", "[::1]:81", "/"},
      {"http://[::1]", "[::1]:80", "[::1]", "/"},
      {"http://ip.example?q", "ip.example:80", "ip.example", "/?q"},
  };
  for (auto& tc : cases) {
    auto u = client::ParseHttpUrl(tc.url);
    ASSERT_TRUE(u) << tc.url << ": " << u.error().message();
    EXPECT_EQ(u->address, tc.address) << tc.url;
    EXPECT_EQ(u->host, tc.host) << tc.url;
    EXPECT_EQ(u->target, tc.target) << tc.url;
  }
  for (const char* bad : {"ftp://x", "http://u@x/", "http://x:99999/", "http://x/a b", "http://a\r\nX: y/", "http:///p"})
    EXPECT_FALSE(client::ParseHttpUrl(bad)) << bad;
}
