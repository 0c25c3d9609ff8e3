#pragma once
// The management records: one struct per table, their JSON forms, the read-only
// projections the API sends, and the rules that turn an engine record into a row.
//
// Each record lists its columns once in fields(); the row mapping (rowmap.hpp) and the
// JSON writers follow that list.

#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "store/schema.hpp"
#include "base/time.hpp"

namespace tuv::store {

// How a column is written beside its C++ type.
enum class ColKind {
  Plain,   // as the field's type; a zero Time is "not set" and left to the column default
  Stamp,   // a plain timestamp: the zero time is stored as it is
  Secret,  // text sealed at rest (see cipher.hpp)
};

// ---- what the store needs of the tunnel engine's records ----
// Plain values copied from the engine's client, tunnel and host records, so that the
// store does not depend on the engine.

struct EngineFlow {
  int64_t ExportFlow = 0;
  int64_t InletFlow = 0;
};

struct EngineClient {
  int64_t Id = 0;
  std::string VerifyKey;
  std::string Addr;    // address the client connected from
  std::string Remark;  // the DeviceRemark document, or a plain display name
  bool Status = false;
  bool IsConnect = false;
  EngineFlow Flow;
};

struct EngineTunnel {
  int64_t Id = 0;
  int64_t Port = 0;
  std::string Mode;
  std::string Remark;
  std::string TargetStr;  // the target text
  int64_t ClientId = 0;
  EngineFlow Flow;
  bool Status = false;    // should run
  std::string Password;   // key of a secret or p2p tunnel
  std::vector<std::pair<std::string, std::string>> Accounts;  // user and password, by user
};

struct EngineHost {
  int64_t Id = 0;
  std::string Host;
  std::string Remark;
  std::string Location;
  std::string TargetStr;
  int64_t ClientId = 0;
  bool Announced = false;  // its device's own host, announced over the bridge
};

// ---- the remark document an engine client carries ----

struct SSHInfo {
  std::string user;
  std::string passwd;
  std::string port;
  int64_t uid = 0;  // the account that saved them; 0 when unknown (only levels 1 and 2 use them)
  bool NotEmpty() const { return !user.empty() && !passwd.empty() && !port.empty(); }
};

struct DeviceRemark {
  std::string remark;
  std::string system;
  std::string arch;
  std::string version;
  std::string eip;
  std::string iip;
  Time login_time;  // always written (the zero time when none was reported)
  SSHInfo ssh;      // always written
  std::string vidmora_api;

  // Fails on text that is not a JSON object of this shape (a plain display name).
  static Result<DeviceRemark> Parse(std::string_view text);
  // Compact JSON, keys in document order, empty texts left out.
  std::string String() const;
};

nlohmann::ordered_json ToJson(const SSHInfo& s);
nlohmann::ordered_json ToJson(const DeviceRemark& r);

// ---- relative forms shown by the console ----

// "" for the zero time; "YYYY-MM-DD hh:mm" in another year; "今天 hh:mm", "昨天 hh:mm",
// "前天 hh:mm" for the same, previous and second previous day of the year; else "MM-DD hh:mm".
std::string DateFormat(const Time& t, const Time& now);
// Whole minutes, a started minute counting as full: "1h5m", "5m", "26h0m"; "0s" and
// other non-positive durations in the full form.
std::string DurationFormat(std::chrono::microseconds d);
// The full hours-minutes-seconds text of a duration ("1h5m0s", "1.5s", "0s").
std::string DurationString(std::chrono::microseconds d);

// ---- records ----

struct Device {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string remark;
  std::string eip;
  std::string iip;
  std::string verify_key;
  std::string version;
  std::string system;
  int64_t inlet_flow = 0;
  int64_t export_flow = 0;
  bool is_connect = false;
  bool status = false;
  int64_t org_id = 0;
  int64_t user_id = 0;
  Time login_time;
  std::string sshuser;
  std::string sshpasswd;  // never written to JSON
  std::string sshport;
  std::string arch;
  Time offline_time;
  std::string vidmora_api;

  static const TableDef& Table() { return DevicesTable(); }
  template <class V>
  void fields(V& v) {
    v("id", id); v("created_at", created_at); v("updated_at", updated_at); v("remark", remark);
    v("eip", eip); v("iip", iip); v("verify_key", verify_key); v("version", version); v("system", system);
    v("inlet_flow", inlet_flow); v("export_flow", export_flow); v("is_connect", is_connect);
    v("status", status); v("org_id", org_id); v("user_id", user_id);
    v("login_time", login_time, ColKind::Stamp); v("sshuser", sshuser);
    v("sshpasswd", sshpasswd, ColKind::Secret); v("sshport", sshport); v("arch", arch);
    v("offline_time", offline_time, ColKind::Stamp); v("vidmora_api", vidmora_api);
  }

  void BeforeCreate();
  void BeforeUpdate();
  std::string CacheKey() const { return std::to_string(id); }

  bool IsWindows() const { return system == "windows"; }
  bool IsLinux() const { return system == "linux"; }
  bool IsLinuxArm() const;

  nlohmann::ordered_json Map(const Time& now = Time::Now()) const;
  Device Merge(const EngineClient& c, const Time& now = Time::Now()) const;
  bool Compare(const EngineClient& c) const;
};

struct DeviceLog {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t device_id = 0;
  bool is_connect = false;
  std::string system;
  std::string version;
  Time date;
  // What happened (kEvent*; empty in rows written before kinds were kept: online or
  // offline by is_connect), and the device's name and owner at that moment, so the event
  // still names its device after the device is gone.
  std::string event;
  std::string remark;
  int64_t user_id = 0;

