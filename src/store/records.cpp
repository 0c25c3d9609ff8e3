#include "store/records.hpp"


#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/utils.hpp"

namespace tuv::store {
namespace chr = std::chrono;
using ojson = nlohmann::ordered_json;

namespace {

std::string hm(const Time& t) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d:%02d", t.Hour(), t.Minute());
  return b;
}

// Reads an optional string member; null counts as absent.
Result<void> read_string(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail(std::string("json: cannot unmarshal into field ") + key + " of type string");
  out = it->get<std::string>();
  return ok();
}

// Writes one line. Invalid UTF-8 is replaced, because the default handler would throw on it.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// ---- DeviceRemark ----

Result<DeviceRemark> DeviceRemark::Parse(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("invalid character in device remark");
  if (!j.is_object()) return fail("json: cannot unmarshal device remark: not an object");
  DeviceRemark r;
  for (auto [key, field] : {std::pair{"remark", &r.remark}, std::pair{"system", &r.system},
                            std::pair{"arch", &r.arch}, std::pair{"version", &r.version}, std::pair{"eip", &r.eip},
                            std::pair{"iip", &r.iip}, std::pair{"vidmora_api", &r.vidmora_api}}) {
    if (auto s = read_string(j, key, *field); !s) return fail(s.error());
  }
  if (auto it = j.find("login_time"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail("json: cannot unmarshal login_time");
    auto t = Time::ParseRFC3339(it->get<std::string>());
    if (!t) return fail(t.error());
    r.login_time = *t;
  }
  if (auto it = j.find("ssh"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return fail("json: cannot unmarshal ssh");
    for (auto [key, field] :
         {std::pair{"user", &r.ssh.user}, std::pair{"passwd", &r.ssh.passwd}, std::pair{"port", &r.ssh.port}}) {
      if (auto s = read_string(*it, key, *field); !s) return fail(s.error());
    }
    if (auto uid = it->find("uid"); uid != it->end() && !uid->is_null()) {
      if (!uid->is_number_integer()) return fail("json: cannot unmarshal ssh uid");
      r.ssh.uid = uid->get<int64_t>();
    }
  }
  return r;
}

ojson ToJson(const SSHInfo& s) {
  ojson j = ojson::object();
  if (!s.user.empty()) j["user"] = s.user;
  if (!s.passwd.empty()) j["passwd"] = s.passwd;
  if (!s.port.empty()) j["port"] = s.port;
  if (s.uid != 0) j["uid"] = s.uid;
  return j;
}

// Empty texts are left out, but login_time and ssh are written even when unset, ssh then as {}.
// The ordered type keeps the keys in the order of these calls.
ojson ToJson(const DeviceRemark& r) {
  ojson j = ojson::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("remark", r.remark);
  put("system", r.system);
  put("arch", r.arch);
  put("version", r.version);
  put("eip", r.eip);
  put("iip", r.iip);
  j["login_time"] = r.login_time.RFC3339();
  j["ssh"] = ToJson(r.ssh);
  put("vidmora_api", r.vidmora_api);
  return j;
}

std::string DeviceRemark::String() const { return dump(ToJson(*this)); }

// ---- relative forms ----

std::string DateFormat(const Time& t, const Time& now) {
  if (t.IsZero()) return "";
  char b[32];
  // Day numbers compare only within one year, so 31 December seen on 1 January gets the full date.
  if (t.Year() != now.Year()) {
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d", t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute());
    return b;
  }
  // Counts calendar days, not spans of 24 hours: 23:59 seen at 00:01 is already yesterday. A later
  // day gives a negative difference and falls through to month and day.
  switch (now.YearDay() - t.YearDay()) {
    case 0: return "今天 " + hm(t);
    case 1: return "昨天 " + hm(t);
    case 2: return "前天 " + hm(t);
    default: break;
  }
  std::snprintf(b, sizeof b, "%02d-%02d %02d:%02d", t.Month(), t.Day(), t.Hour(), t.Minute());
  return b;
}

// Joins hours, minutes and seconds without spaces. For 90 minutes, 5400 seconds give "0s", then 90
// minutes put "30m" in front and 1 hour puts "1h", making "1h30m0s".
std::string DurationString(chr::microseconds d) {
  if (d.count() == 0) return "0s";
  const bool neg = d.count() < 0;
  // in nanoseconds, as an unsigned magnitude
  uint64_t u = static_cast<uint64_t>(neg ? -d.count() : d.count()) * 1000;
  auto frac = [](uint64_t v, int prec, std::string& out) -> uint64_t {
    // appends ".ddd" (trailing zeros dropped) for the low prec digits; returns v / 10^prec
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int dgt = static_cast<int>(v % 10);
      // Stays false through the trailing zeros and true from the first other digit on, so inner
      // zeros survive: 1.050 s gives ".05".
      print = print || dgt != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + dgt));
      v /= 10;
    }
    if (print) out = "." + digits + out;
    return v;
  };
  std::string out;
  // Below one second a single smaller unit is used: 1500 microseconds are 1500000 ns, so prec is
  // 6, the tail ".5" and the result "1.5ms".
  if (u < 1000000000ULL) {
    int prec = 0;
    std::string unit;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      // The UTF-8 bytes of the micro sign, followed by s.
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string tail;
    uint64_t whole = frac(u, prec, tail);
    out = std::to_string(whole) + tail + unit;
  } else {
    std::string tail;
    uint64_t secs = frac(u, 9, tail);
    out = std::to_string(secs % 60) + tail + "s";
    uint64_t mins = secs / 60;
    // Tests the total minutes, not the remainder, so a full hour keeps its zero: "1h0m0s".
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Gives a span in whole minutes, rounded up. 61 s plus 59.999999 s truncates to 2 minutes, "2m0s",
// and is cut to "2m"; exactly 60 s stays "1m".
std::string DurationFormat(chr::microseconds d) {
  // a started minute counts as a full one
  auto rounded = chr::duration_cast<chr::minutes>(d + chr::minutes(1) - chr::microseconds(1));
  std::string text = DurationString(rounded);
  auto m = text.rfind('m');
  // Without an m the rounded value was zero, as for a zero or slightly negative span, so the exact
  // duration is shown.
  if (m == std::string::npos) return DurationString(d);
  return text.substr(0, m + 1);
}

// ---- Device ----

void Device::BeforeCreate() {
  // One clock reading serves all four, so offline_time is not later than login_time and a new row
  // does not look as if it had gone offline. Times set earlier, for instance by Merge, are
  // overwritten.
  const Time now = Time::Now();
  created_at = now;
  updated_at = now;
  login_time = now;
  offline_time = now;
}

void Device::BeforeUpdate() { updated_at = Time::Now(); }

// The system must match exactly, the arch in any case: "ARMv7" and "arm64" count, "aarch64" does
// not.
bool Device::IsLinuxArm() const {
  if (system != "linux") return false;
  std::string a = arch;
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
  return a.starts_with("arm");
}

ojson Device::Map(const Time& now) const {
  ojson j;
  j["id"] = id;
  j["system"] = system;
  j["version"] = version;
  j["iip"] = iip;
  j["eip"] = eip;
  j["remark"] = remark;
  j["arch"] = arch;
  j["is_connect"] = is_connect;
  j["status"] = status;
  j["created_date"] = DateFormat(created_at, now);
  // A login year up to 2020 counts as no known login, which blanks both the runtime and the login
  // time instead of showing a span of years.
  const bool old_login = login_time.Year() <= 2020;
  if (!is_connect) {
    j["runtime"] = "未运行";
  } else if (old_login) {
    j["runtime"] = "";
  } else {
    j["runtime"] = DurationFormat(now.instant() - login_time.instant());
  }
  j["vkey"] = verify_key;
  j["login_time"] = old_login ? std::string() : DateFormat(login_time, now);
  j["tnlet_flow"] = inlet_flow;
  j["export_flow"] = export_flow;
  j["offline_time"] = DateFormat(offline_time, now);
  j["vidmora_api"] = vidmora_api;
  return j;
}

// Works on a copy, so fields the engine does not supply, such as org_id, user_id and offline_time,
// keep their stored values.
Device Device::Merge(const EngineClient& c, const Time& now) const {
  Device d = *this;
  d.id = c.Id;
  d.verify_key = std::string(TrimSpace(c.VerifyKey));
  d.inlet_flow = c.Flow.InletFlow;
  d.export_flow = c.Flow.ExportFlow;
  d.is_connect = c.IsConnect;
  d.status = c.Status;
  // Provisional: a remark that parses replaces it below, even with an empty iip.
  d.iip = c.Addr;
  d.updated_at = now;
  if (d.created_at.IsZero()) d.created_at = now;
  // Detects a new connection. With login at 09:00 and offline at 10:00, a device seen connected at
  // 10:05 gets login_time 10:05; later merges keep that time, as offline_time is no longer the
  // later one.
  if (c.IsConnect && (d.login_time.IsZero() || d.offline_time > d.login_time)) d.login_time = now;
  auto doc = DeviceRemark::Parse(c.Remark);
  // A remark that is no JSON object is taken as plain text, and the stored system, version and SSH
  // fields stay.
  if (!doc) {
    d.remark = c.Remark;
    return d;
  }
  // The document replaces all these fields together, so a key missing from it clears the stored
  // value. Its login_time is not used.
  d.remark = doc->remark;
  d.version = doc->version;
  d.system = doc->system;
  d.iip = doc->iip;
  d.eip = doc->eip;
  d.sshuser = doc->ssh.user;
  d.sshpasswd = doc->ssh.passwd;
  d.sshport = doc->ssh.port;
  d.arch = doc->arch;
  d.vidmora_api = doc->vidmora_api;
  return d;
}

bool Device::Compare(const EngineClient& c) const {
  if (id != c.Id) return false;
  if (auto doc = DeviceRemark::Parse(c.Remark)) {
    if (remark != doc->remark || system != doc->system || version != doc->version || eip != doc->eip ||
        iip != doc->iip || sshpasswd != doc->ssh.passwd || sshuser != doc->ssh.user || sshport != doc->ssh.port ||
        arch != doc->arch) {
      return false;
    }
  }
  // A device back since it was last seen offline needs its new login time. One that is
  // still away matches: otherwise every offline device would be rewritten by every pass.
  if (c.IsConnect && offline_time > login_time) return false;
  // the row holds the key as Merge stores it
  return verify_key == TrimSpace(c.VerifyKey) && inlet_flow == c.Flow.InletFlow &&
         export_flow == c.Flow.ExportFlow && is_connect == c.IsConnect && status == c.Status;
}

// ---- DeviceLog ----

void DeviceLog::BeforeCreate() {
  const Time now = Time::Now();
  created_at = now;
  updated_at = now;
}

void DeviceLog::BeforeUpdate() { updated_at = Time::Now(); }

std::string_view DeviceLog::Kind() const {
  if (!event.empty()) return event;
  return is_connect ? kEventOnline : kEventOffline;
}

ojson DeviceLog::Map(const Time& now) const {
  const std::string_view kind = Kind();
  ojson j;
  j["id"] = device_id;
  j["is_connect"] = is_connect;
  j["date"] = DateFormat(created_at, now);
  std::string_view content = is_connect ? "设备上线" : "设备离线";
  if (kind == kEventEnabled) content = "设备已启用";
  if (kind == kEventDisabled) content = "设备已停用";
  if (kind == kEventDeleted) content = "设备已删除";
  j["content"] = content;
  j["system"] = system;
  j["version"] = version;
  // for a console that words and times the event itself
  j["event"] = kind;
  j["remark"] = remark;
  j["at"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     created_at.instant().time_since_epoch()).count());
  return j;
}

// ---- Tunnel ----

void Tunnel::BeforeCreate() {
  const Time now = Time::Now();
  created_at = now;
  updated_at = now;
}

void Tunnel::BeforeUpdate() { updated_at = Time::Now(); }

ojson Tunnel::Map() const {
  std::string m = mode;
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
  ojson j;
  j["id"] = id;
  j["port"] = port;
  j["mode"] = m;
  j["remark"] = remark;
  j["target"] = target_addr;
  j["export_flow"] = export_flow;
  j["inlet_flow"] = inlet_flow;
  j["status"] = status;
  j["password"] = password;
  auto list = ojson::parse(accounts, nullptr, false);
  j["accounts"] = list.is_array() ? std::move(list) : ojson::array();
  return j;
}

std::string TunnelAccountsText(const std::vector<std::pair<std::string, std::string>>& accounts) {
  if (accounts.empty()) return {};
  ojson list = ojson::array();
  for (const auto& [user, pass] : accounts) list.push_back({{"user", user}, {"password", pass}});
  return dump(list);
}

Tunnel Tunnel::Merge(const EngineTunnel& t) const {
  Tunnel r = *this;
  r.id = t.Id;
  r.port = t.Port;
  r.mode = t.Mode;
  r.remark = t.Remark;
  r.target_addr = t.TargetStr;
  r.device_id = t.ClientId;
  r.inlet_flow = t.Flow.InletFlow;
  r.export_flow = t.Flow.ExportFlow;
  r.status = t.Status;
  r.password = t.Password;
  r.accounts = TunnelAccountsText(t.Accounts);
  return r;
}

bool Tunnel::Compare(const EngineTunnel& t) const {
  return id == t.Id && port == t.Port && mode == t.Mode && remark == t.Remark && target_addr == t.TargetStr &&
         device_id == t.ClientId && inlet_flow == t.Flow.InletFlow && export_flow == t.Flow.ExportFlow &&
         status == t.Status && password == t.Password && accounts == TunnelAccountsText(t.Accounts);
}

// ---- Host ----

void Host::BeforeCreate() {
  const Time now = Time::Now();
  created_at = now;
  updated_at = now;
}

void Host::BeforeUpdate() { updated_at = Time::Now(); }

ojson Host::Map() const {
  ojson j;
  j["id"] = id;
  j["device_id"] = device_id;
  j["remark"] = remark;
  j["host"] = host;
  j["target"] = target;
  j["location"] = location;
  return j;
}

Host Host::Merge(const EngineHost& h, std::string_view /*device_host_suffix*/) const {
  Host r = *this;
  r.id = h.Id;
  r.remark = h.Remark;
  r.host = h.Host;
  r.location = h.Location;
  r.device_id = h.ClientId;
  r.target = h.TargetStr;
  // Only a device's own announced host (its name is always under the suffix) is kept
  // out of the lists: any other name is shown to whoever manages the device.
  r.visit = !h.Announced;
  return r;
}

bool Host::Compare(const EngineHost& h) const {
  return id == h.Id && remark == h.Remark && device_id == h.ClientId && host == h.Host && target == h.TargetStr &&
         location == h.Location && visit == !h.Announced;
}

// ---- JSON forms ----

void to_json(ojson& j, const Device& d) {
  // The SSH user and port are written below, but the password is left out of this form.
  j = ojson::object();
  j["id"] = d.id;
  // Creation and update times use Format, login and offline times RFC3339, so readers must handle
  // both.
  j["created_at"] = d.created_at.Format();
  j["updated_at"] = d.updated_at.Format();
  j["remark"] = d.remark;
  j["eip"] = d.eip;
  j["iip"] = d.iip;
  j["verify_key"] = d.verify_key;
  j["version"] = d.version;
  j["system"] = d.system;
  j["inlet_flow"] = d.inlet_flow;
  j["export_flow"] = d.export_flow;
  j["is_connect"] = d.is_connect;
  j["status"] = d.status;
  j["org_id"] = d.org_id;
  j["user_id"] = d.user_id;
  j["login_time"] = d.login_time.RFC3339();
  j["sshuser"] = d.sshuser;
  j["sshport"] = d.sshport;
  j["arch"] = d.arch;
  j["offline_time"] = d.offline_time.RFC3339();
  // Map writes the same value under vidmora_api, so readers of the two forms need different keys.
  j["VidmoraAPI"] = d.vidmora_api;
}

void to_json(ojson& j, const DeviceLog& l) {
  j = ojson::object();
  j["id"] = l.id;
  j["created_at"] = l.created_at.Format();
  j["updated_at"] = l.updated_at.Format();
  j["device_id"] = l.device_id;
  j["is_connect"] = l.is_connect;
  j["system"] = l.system;
  j["version"] = l.version;
  j["date"] = l.date.RFC3339();
}

void to_json(ojson& j, const Tunnel& t) {
  j = ojson::object();
  j["id"] = t.id;
  j["created_at"] = t.created_at.Format();
  j["updated_at"] = t.updated_at.Format();
  j["port"] = t.port;
  j["mode"] = t.mode;
  j["remark"] = t.remark;
  j["target_addr"] = t.target_addr;
  j["device_id"] = t.device_id;
  j["inlet_flow"] = t.inlet_flow;
  j["export_flow"] = t.export_flow;
}

void to_json(ojson& j, const Host& h) {
  j = ojson::object();
  j["id"] = h.id;
  j["created_at"] = h.created_at.Format();
  j["updated_at"] = h.updated_at.Format();
  j["device_id"] = h.device_id;
  j["remark"] = h.remark;
  j["host"] = h.host;
  j["target"] = h.target;
  j["location"] = h.location;
  // Appears only in this form, not in Map.
  j["visit"] = h.visit;
}

void to_json(ojson& j, const P2P& p) {
  j = ojson::object();
  j["id"] = p.id;
  j["group_id"] = p.group_id;
  j["created_at"] = p.created_at.Format();
  j["updated_at"] = p.updated_at.Format();
  j["device_id"] = p.device_id;
  j["vip"] = p.vip;
  j["networks"] = p.networks;
  j["username"] = p.username;
}

void to_json(ojson& j, const Group& g) {
  j = ojson::object();
  j["id"] = g.id;
  j["created_at"] = g.created_at.Format();
  j["updated_at"] = g.updated_at.Format();
  j["gateway"] = g.gateway;
  j["name"] = g.name;
  j["username"] = g.username;
  // Unset nodes give null and an empty list gives []. The array is created before the loop, since
  // otherwise an empty list would also read null.
  if (g.nodes) {
    j["nodes"] = ojson::array();
    for (const auto& p : *g.nodes) j["nodes"].push_back(p);
  } else {
    j["nodes"] = nullptr;
  }
}

void to_json(ojson& j, const UniqueID& u) {
  j = ojson::object();
  j["id"] = u.id;
  j["created_at"] = u.created_at.Format();
}

}  // namespace tuv::store
