#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/config.hpp"
#include "base/duration.hpp"

using namespace tuv;
using namespace std::chrono_literals;

namespace {
std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::string tmp_path(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("tuv_cfg_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}
}  // namespace

TEST(Config, ShippedFileRoundTripsByteForByte) {
  const std::string text = read_file(std::string(TUV_SOURCE_DIR) + "/configs/tvs.toml");
  Config c;
  ASSERT_TRUE(ParseTomlText(text, c));
  EXPECT_EQ(c.Port, 8024);
  EXPECT_EQ(c.Web.Port, 8025);
  EXPECT_EQ(c.Log.MaxAge, 168h);
  EXPECT_EQ(EncodeToml(c), text);
}

TEST(Config, OnlyPortDecodesWithEverythingElseZero) {
  Config c;
  ASSERT_TRUE(ParseTomlText("Port = 9000\n", c));
  EXPECT_EQ(c.Port, 9000);
  EXPECT_EQ(c.StartPort, 0);
  EXPECT_EQ(c.Web.Port, 0);
  EXPECT_EQ(c.Log.Level, "");
  EXPECT_EQ(c.Log.MaxAge, 0ns);
  EXPECT_FALSE(c.Web.PProf.AccessIps.has_value());
  EXPECT_EQ(c.Settings.AdminPassword, "quxol");  // settings keep their defaults
}

TEST(Config, BridgeCapIsItsOwnSettingWithTodaysDefault) {
  Config dflt;
  ASSERT_TRUE(ParseTomlText("Port = 9000\n", dflt));
  EXPECT_EQ(dflt.Settings.BridgeConnsPerAddress, 256);
  Config fleet;
  ASSERT_TRUE(ParseTomlText("[Settings]\nBridgeConnsPerAddress = 50000\n", fleet));
  EXPECT_EQ(fleet.Settings.BridgeConnsPerAddress, 50000);
  EXPECT_EQ(fleet.Settings.ConnsPerAddress, 256);  // the web port keeps its own
}

TEST(Config, KeysMatchWhateverTheCaseAndUnknownKeysAreIgnored) {
  for (const char* text : {"port = 1\nbogus = 3\n", "PORT = 1\n[nothing]\nx=1\n", "Port = 1\n[web]\nport = 2\n"}) {
    Config c;
    ASSERT_TRUE(ParseTomlText(text, c)) << text;
    EXPECT_EQ(c.Port, 1) << text;
  }
  Config c;
  ASSERT_TRUE(ParseTomlText("[WEB]\n  PORT = 2\n  [WEB.pprof]\n  accessips = [\"a\"]\n", c));
  EXPECT_EQ(c.Web.Port, 2);
  ASSERT_TRUE(c.Web.PProf.AccessIps.has_value());
  EXPECT_EQ(c.Web.PProf.AccessIps->at(0), "a");
}

TEST(Config, DurationsInTheFile) {
  struct Case {
    const char* value;
    Duration want;
  } cases[] = {
      {"\"72h\"", 72h},        {"\"0\"", 0ns},          {"\"30m\"", 30min},
      {"\"1.5h\"", 90min},     {"\"250ms\"", 250ms},    {"\"10us\"", 10us},
      {"\"7ns\"", 7ns},        {"\"1h2m3s\"", 3723s},   {"1000000000", 1s},
      {"\"168h0m0s\"", 168h},
  };
  for (auto& tc : cases) {
    Config c;
    auto s = ParseTomlText(std::string("[Log]\nMaxAge = ") + tc.value + "\n", c);
    ASSERT_TRUE(s) << tc.value << ": " << s.error().message();
    EXPECT_EQ(c.Log.MaxAge, tc.want) << tc.value;
  }
}

TEST(Config, DecodingErrorsLeaveTheRecordUntouched) {
  const char* bad[] = {
      "Port = \"abc\"\n",                 // text where an integer is expected
      "StartPort = 3000000000\n",         // does not fit 32 bits
      "[Log]\nMaxAge = \"3 days\"\n",     // not a duration
      "[Log]\nMaxAge = \"5\"\n",          // missing unit
      "Compress = 1\n",                   // integer where a boolean is expected
      "Port = \n",                        // malformed
      "Web = 3\n",                        // value where a table is expected
  };
  for (const char* text : bad) {
    Config c;
    c.Port = 77;
    auto s = ParseTomlText(text, c);
    EXPECT_FALSE(s) << text;
    EXPECT_EQ(c.Port, 77) << text;
  }
  Config c;
  auto s = ParseTomlText("StartPort = 3000000000\n", c);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("out of range for int32"), std::string::npos) << s.error().message();
}

TEST(Config, MissingFile) {
  Config c;
  c.Port = 5;
  auto s = ParseToml("/nonexistent/dir/tvs.toml", c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "配置文件不存在");
  EXPECT_EQ(c.Port, 5);
}

TEST(Config, SaveWritesTheLayoutWithMode0600) {
  Config c;
  c.Port = 8024;
  c.Domain = "a\"b\\c\n";
  c.Web.Port = 8025;
  c.Log.MaxAge = 72h;
  c.Log.RotationTime = 90s;
  const std::string path = tmp_path("save.toml");
  std::filesystem::remove(path);
  ASSERT_TRUE(SaveToml(path, c));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_file(path);
  EXPECT_EQ(text.rfind("Port = 8024\nDomain = \"a\\\"b\\\\c\\n\"\nStartPort = 0\nEndPort = 0\nCompress = false\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\n[Web]\n  Port = 8025\n  [Web.PProf]\n    Enabled = false\n\n[Log]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  MaxAge = \"72h0m0s\"\n  RotationTime = \"1m30s\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("AccessIps"), std::string::npos);  // never set: left out

  // written over a file of a wider mode (an older server's, or one made by hand)
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  c.Web.PProf.AccessIps = std::vector<std::string>{};
  ASSERT_TRUE(SaveToml(path, c));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(path).find("    AccessIps = []\n"), std::string::npos);
  Config back;
  ASSERT_TRUE(ParseToml(path, back));
  EXPECT_EQ(back.Domain, c.Domain);
  ASSERT_TRUE(back.Web.PProf.AccessIps.has_value());
  EXPECT_TRUE(back.Web.PProf.AccessIps->empty());
}

TEST(Config, ConfAndJsonForms) {
  Config c;
  c.Port = 8024;
  c.Domain = "example.org";
  c.Web.Port = 8025;
  EXPECT_EQ(c.ConfJson(), R"({"port":8024,"domain":"example.org","web":{"port":8025}})");
  EXPECT_EQ(c.ToJson(),
            R"({"port":8024,"domain":"example.org","start_port":0,"end_port":0,"compress":false,"crypt":false,)"
            R"("conn_type":"","web":{"port":8025,"pprof":{"enabled":false,"access_ips":null}}})");
}

TEST(TVDConfig, AddrAndForms) {
  struct Case {
    const char* addr;
    std::string host;
    int64_t port;
    std::string form_host;
    int64_t form_port;
  } cases[] = {
      {"1.2.3.4:8024", "1.2.3.4", 8024, "1.2.3.4", 8024},
      {"[::1]:8024", "", 0, "::1", 8024},
      {"example.org:abc", "example.org", 0, "example.org", 0},
      {"example.org", "", 0, "", 0},
  };
  for (auto& tc : cases) {
    TVDConfig t;
    t.ServerAddr = tc.addr;
    t.Vkey = "k1";
    auto [h, p] = t.Addr();
    EXPECT_EQ(h, tc.host) << tc.addr;
    EXPECT_EQ(p, tc.port) << tc.addr;
    auto forms = t.ConfigForms();
    ASSERT_EQ(forms.size(), 3u);
    EXPECT_EQ(forms[0].ToJson(), R"({"name":"服务端IP地址","type":"ip","key":"ip","value":")" + tc.form_host +
                                     R"(","style":"text","options":null})");
    EXPECT_EQ(forms[1].ToJson(), R"({"name":"服务端口","type":"port","key":"port","value":)" +
                                     std::to_string(tc.form_port) + R"(,"style":"number","options":null})");
    EXPECT_EQ(forms[2].ToJson(), R"({"name":"服务连接秘钥","type":"passwd","key":"vkey","value":"k1","style":"passwd","options":null})");
  }
}