  static constexpr std::string_view kEventOnline = "online";
  static constexpr std::string_view kEventOffline = "offline";
  static constexpr std::string_view kEventEnabled = "enabled";
  static constexpr std::string_view kEventDisabled = "disabled";
  static constexpr std::string_view kEventDeleted = "deleted";

  static const TableDef& Table() { return DeviceLogsTable(); }
  template <class V>
  void fields(V& v) {
    v("id", id); v("created_at", created_at); v("updated_at", updated_at); v("device_id", device_id);
    v("is_connect", is_connect); v("system", system); v("version", version); v("date", date, ColKind::Stamp);
    v("event", event); v("remark", remark); v("user_id", user_id);
  }
  // The event's kind, also for rows that predate kinds.
  std::string_view Kind() const;

  void BeforeCreate();
  void BeforeUpdate();
  std::string CacheKey() const { return std::to_string(id); }
  nlohmann::ordered_json Map(const Time& now = Time::Now()) const;
};

// The accounts column: a JSON array of {"user", "password"} in the given order, "" for none.
std::string TunnelAccountsText(const std::vector<std::pair<std::string, std::string>>& accounts);

struct Tunnel {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t port = 0;
  std::string mode;
  std::string remark;
  std::string target_addr;
  int64_t device_id = 0;
  int64_t inlet_flow = 0;
  int64_t export_flow = 0;
  bool status = false;    // enabled: started, or to be started with the engine
  std::string password;   // key of a secret or p2p tunnel; sealed at rest
  std::string accounts;   // logins of a proxy-mode tunnel, TunnelAccountsText; sealed at rest

  static const TableDef& Table() { return TunnelsTable(); }
  template <class V>
  void fields(V& v) {
    v("id", id); v("created_at", created_at); v("updated_at", updated_at); v("port", port); v("mode", mode);
    v("remark", remark); v("target_addr", target_addr); v("device_id", device_id);
    v("inlet_flow", inlet_flow); v("export_flow", export_flow); v("status", status);
    v("password", password, ColKind::Secret); v("accounts", accounts, ColKind::Secret);
  }

  void BeforeCreate();
  void BeforeUpdate();
  std::string CacheKey() const { return std::to_string(id); }
  nlohmann::ordered_json Map() const;
  Tunnel Merge(const EngineTunnel& t) const;
  bool Compare(const EngineTunnel& t) const;
};

struct Host {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t device_id = 0;
  std::string remark;
  std::string host;
  std::string target;
  std::string location;
  bool visit = false;  // listed in the console

  static const TableDef& Table() { return HostsTable(); }
  template <class V>
  void fields(V& v) {
    v("id", id); v("created_at", created_at); v("updated_at", updated_at); v("device_id", device_id);
    v("remark", remark); v("host", host); v("target", target); v("location", location); v("visit", visit);
  }

  void BeforeCreate();
  void BeforeUpdate();
  std::string CacheKey() const { return std::to_string(id); }
  nlohmann::ordered_json Map() const;
  // device_host_suffix: the suffix of the host names devices register for themselves.
  // visit is false for the host a device announced, true for every other.
  Host Merge(const EngineHost& h, std::string_view device_host_suffix) const;
  // visit is compared too, so rows of an older rule are corrected.
  bool Compare(const EngineHost& h) const;
};

struct P2P {
  int64_t id = 0;
  std::string group_id;
  Time created_at;
  Time updated_at;
  int64_t device_id = 0;
  std::string vip;
  std::string networks;
  std::string username;

  static const TableDef& Table() { return P2PsTable(); }
  template <class V>
  void fields(V& v) {
    v("id", id); v("group_id", group_id); v("created_at", created_at); v("updated_at", updated_at);
    v("device_id", device_id); v("vip", vip); v("networks", networks); v("username", username);
  }
  std::string CacheKey() const { return "p2p:" + std::to_string(id); }
};

struct Group {
  std::string id;
  Time created_at;
  Time updated_at;
  std::string gateway;
  std::string name;
  std::string username;
  std::optional<std::vector<P2P>> nodes;  // not stored; null in JSON when not read

  static const TableDef& Table() { return GroupsTable(); }
  template <class V>
  void fields(V& v) {
    v("id", id); v("created_at", created_at); v("updated_at", updated_at); v("gateway", gateway);
    v("name", name); v("username", username);
  }
  std::string CacheKey() const { return id; }
};

struct UniqueID {
  std::string id;
  Time created_at;

  static const TableDef& Table() { return UniqueIDsTable(); }
  template <class V>
  void fields(V& v) { v("id", id); v("created_at", created_at); }
};

// JSON forms of the whole records.
void to_json(nlohmann::ordered_json& j, const Device& d);
void to_json(nlohmann::ordered_json& j, const DeviceLog& l);
void to_json(nlohmann::ordered_json& j, const Tunnel& t);
void to_json(nlohmann::ordered_json& j, const Host& h);
void to_json(nlohmann::ordered_json& j, const P2P& p);
void to_json(nlohmann::ordered_json& j, const Group& g);
void to_json(nlohmann::ordered_json& j, const UniqueID& u);

}  // namespace tuv::store
