// The rows' records: relative time texts, projections, predicates and merges.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "store/records.hpp"
#include "store_util.hpp"

using namespace tuv;
using namespace tuv::store;
using namespace tuv::store::store_util;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RelativeForms, DateFormat) {
  const Time now = Time(Time::Instant(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10) + 15h), 0);
  auto at = [](int y, unsigned m, unsigned d, int h, int mi) {
    return Time(Time::Instant(std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(h) +
                              std::chrono::minutes(mi)),
                0);
  };
  struct Case {
    Time t;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {Time(), ""},
           {at(2026, 3, 10, 9, 7), "今天 09:07"},
           {at(2026, 3, 9, 23, 59), "昨天 23:59"},
           {at(2026, 3, 8, 0, 0), "前天 00:00"},
           {at(2026, 3, 7, 9, 7), "03-07 09:07"},
           {at(2023, 4, 5, 9, 7), "2023-04-05 09:07"},
       }) {
    EXPECT_EQ(DateFormat(c.t, now), c.want) << c.want;
  }
  // by day of the year within the year: 31 December seen on 1 January is the full form
  const Time jan1 = at(2027, 1, 1, 8, 0);
  EXPECT_EQ(DateFormat(at(2026, 12, 31, 22, 0), jan1), "2026-12-31 22:00");
}

TEST(RelativeForms, DurationFormat) {
  struct Case {
    std::chrono::microseconds d;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {61s, "2m"},
           {60min, "1h0m"},
           {0s, "0s"},
           {1us, "1m"},
           {5min, "5m"},
           {65min, "1h5m"},
           {26h - 30s, "26h0m"},
           {-30s, "-30s"},
       }) {
    EXPECT_EQ(DurationFormat(c.d), c.want) << c.d.count();
  }
  EXPECT_EQ(DurationString(1500ms), "1.5s");
  EXPECT_EQ(DurationString(3723s), "1h2m3s");
  EXPECT_EQ(DurationString(250us), "250\xC2\xB5s");
}

// ---------------------------------------------------------------- records

TEST(Records, DeviceRemarkKeyOrderAndOmission) {
  DeviceRemark r;
  r.remark = "gate";
  r.iip = "10.0.0.2";
  r.vidmora_api = "http://127.0.0.1:81";
  EXPECT_EQ(r.String(),
            R"({"remark":"gate","iip":"10.0.0.2","login_time":"0001-01-01T00:00:00Z","ssh":{},"vidmora_api":"http://127.0.0.1:81"})");
  r.ssh = {"root", "pw", "22"};
  EXPECT_TRUE(r.ssh.NotEmpty());
  auto back = DeviceRemark::Parse(r.String());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->String(), r.String());
  EXPECT_FALSE((SSHInfo{"root", "", "22"}.NotEmpty()));

  for (const char* bad : {"my camera", "7", "[]", R"({"remark":5})", R"({"login_time":"yesterday"})"}) {
    EXPECT_FALSE(DeviceRemark::Parse(bad)) << bad;
  }
}

TEST(Records, DevicePredicates) {
  Device d;
  d.system = "linux";
  d.arch = "ARMv7";
  EXPECT_TRUE(d.IsLinux() && d.IsLinuxArm() && !d.IsWindows());
  d.arch = "x86_64";
  EXPECT_FALSE(d.IsLinuxArm());
  d.system = "Linux";
  EXPECT_FALSE(d.IsLinux());
  d.system = "windows";
  EXPECT_TRUE(d.IsWindows());
}