TEST(TVDConfig, EncodeRoundTrip) {
  TVDConfig t;
  t.ID = 7;
  t.Remark = "设备";
  t.ServerAddr = "[::1]:8024";
  t.Vkey = "abc";
  t.ConnType = "tcp";
  t.Web = {"admin", "mirbelk", 8081, "0.0.0.0"};
  t.VidmoraAPI = "127.0.0.1:8000";
  std::ostringstream out;
  ASSERT_TRUE(t.Encode(out));
  // the package's keys first, the daemon's own after them; lists of tables left out when empty
  EXPECT_EQ(out.str(),
            "ID = 7\nRemark = \"设备\"\nServerAddr = \"[::1]:8024\"\nVkey = \"abc\"\nConnType = \"tcp\"\n"
            "DeviceHostSuffix = \"dev.tuvaris.internal\"\nWhatIsMyIPURL = \"\"\nVidmoraAPI = \"127.0.0.1:8000\"\n\n"
            "[Web]\n  Username = \"admin\"\n  Password = \"mirbelk\"\n  Port = 8081\n  Bind = \"0.0.0.0\"\n\n"
            "[Log]\n  Level = \"\"\n  Dir = \"\"\n");
  TVDConfig back;
  ASSERT_TRUE(ParseTomlText(out.str(), back));
  EXPECT_EQ(back.ToJson(), t.ToJson());
  EXPECT_EQ(EncodeToml(back), out.str());
  EXPECT_EQ(back.Web.Bind, "0.0.0.0");
  EXPECT_EQ(back.VidmoraAPI, "127.0.0.1:8000");
  // a file without the daemon's own keys keeps their defaults
  TVDConfig bare;
  ASSERT_TRUE(ParseTomlText("Vkey = \"k\"\n[Web]\nPort = 8026\n", bare));
  EXPECT_EQ(bare.Web.Bind, "127.0.0.1");
  EXPECT_EQ(bare.VidmoraAPI, "");
}

