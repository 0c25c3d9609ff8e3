/*
 * Collects what a device reports about itself and prints it as one JSON document. The architecture
 * and the intranet address are worked out locally, while the public address takes an HTTP request
 * and so a coroutine. The functions share no state; DeviceFacts is the form in which such values
 * reach DeviceRemarkJson.
 */
#include "client/facts.hpp"

#include <algorithm>
#include <bit>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/platform.hpp"
#include "base/time.hpp"
#include "base/utils.hpp"
#include "client/config.hpp"
#include "client/probe.hpp"

namespace tuv::client {

std::string NormalizeArch(std::string_view machine, bool little_endian) {
  std::string m(TrimSpace(machine));
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto starts = [&](std::string_view p) { return m.rfind(p, 0) == 0; };
  if (m == "x86_64" || m == "amd64" || m == "x64") return "amd64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return "386";
  // Must come before the "armv8" prefix test below, which would turn it into arm64.
  if (m == "armv8l") return "armv7";  // a 32-bit system on a 64-bit processor
  if (m == "aarch64" || m == "arm64" || starts("armv8")) return "arm64";
  if (starts("armv7")) return "armv7";
  if (starts("armv6")) return "armv6";
  if (starts("armv5")) return "armv5";
  if (m == "mipsel" || m == "mips64el" || m == "mipsle" || m == "mips64le") return "mipsle";
  if (m == "mips" || m == "mips64") return little_endian ? "mipsle" : m;
  if (m == "loongarch64") return "loong64";
  return m;
}

std::string MachineArch() {
  const std::string m = platform::MachineName();
  if (m.empty()) return "";
  return NormalizeArch(m, std::endian::native == std::endian::little);
}

std::string IntranetIp(std::string_view bridge_local_address) {
  if (auto hp = SplitHostPort(bridge_local_address)) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(hp->first, ec);
    // An IPv6, loopback or unspecified address, or text that is no address, falls through to the
    // interface search.
    if (!ec && a.is_v4() && !a.is_loopback() && !a.is_unspecified()) return a.to_string();
  }
  return platform::FirstInterfaceIPv4();
}

std::string DeviceRemarkJson(const DeviceFacts& f) {
  // The ordered type keeps insertion order, so the order of the calls below is the key order of
  // the document.
  nlohmann::ordered_json j;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("remark", f.remark);
  put("system", f.system);
  put("arch", f.arch);
  put("version", f.version);
  put("eip", f.eip);
  put("iip", f.iip);
  j["login_time"] = Time::Local(f.login_time).RFC3339();
  j["ssh"] = nlohmann::ordered_json::object();
  put("vidmora_api", f.vidmora_api);
  return j.dump();
}

asio::awaitable<Result<std::string>> FetchPublicIp(std::string url, std::chrono::nanoseconds limit) {
  auto u = ParseHttpUrl(url);
  if (!u) co_return fail(u.error());
  auto answer = co_await HttpGet(u->address, u->host, u->target, limit, 256);
  if (!answer) co_return fail(answer.error());
  if (answer->status != 200) co_return fail("status " + std::to_string(answer->status));
  const std::string text(TrimSpace(answer->body));
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) co_return fail("the answer is not an IP address");
  // IPv6 answers pass as well; the address is printed anew from its parsed form, not echoed from
  // the body.
  co_return a.to_string();
}

}  // namespace tuv::client
