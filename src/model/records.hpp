#pragma once
// The records the engine serves from: clients (devices), tunnels (tasks) and hosts (HTTP/HTTPS mappings),
// with their traffic counters (Flow) and target lists (Target).
//
// Records are shared by pointer: a tunnel or host holds its client record itself, so every
// reader sees a change at once. Text and flag fields that change after a record is stored
// (Addr, Status, IsConnect, Version, Location, ...) are read and written under the record's
// own `mu`; Flow and Target carry their own locks, NowConn is atomic. No lock here is ever
// held across a co_await.
//
// The JSON form of a record uses the field names as keys, in declaration order; it is what
// the record files hold (see registry.hpp).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tuv::transport {
class Rate;
}

namespace tuv::model {

using Json = nlohmann::ordered_json;
using RatePtr = std::shared_ptr<transport::Rate>;

inline constexpr std::string_view kErrAllTargetsOffline = "all inward-bending targets are offline";

// Traffic counters of a client, tunnel or host. ExportFlow and InletFlow in bytes,
// FlowLimit in mebibytes (0 = no limit). Every access takes the flow's own lock.
class Flow {
 public:
  struct Counts {
    int64_t ExportFlow = 0;
    int64_t InletFlow = 0;
    int64_t FlowLimit = 0;
  };

  // InletFlow += in, ExportFlow += out.
  void Add(int64_t in, int64_t out);
  Counts Get() const;
  void Set(const Counts& c);
  void SetCounters(int64_t inlet, int64_t exported);
  void SetLimit(int64_t mib);
  // Back to an empty flow (all zero).
  void Reset() { Set(Counts{}); }

  Json ToJson() const;
  // Reads the keys present; a value of the wrong kind is an error.
  Result<void> FromJson(const Json& j);

 private:
  mutable std::shared_mutex mu_;
  Counts c_;
};

// Where connections go: TargetStr holds the addresses one per line; TargetArr the
// addresses now in use (unset until first needed or set). GetRandomTarget is a round robin.
class Target {
 public:
  // The next target: the first call returns the first entry, then the following ones,
  // wrapping at the end. No entries: "all inward-bending targets are offline".
  Result<std::string> GetRandomTarget();

  std::string TargetStr() const;
  // Replaces the text; the list in use is derived from it again at the next choice.
  void SetTargetStr(std::string s);
  // The list in use (derived from TargetStr when never set).
  std::vector<std::string> TargetArr() const;
  void SetTargetArr(std::vector<std::string> arr);
  bool LocalProxy() const;
  void SetLocalProxy(bool v);

  // Health reports of the device. `removed` is the record's HealthRemoveArr (the caller
  // holds the record's lock). Unhealthy: the list in use is (re)derived from TargetStr
  // when it was never set, or when it and `removed` are both empty; then the first t
  // leaves it and t is appended to `removed`. Healthy: when `removed` holds t and the
  // list in use does not, t goes back to the list and its first entry leaves `removed`.
  void MarkUnhealthy(const std::string& t, std::optional<std::vector<std::string>>& removed);
  void MarkHealthy(const std::string& t, std::optional<std::vector<std::string>>& removed);

  Json ToJson() const;
  Result<void> FromJson(const Json& j);

 private:
  void ensure_arr_locked();

  mutable std::shared_mutex mu_;
  int64_t now_index_ = -1;  // position of the last choice; -1 before the first
  std::string target_str_;
  std::optional<std::vector<std::string>> target_arr_;
  bool local_proxy_ = false;
};

// Per-client settings used by the proxies (U, P) and the stream wrapping (Compress, Crypt).
struct ClientConfig {
  std::string U;
  std::string P;
  bool Compress = false;
  bool Crypt = false;
};

struct Client {
  ClientConfig Cnf;
  int64_t Id = 0;
  std::string VerifyKey;
  std::string VkeyMD5;
  std::string Addr;
  std::string Remark;
  bool Status = false;
  bool IsConnect = false;
  int64_t RateLimit = 0;  // KiB per second; 0 = 16 MiB per second
  model::Flow Flow;
  RatePtr Rate;           // only its measured rate is written to the file
  bool NoStore = false;
  bool NoDisplay = false;
  int64_t MaxConn = 0;    // 0 = no limit
  std::atomic<int32_t> NowConn{0};
  std::atomic<uint64_t> ConnsServed{0};  // connections admitted since start (not in the file)
  std::string WebUserName;
  std::string WebPassword;
  bool ConfigConnAllow = false;
  int64_t MaxTunnelNum = 0;
  std::string Version;

  mutable std::shared_mutex mu;

  // Takes a connection slot: true (and NowConn + 1) when MaxConn is 0 or NowConn is below it.
  bool TryTakeConn();
  // NowConn - 1 (a user connection ended).
  void ReleaseConn() { NowConn.fetch_sub(1); }

  Json ToJson() const;
};
using ClientPtr = std::shared_ptr<Client>;

// Reads a client from its JSON form (missing keys keep their defaults). The limiter is not
// rebuilt here; the registry does that.
Result<ClientPtr> ClientFromJson(const Json& j);

struct MultiAccount {
  std::map<std::string, std::string> AccountMap;
};

// Health-check settings; the server itself only uses HealthRemoveArr.
struct Health {
  int64_t HealthCheckTimeout = 0;
  int64_t HealthMaxFail = 0;
  int64_t HealthCheckInterval = 0;
  std::string HealthNextTime = "0001-01-01T00:00:00Z";
  std::optional<std::map<std::string, int64_t>> HealthMap;
  std::string HttpHealthUrl;
  std::optional<std::vector<std::string>> HealthRemoveArr;
  std::string HealthCheckType;
  std::string HealthCheckTarget;
};

struct Tunnel {
  int64_t Id = 0;
  int64_t Port = 0;  // 0 or less = none
  std::string PortRange;
  std::string ServerIp;
  std::string Mode;
  bool Status = false;
  bool RunStatus = false;
  ClientPtr Client;
  std::string Ports;
  model::Flow Flow;
  std::string Password;
  std::string Remark;
  std::string TargetAddr;
  bool NoStore = false;
  std::string LocalPath;
  std::string StripPre;
  model::Target Target;
  std::optional<model::MultiAccount> MultiAccount;
  model::Health Health;  // written as top-level keys of the tunnel
  // Public connections since start and open now (ConnSlot); not in the file.
  std::atomic<uint64_t> ConnsServed{0};
  std::atomic<int32_t> ConnsOpen{0};

  mutable std::shared_mutex mu;

  Json ToJson() const;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// Reads a tunnel; its Client is a stand-in that carries only what the file held (the
// registry replaces it by the stored client with that Id).
Result<TunnelPtr> TunnelFromJson(const Json& j);

struct Host {
  int64_t Id = 0;
  std::string HostName;  // key "Host"; may hold "*" as a wildcard
  std::string HeaderChange;
  std::string HostChange;
  std::string Location;  // URL path prefix; empty is read as "/"
  std::string Remark;
  std::string Scheme;    // "http", "https" or "all"
  std::string CertFilePath;
  std::string KeyFilePath;
  bool NoStore = false;
  bool IsClose = false;
  // The device's own host, announced by the device over its bridge session: set only by
  // the bridge, never read from or written to the record file.
  bool Announced = false;
  model::Flow Flow;
  ClientPtr Client;
  model::Target Target;
  model::Health Health;  // never written to the file

  mutable std::shared_mutex mu;

  Json ToJson() const;
};
using HostPtr = std::shared_ptr<Host>;

Result<HostPtr> HostFromJson(const Json& j);

}  // namespace tuv::model
