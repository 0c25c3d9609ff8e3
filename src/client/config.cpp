#include "client/config.hpp"

#include <cctype>
#include <charconv>
#include <set>

#include "base/utils.hpp"

namespace tuv::client {
namespace {

bool valid_port(std::string_view p, bool zero_ok) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && ptr == p.data() + p.size() && v >= (zero_ok ? 0 : 1) && v <= 65535;
}

// "host:port" with a non-empty host and a port of 1..65535.
Result<void> check_address(const std::string& key, const std::string& value) {
  if (value.empty()) return fail(key + ": missing (host:port)");
  auto hp = SplitHostPort(value);
  if (!hp) return fail(key + ": " + hp.error().message());
  if (hp->first.empty()) return fail(key + ": " + value + " has no host");
  for (char c : hp->first)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(".-_:%").find(c) == std::string_view::npos)
      return fail(key + ": " + value + " is not a host name or address");
  if (!valid_port(hp->second, false)) return fail(key + ": " + value + " has no valid port");
  return ok();
}

bool valid_host_name(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.') return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  return s.find("..") == std::string_view::npos;
}

}  // namespace

Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return fail("only http:// URLs are supported");
  std::string_view rest = url.substr(scheme.size());
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.empty()) return fail("no host in " + std::string(url));
  for (char c : authority)  // it becomes the Host header as it stands
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view(".-_:[]").find(c) == std::string_view::npos)
      return fail("bad character in the host of " + std::string(url));
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("bad character in " + std::string(url));
  HttpUrl out;
  out.host = std::string(authority);
  // a port is there when the last colon comes after any IPv6 bracket
  auto colon = authority.rfind(':');
  auto bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    out.address = std::string(authority);
    if (!valid_port(authority.substr(colon + 1), false)) return fail("bad port in " + std::string(url));
  } else {
    out.address = std::string(authority) + ":80";
  }
  auto hp = SplitHostPort(out.address);
  if (!hp || hp->first.empty()) return fail("no host in " + std::string(url));
  out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return out;
}

Result<void> ValidateConfig(const TVDConfig& cfg) {
  if (auto st = check_address("ServerAddr", cfg.ServerAddr); !st) return st;
  if (cfg.Vkey.empty()) return fail("Vkey: missing (the device's verify key)");
  if (cfg.Web.Port < 0 || cfg.Web.Port > 65535) return fail("Web.Port: " + std::to_string(cfg.Web.Port) + " is not a port");
  if (!valid_host_name(cfg.DeviceHostSuffix))
    return fail("DeviceHostSuffix: \"" + cfg.DeviceHostSuffix + "\" is not a domain name");
  if (!cfg.WhatIsMyIPURL.empty()) {
    if (auto u = ParseHttpUrl(cfg.WhatIsMyIPURL); !u) return fail("WhatIsMyIPURL: " + u.error().message());
  }
  const std::string& level = cfg.Log.Level;
  if (!level.empty() && level != "debug" && level != "info" && level != "warn" && level != "error")
    return fail("Log.Level: \"" + level + "\" is none of debug, info, warn, error");

  for (size_t i = 0; i < cfg.HealthCheck.size(); i++) {
    const auto& h = cfg.HealthCheck[i];
    const std::string at = "HealthCheck[" + std::to_string(i) + "].";
    auto targets = h.AllTargets();
    if (targets.empty()) return fail(at + "Targets: no target (give Target or Targets)");
    for (const auto& t : targets)
      if (auto st = check_address(at + "Targets", t); !st) return st;
    if (h.Interval < std::chrono::milliseconds(100)) return fail(at + "Interval: must be at least 100ms");
    if (h.Timeout <= Duration(0)) return fail(at + "Timeout: must be above 0");
    if (h.MaxFail < 1) return fail(at + "MaxFail: must be at least 1");
    if (!h.HttpUrl.empty() && h.HttpUrl.front() != '/') return fail(at + "HttpUrl: must be a path beginning with /");
    for (char c : h.HttpUrl)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(at + "HttpUrl: must not hold blanks");
  }

  std::set<std::string> prefixes;
  for (size_t i = 0; i < cfg.File.size(); i++) {
    const auto& f = cfg.File[i];
    const std::string at = "File[" + std::to_string(i) + "].";
    if (f.Prefix.empty() || f.Prefix.front() != '/') return fail(at + "Prefix: must begin with /");
    if (f.Prefix.find("..") != std::string::npos || f.Prefix.find('\\') != std::string::npos)
      return fail(at + "Prefix: must not hold .. or \\");
    if (f.Folder.empty()) return fail(at + "Folder: missing");
    std::string p = f.Prefix;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!prefixes.insert(p).second) return fail(at + "Prefix: " + f.Prefix + " is given twice");
  }
  return ok();
}

Result<TVDConfig> LoadConfig(const std::string& path) {
  TVDConfig cfg;
  if (auto st = ParseToml(path, cfg); !st) return fail(path + ": " + st.error().message());
  if (auto st = ValidateConfig(cfg); !st) return fail(path + ": " + st.error().message());
  return cfg;
}

Result<TVDConfig> LoadConfigText(std::string_view text) {
  TVDConfig cfg;
  if (auto st = ParseTomlText(text, cfg); !st) return fail(st.error());
  if (auto st = ValidateConfig(cfg); !st) return fail(st.error());
  return cfg;
}

}  // namespace tuv::client
