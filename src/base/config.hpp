#pragma once
// Configuration records: the server's `Config` (configs/tvs.toml), the engine's
// `VardeConfig` (built at start, then read-only) and the device daemon's `TVDConfig`
// (configs/tvd.toml). TOML keys are the field names; reading matches them regardless of
// case and ignores keys that match no field.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/result.hpp"

namespace tuv {

struct PProfConfig {
  bool Enabled = false;
  std::optional<std::vector<std::string>> AccessIps;  // never set vs. empty list

  template <class V> void visit(V& v) { v("Enabled", Enabled); v("AccessIps", AccessIps); }
};

struct WebConfig {
  int64_t Port = 0;
  PProfConfig PProf;

  template <class V> void visit(V& v) { v("Port", Port); v("PProf", PProf); }
};

struct LogConfig {
  std::string Dir;
  std::string Level;
  Duration MaxAge{0};
  Duration RotationTime{0};
  int64_t RotationSize = 0;  // megabytes

  template <class V> void visit(V& v) {
    v("Dir", Dir); v("Level", Level); v("MaxAge", MaxAge);
    v("RotationTime", RotationTime); v("RotationSize", RotationSize);
  }
};

// The domain under which each device's own web service is reached
// ("<verify key>.<suffix>"); the server's [Settings] default and the daemon's.
inline constexpr std::string_view kDefaultDeviceHostSuffix = "dev.tuvaris.internal";

// Values that the program would otherwise carry built in: passwords and seeds given to
// built-in accounts, addresses of outside services, the device host suffix and the limits
// on connections and requests.
// They live in the [Settings] table of tvs.toml; a file without it gets these defaults.
struct SettingsConfig {
  std::string AdminPassword = "quxol";
  std::string DevAccountSeed = "7F2C44D1-93AB-4E60-B1C7-5D0E8A26F3B9";
  std::string PackagePassword = "mirbelk";
  std::string TelnetPassword = "Tk7wq2Vx9";
  std::string ReleaseURL = "https://releases.tuvaris.dev/tuvaris/latest";
  std::string PackageURL = "https://releases.tuvaris.dev/tuvaris/latest/download/tuvaris-linux.tar.gz";
  // The release signing key (PEM, Ed25519): a downloaded archive is unpacked only when the
  // signature published beside it (PackageURL + ".sig") verifies with it. Empty: no update.
  std::string ReleasePublicKey;
  std::string DeviceHostSuffix{kDefaultDeviceHostSuffix};
  std::string WhatIsMyIPURL = "http://ip.tuvaris.dev";
  // Captchas and login attempts one client address may ask for per minute (all at once
  // or spread out); 0 turns the limit off.
  int64_t CaptchaPerMinute = 30;
  int64_t LoginPerMinute = 10;
  // Limits of what a client may hold before it has proven anything.
  Duration ClassifyTimeout = std::chrono::seconds(10);  // first bytes on the bridge port
  Duration HeadTimeout = std::chrono::seconds(10);      // a request head on the web port
  Duration BodyIdleTimeout = std::chrono::seconds(30);  // a request body without a byte
  int64_t BodyLimit = 1 << 20;                          // bytes of a request body by default
  int64_t ConnsPerAddress = 256;                        // per source address on the web port
  // Per source address on the bridge port. One NAT address can hide many devices (each
  // holds three or four connections): a fleet behind one address needs this raised.
  int64_t BridgeConnsPerAddress = 256;
  int64_t FileReserve = 1024;  // descriptors kept from the web and bridge ports' connections
  int64_t HTTP2MaxStreams = 16;                         // concurrent streams per connection
  int64_t HTTP2BufferLimit = 4 << 20;                   // request bytes held per connection
  // Event streams (GET /v1/sse) open at once, per client address and in all, and how
  // long a stream the server made stays without a subscriber.
  int64_t EventStreamsPerAddress = 4;
  int64_t EventStreamsTotal = 32;
  Duration EventStreamIdle = std::chrono::minutes(10);
  // The bearer token a scrape of GET /metrics carries; empty: only loopback callers may
  // scrape, without a token.
  std::string MetricsToken;
  // Days the audit log (sys_logs) keeps its rows; 0 keeps them for ever.
  int64_t AuditKeepDays = 90;