TEST(TVDConfig, ExampleFileRoundTripsByteForByte) {
  // the example shows every key, lists of tables included, in the layout the writer gives
  const std::string text = read_file(std::string(TUV_SOURCE_DIR) + "/configs/tvd.toml");
  TVDConfig t;
  ASSERT_TRUE(ParseTomlText(text, t));
  ASSERT_EQ(t.HealthCheck.size(), 1u);
  EXPECT_EQ(t.HealthCheck[0].AllTargets(), (std::vector<std::string>{"127.0.0.1:8080", "127.0.0.1:8090"}));
  EXPECT_EQ(t.HealthCheck[0].Interval, 10s);
  ASSERT_EQ(t.File.size(), 1u);
  EXPECT_EQ(t.File[0].Prefix, "/files");
  EXPECT_EQ(EncodeToml(t), text);
}

TEST(TVDConfig, ListsOfTables) {
  TVDConfig t;
  ASSERT_TRUE(ParseTomlText("Vkey = \"k\"\n[[healthcheck]]\nTarget = \"a:1\"\n[[healthcheck]]\n"
                            "Targets = [\"b:2\"]\nInterval = \"2s\"\nMaxFail = 1\n"
                            "[[File]]\nPrefix = \"/\"\nFolder = \"x\"\n",
                            t));
  ASSERT_EQ(t.HealthCheck.size(), 2u);
  // an entry starts from the record's defaults
  EXPECT_EQ(t.HealthCheck[0].Interval, 10s);
  EXPECT_EQ(t.HealthCheck[0].MaxFail, 3);
  EXPECT_EQ(t.HealthCheck[1].Interval, 2s);
  EXPECT_EQ(t.HealthCheck[1].AllTargets(), std::vector<std::string>{"b:2"});
  const std::string text = EncodeToml(t);
  EXPECT_NE(text.find("\n\n[[HealthCheck]]\n  Target = \"a:1\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\n[[File]]\n  Prefix = \"/\"\n  Folder = \"x\"\n"), std::string::npos) << text;
  TVDConfig back;
  ASSERT_TRUE(ParseTomlText(text, back));
  EXPECT_EQ(EncodeToml(back), text);

  // a decoding error names the key with its table and entry
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"[[HealthCheck]]\nTarget = \"a:1\"\n[[HealthCheck]]\nInterval = \"soon\"\n", "\"HealthCheck[1].Interval\""},
      {"[[HealthCheck]]\nMaxFail = \"3\"\n", "\"HealthCheck[0].MaxFail\""},
      {"HealthCheck = 3\n", "\"HealthCheck\""},
      {"HealthCheck = [1]\n", "\"HealthCheck[0]\""},
      {"[Web]\nPort = \"x\"\n", "\"Web.Port\""},
  };
  for (auto& tc : cases) {
    TVDConfig c;
    auto st = ParseTomlText(tc.text, c);
    ASSERT_FALSE(st) << tc.text;
    EXPECT_NE(st.error().message().find(tc.key), std::string::npos) << st.error().message();
  }
}

TEST(VardeConfig, Defaults) {
  const VardeConfig v;
  EXPECT_EQ(v.BridgePort, 8024);
  EXPECT_EQ(v.BridgeType, "tcp");
  EXPECT_TRUE(v.HTTPAddOriginHeader);
  EXPECT_EQ(v.FlowStoreInterval, 1u);
}