TEST(Records, DeviceMapProjection) {
  const Time now = Time::Now();
  Device d;
  d.id = 4;
  d.verify_key = "vk";
  d.inlet_flow = 11;
  d.export_flow = 22;
  d.is_connect = true;
  d.created_at = now.Add(-10min);
  d.login_time = now.Add(-61s);
  auto j = d.Map(now);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "system", "version", "iip", "eip", "remark", "arch", "is_connect",
                                            "status", "created_date", "runtime", "vkey", "login_time", "tnlet_flow",
                                            "export_flow", "offline_time", "vidmora_api"}));
  EXPECT_EQ(j["runtime"], "2m");
  EXPECT_EQ(j["tnlet_flow"], 11);
  EXPECT_EQ(j["vkey"], "vk");
  EXPECT_EQ(j["offline_time"], "");  // zero time
  EXPECT_TRUE(j["login_time"].get<std::string>().starts_with(now.Add(-61s).YearDay() == now.YearDay() ? "今天 "
                                                                                                       : "昨天 "));

  d.login_time = Time::LocalCivil(2020, 12, 31, 23, 0, 0);
  j = d.Map(now);
  EXPECT_EQ(j["login_time"], "");
  EXPECT_EQ(j["runtime"], "");
  d.is_connect = false;
  EXPECT_EQ(d.Map(now)["runtime"], "未运行");

  // the whole record: no password, RFC 3339 for the plain stamps
  d.sshpasswd = "secret";
  nlohmann::ordered_json whole = d;
  EXPECT_FALSE(whole.contains("sshpasswd"));
  EXPECT_EQ(whole["VidmoraAPI"], "");
  EXPECT_EQ(whole["offline_time"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(whole.size(), 21u);
}

TEST(Records, OtherProjections) {
  DeviceLog l;
  l.id = 1;
  l.device_id = 9;
  l.is_connect = false;
  l.created_at = Time::Now();
  auto lj = l.Map();
  EXPECT_EQ(lj["id"], 9);
  EXPECT_EQ(lj["content"], "设备离线");
  l.is_connect = true;
  EXPECT_EQ(l.Map()["content"], "设备上线");

  Tunnel t;
  t.mode = "tcp";
  t.target_addr = "127.0.0.1:22";
  auto tj = t.Map();
  EXPECT_EQ(tj["mode"], "TCP");
  EXPECT_EQ(tj["target"], "127.0.0.1:22");
  EXPECT_EQ(tj.dump(), R"({"id":0,"port":0,"mode":"TCP","remark":"","target":"127.0.0.1:22","export_flow":0,"inlet_flow":0,)"
            R"("status":false,"password":"","accounts":[]})");

  Host h;
  h.host = "a.example";
  EXPECT_EQ(h.Map().dump(), R"({"id":0,"device_id":0,"remark":"","host":"a.example","target":"","location":""})");

  Group g;
  g.id = "pgabcde";
  EXPECT_TRUE(nlohmann::ordered_json(g)["nodes"].is_null());
  g.nodes.emplace();
  EXPECT_TRUE(nlohmann::ordered_json(g)["nodes"].is_array());
  P2P member;
  member.id = 3;
  EXPECT_EQ(member.CacheKey(), "p2p:3");
  EXPECT_EQ(g.CacheKey(), "pgabcde");
}

TEST(Records, DeviceMergeAndCompare) {
  const Time now = Time::Now();
  EngineClient c;
  c.Id = 5;
  c.VerifyKey = "  key5 \n";
  c.Addr = "203.0.113.7";
  c.Remark = "front door";  // not a document: a plain name
  c.IsConnect = true;
  c.Status = true;
  c.Flow = {100, 200};

  Device row;
  Device m = row.Merge(c, now);
  EXPECT_EQ(m.id, 5);
  EXPECT_EQ(m.verify_key, "key5");
  EXPECT_EQ(m.remark, "front door");
  EXPECT_EQ(m.iip, "203.0.113.7");
  EXPECT_EQ(m.export_flow, 100);
  EXPECT_EQ(m.inlet_flow, 200);
  EXPECT_EQ(m.created_at, now);
  EXPECT_EQ(m.login_time, now);
  EXPECT_TRUE(m.Compare(c));  // the key is compared as stored (trimmed); a plain name has no remark fields
  c.VerifyKey = "key6";
  EXPECT_FALSE(m.Compare(c));
  c.VerifyKey = "key5";
  m = row.Merge(c, now);
  EXPECT_TRUE(m.Compare(c));

  // back after being offline: login time moves to now, and such a row never matches
  Device back = m;
  back.login_time = now.Add(-1h);
  back.offline_time = now.Add(-10min);
  EXPECT_FALSE(back.Compare(c));
  EXPECT_EQ(back.Merge(c, now).login_time, now);
  Device still = m;
  still.login_time = now.Add(-1h);
  still.offline_time = now.Add(-2h);
  EXPECT_EQ(still.Merge(c, now).login_time, now.Add(-1h));
  // still away: the row matches, so an idle pass leaves offline devices alone
  Device away = back;
  away.is_connect = false;
  c.IsConnect = false;
  EXPECT_TRUE(away.Compare(c));
  EXPECT_EQ(away.Merge(c, now).login_time, back.login_time);
  c.IsConnect = true;

  // a document: its facts replace the row's, iip included
  DeviceRemark doc;
  doc.remark = "gate";
  doc.system = "linux";
  doc.iip = "192.168.1.5";
  doc.ssh = {"root", "pw", "22"};
  doc.vidmora_api = "http://x";
  c.Remark = doc.String();
  m = row.Merge(c, now);
  EXPECT_EQ(m.remark, "gate");
  EXPECT_EQ(m.iip, "192.168.1.5");
  EXPECT_EQ(m.sshpasswd, "pw");
  EXPECT_EQ(m.vidmora_api, "http://x");
  EXPECT_TRUE(m.Compare(c));
  m.vidmora_api = "other";  // not compared
  EXPECT_TRUE(m.Compare(c));
  m.sshport = "2222";
  EXPECT_FALSE(m.Compare(c));
}

TEST(Records, TunnelAndHostMerge) {
  EngineTunnel et{7, 40001, "tcp", "ssh", "10.0.0.1:22", 3, {5, 6}, true, "", {}};
  Tunnel t;
  t.created_at = Time::Now().Add(-1h);
  Tunnel m = t.Merge(et);
  EXPECT_EQ(m.created_at, t.created_at);
  EXPECT_TRUE(m.Compare(et));
  et.Flow.InletFlow = 9;
  EXPECT_FALSE(m.Compare(et));

  // what the modes need travels into the row and its projection; a change of it (or of
  // the wish to run) is a difference
  EngineTunnel socks{8, 40002, "socks5", "", ":0", 3, {}, false, "", {{"ann", "pw-a"}, {"bob", "pw\"b"}}};
  Tunnel s = Tunnel{}.Merge(socks);
  EXPECT_TRUE(s.Compare(socks));
  auto j = s.Map();
  EXPECT_EQ(j["mode"], "SOCKS5");
  EXPECT_EQ(j["status"], false);
  EXPECT_EQ(j["password"], "");
  EXPECT_EQ(j["accounts"].dump(), R"([{"user":"ann","password":"pw-a"},{"user":"bob","password":"pw\"b"}])");
  EngineTunnel secret{9, 0, "secret", "", "127.0.0.1:22", 3, {}, true, "k3y", {}};
  Tunnel k = Tunnel{}.Merge(secret);
  EXPECT_EQ(k.Map()["password"], "k3y");
  EXPECT_EQ(k.Map()["accounts"], nlohmann::ordered_json::array());
  for (auto change : std::vector<std::function<void(EngineTunnel&)>>{
           [](EngineTunnel& e) { e.Password = "other"; }, [](EngineTunnel& e) { e.Status = false; },
           [](EngineTunnel& e) { e.Accounts = {{"ann", "x"}}; }}) {
    EngineTunnel changed = secret;
    change(changed);
    EXPECT_FALSE(k.Compare(changed));
  }

  // Only the host a device announced is hidden; a stored record under the suffix is
  // listed like any other (it is no device's own host).
  const std::string suffix = "dev.tuvaris.internal";
  struct Case {
    std::string host;
    bool announced;
    bool visit;
  };
  for (const Case& c : std::vector<Case>{{"abc.dev.tuvaris.internal", true, false},
                                         {"abc.dev.tuvaris.internal", false, true},
                                         {"*.dev.tuvaris.internal", false, true},
                                         {"dev.tuvaris.internal.example.com", false, true},
                                         {"www.example.com", false, true}}) {
    EngineHost eh{1, c.host, "r", "/", "127.0.0.1:80", 2, c.announced};
    Host h = Host().Merge(eh, suffix);
    EXPECT_EQ(h.visit, c.visit) << c.host;
    EXPECT_TRUE(h.Compare(eh));
    h.visit = !h.visit;  // a row of another rule is written again
    EXPECT_FALSE(h.Compare(eh)) << c.host;
  }
}