  template <class V> void visit(V& v) {
    v("AdminPassword", AdminPassword); v("DevAccountSeed", DevAccountSeed);
    v("PackagePassword", PackagePassword); v("TelnetPassword", TelnetPassword);
    v("ReleaseURL", ReleaseURL); v("PackageURL", PackageURL);
    v("ReleasePublicKey", ReleasePublicKey);
    v("DeviceHostSuffix", DeviceHostSuffix); v("WhatIsMyIPURL", WhatIsMyIPURL);
    v("CaptchaPerMinute", CaptchaPerMinute); v("LoginPerMinute", LoginPerMinute);
    v("ClassifyTimeout", ClassifyTimeout); v("HeadTimeout", HeadTimeout);
    v("BodyIdleTimeout", BodyIdleTimeout); v("BodyLimit", BodyLimit);
    v("ConnsPerAddress", ConnsPerAddress); v("BridgeConnsPerAddress", BridgeConnsPerAddress);
    v("FileReserve", FileReserve);
    v("HTTP2MaxStreams", HTTP2MaxStreams); v("HTTP2BufferLimit", HTTP2BufferLimit);
    v("EventStreamsPerAddress", EventStreamsPerAddress); v("EventStreamsTotal", EventStreamsTotal);
    v("EventStreamIdle", EventStreamIdle);
    v("MetricsToken", MetricsToken);
    v("AuditKeepDays", AuditKeepDays);
  }
};

struct Config {
  int64_t Port = 0;
  std::string Domain;
  int32_t StartPort = 0;
  int32_t EndPort = 0;
  bool Compress = false;
  bool Crypt = false;
  std::string ConnType;
  // The P2P rendezvous: three UDP ports from P2PPort on (0: none), and the address told
  // to the peers (empty: Domain).
  int64_t P2PPort = 0;
  std::string P2PIP;
  WebConfig Web;
  LogConfig Log;
  SettingsConfig Settings;

  template <class V> void visit(V& v) {
    v("Port", Port); v("Domain", Domain); v("StartPort", StartPort); v("EndPort", EndPort);
    v("Compress", Compress); v("Crypt", Crypt); v("ConnType", ConnType);
    v("P2PPort", P2PPort); v("P2PIP", P2PIP);
    v("Web", Web); v("Log", Log); v("Settings", Settings);
  }

  // {"port":..,"domain":..,"start_port":..,...} as the API shows it.
  std::string ToJson() const;
  // The reduced record printed by -f: {"port":..,"domain":..,"web":{"port":..}}.
  std::string ConfJson() const;
};

struct TVDWebConfig {
  std::string Username;
  std::string Password;
  int64_t Port = 0;
  std::string Bind = "127.0.0.1";  // the address the local web service listens on

  template <class V> void visit(V& v) {
    v("Username", Username); v("Password", Password); v("Port", Port);
    v("Bind", Bind);
  }
};

// One entry of a settings form.
struct Form {
  std::string name, type, key;
  std::string value_json;  // any JSON value
  std::string style;
  std::optional<std::vector<std::string>> options;

  std::string ToJson() const;
};

// The daemon's own log: level ("debug", "info", "warn", "error"; empty is info) and the
// folder of its rotating files (empty: configs/logs beside the executable).
struct TVDLogConfig {
  std::string Level;
  std::string Dir;

  template <class V> void visit(V& v) { v("Level", Level); v("Dir", Dir); }
};

// One health check ([[HealthCheck]]): every Interval each target is probed - a TCP
// connect, or, with HttpUrl (a path such as "/health"), GET http://<target><HttpUrl>
// answered 2xx - within Timeout. After MaxFail failures in a row the daemon reports the
// target unhealthy, and healthy again after its next success. A target is written as it
// stands in the tunnel's or host's target list, which the server matches it against.
struct TVDHealthCheck {
  std::optional<std::vector<std::string>> Targets;
  std::string Target;  // a single target, instead of or besides Targets
  Duration Interval = std::chrono::seconds(10);
  Duration Timeout = std::chrono::seconds(3);
  int64_t MaxFail = 3;
  std::string HttpUrl;

  template <class V> void visit(V& v) {
    v("Targets", Targets); v("Target", Target); v("Interval", Interval); v("Timeout", Timeout);
    v("MaxFail", MaxFail); v("HttpUrl", HttpUrl);
  }
  // Target and Targets together, in that order.
  std::vector<std::string> AllTargets() const;
};

// One folder served to file-mode tunnels ([[File]]): request paths under Prefix map to
// files under Folder.
struct TVDFileFolder {
  std::string Prefix;
  std::string Folder;

  template <class V> void visit(V& v) { v("Prefix", Prefix); v("Folder", Folder); }
};

struct TVDConfig {
  int64_t ID = 0;
  std::string Remark;
  std::string ServerAddr;
  std::string Vkey;
  std::string ConnType;
  // The daemon's own keys. The server writes its device host suffix into each package;
  // WhatIsMyIPURL (http only) tells the daemon its public address, empty: not asked.
  std::string DeviceHostSuffix{kDefaultDeviceHostSuffix};
  std::string WhatIsMyIPURL;
  TVDWebConfig Web;
  std::string VidmoraAPI;  // host:port of the video recorder behind /vidmora; empty: none
  TVDLogConfig Log;
  std::vector<TVDHealthCheck> HealthCheck;
  std::vector<TVDFileFolder> File;

  template <class V> void visit(V& v) {
    v("ID", ID); v("Remark", Remark); v("ServerAddr", ServerAddr); v("Vkey", Vkey);
    v("ConnType", ConnType); v("DeviceHostSuffix", DeviceHostSuffix); v("WhatIsMyIPURL", WhatIsMyIPURL);
    v("VidmoraAPI", VidmoraAPI); v("Web", Web); v("Log", Log); v("HealthCheck", HealthCheck); v("File", File);
  }

  Result<void> Encode(std::ostream& out) const;
  // Host and port when ServerAddr splits at ":" into exactly two parts; else {"", 0}.
  std::pair<std::string, int64_t> Addr() const;
  // The three connection settings of the daemon's console.
  std::vector<Form> ConfigForms() const;
  std::string ToJson() const;
};

// The engine's configuration. Built once at start from these defaults and four values
// of Config, and handed to the engine's parts that use it (the task manager, the host
// proxy's mode).
struct VardeConfig {
  std::string HTTPProxyIP;
  int64_t HTTPProxyPort = 0;
  bool HTTPSJustProxy = false;
  std::string HTTPSDefaultCertFile;
  std::string HTTPSDefaultKeyFile;
  std::string BridgeType = "tcp";
  int64_t BridgePort = 8024;
  int64_t WebPort = 0;
  std::string BridgeIP = "0.0.0.0";
  std::string PublicVkey;
  uint64_t FlowStoreInterval = 1;  // minutes; 0 = no periodic store
  bool HTTPCache = false;
  int64_t HTTPCacheLength = 100;
  uint64_t DisconnectTimeout = 60;  // seconds; 0 is read as 60
  bool HTTPAddOriginHeader = true;
  bool IPLimit = false;
  std::string AllowPorts;
  bool SystemInfoDisplay = false;
  std::string P2PIP;
  int64_t P2PPort = 0;
};

// Reads path into cfg. A file that cannot be examined gives "配置文件不存在" and leaves
// cfg untouched; keys present override fields, others keep their values.
Result<void> ParseToml(const std::string& path, Config& cfg);
Result<void> ParseToml(const std::string& path, TVDConfig& cfg);
// Same, from text (the path is only used in messages).
Result<void> ParseTomlText(std::string_view text, Config& cfg);
Result<void> ParseTomlText(std::string_view text, TVDConfig& cfg);

// Writes the record as TOML; the file is created with mode 0600 or truncated.
Result<void> SaveToml(const std::string& path, const Config& cfg);
Result<void> SaveToml(const std::string& path, const TVDConfig& cfg);
std::string EncodeToml(const Config& cfg);
std::string EncodeToml(const TVDConfig& cfg);

// Splits "host:port" as a network address ("[::1]:80" gives "::1" and "80").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace tuv
