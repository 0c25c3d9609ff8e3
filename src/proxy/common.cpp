#include "proxy/common.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/awaitable.hpp"
#include "base/utils.hpp"

namespace tuv::proxy {

namespace asio = boost::asio;

int64_t BytesToNum(std::span<const char> bytes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : bytes) {
    // A char may be negative; the byte's value from 0 to 255 is wanted.
    const unsigned b = static_cast<unsigned char>(c);
    // Shifts v by as many digits as b has. For "GET", 71 becomes 71 * 100 + 69 = 7169, then 7169 *
    // 100 + 84 = 716984.
    const int64_t scale = b >= 100 ? 1000 : b >= 10 ? 100 : 10;
    // Tested before multiplying, since signed overflow is undefined: v * scale + b fits exactly
    // when v is at most this quotient.
    if (v > (kMax - b) / scale) return kMax;
    v = v * scale + b;
  }
  return v;
}

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole text must be consumed: "80x", " 80" and "+80" fail, "-5" is accepted. After a failure
// out may hold the leading digits, so it counts only when true is returned.
bool parse_int(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

bool IsPort(std::string_view s) {
  int64_t v = 0;
  return parse_int(s, v) && v >= 1 && v <= 65535;
}

std::vector<int> GetPorts(std::string_view text) {
  std::vector<int> out;
  size_t pos = 0;
  // With <= the empty item after a trailing comma is visited as well and then skipped; the last
  // item sets pos to size + 1, which ends the loop.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (auto dash = item.find('-'); dash != std::string_view::npos) {
      std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
      // A second dash disqualifies the item, so "1-2-3" adds nothing.
      if (b.find('-') == std::string_view::npos && IsPort(a) && IsPort(b)) {
        int64_t from = 0, to = 0;
        parse_int(a, from);
        parse_int(b, to);
        // Both ends are included. Ports named twice, as in "80,79-81", appear twice in the result.
        for (int64_t p = from; p <= to; p++) out.push_back(static_cast<int>(p));
      }
      continue;
    }
    if (IsPort(item)) {
      int64_t v = 0;
      parse_int(item, v);
      out.push_back(static_cast<int>(v));
    }
  }
  return out;
}

bool TestTCPPort(int port) {
  // Keeps the cast to 16 bits below exact. Port 0 passes and lets the system pick a free port.
  if (port < 0 || port > 65535) return false;
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::tcp::v4(), static_cast<uint16_t>(port));
  a.open(ep.protocol(), ec);
  // as the tunnel servers' own listeners do, so that connections of a closed server
  // still in TIME_WAIT do not count as a taken port
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

// Unlike the TCP test this sets no reuse_address: on Linux that option can let two UDP sockets
// share a port, and a taken one would look free.
bool TestUDPPort(int port) {
  if (port < 0 || port > 65535) return false;
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  asio::ip::udp::endpoint ep(asio::ip::udp::v4(), static_cast<uint16_t>(port));
  s.open(ep.protocol(), ec);
  if (!ec) s.bind(ep, ec);
  return !ec;
}

bool IsPublicIP(std::string_view text) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  asio::ip::address_v4 v4;
  if (addr.is_v4()) {
    v4 = addr.to_v4();
  } else if (addr.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  } else {
    return false;
  }
  const auto b = v4.to_bytes();
  if (b[0] == 127) return false;                      // loopback
  if (b[0] == 169 && b[1] == 254) return false;       // link-local unicast
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;  // link-local multicast
  if (b[0] == 10) return false;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  return true;
}

Result<std::string> GetIntranetIp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail("get intranet ip error");
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // An interface entry can come without an address, so the pointer is tested before the family.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    // address_v4 takes the number in host byte order, while sockaddr_in holds network order.
    asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    if (a.is_loopback()) continue;
    found = a.to_string();
  }
  // The loop ends by its condition and not by a return, so the list is freed on both outcomes.
  freeifaddrs(list);
  if (found.empty()) return fail("get intranet ip error");
  return found;
}

namespace {

constexpr auto kExternalIpTimeout = std::chrono::seconds(5);
constexpr size_t kExternalIpAnswerLimit = 4096;

struct ExternalIpCache {
  std::mutex mu;
  std::string ip;
};
ExternalIpCache& external_ip_cache() {
  static ExternalIpCache cache;
  return cache;
}

// GET /raw on host[:port] of an "http://" URL; the answer's body, or empty.
asio::awaitable<std::string> fetch_raw(std::string url) {
  using namespace asio::experimental::awaitable_operators;
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) co_return std::string();
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority, port = "80";
  const size_t host_end = authority.starts_with('[') ? authority.find(']') : 0;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && host_end != std::string_view::npos &&
                                         colon > host_end && (host_end > 0 || authority.find(':') == colon)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) co_return std::string();
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::socket sock(ex);
  std::string answer;
  auto exchange = [&]() -> asio::awaitable<void> {
    auto [rec, results] = co_await resolver.async_resolve(std::string(host), std::string(port), kTuple);
    if (rec) co_return;
    auto [cec, ep] = co_await asio::async_connect(sock, results, kTuple);
    if (cec) co_return;
    const std::string req = "GET /raw HTTP/1.0\r\nHost: " + std::string(authority) +
                            "\r\nUser-Agent: tuvaris\r\nConnection: close\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kTuple);
    if (wec) co_return;
    char buf[1024];
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
      answer.append(buf, n);
      if (ec || answer.size() > kExternalIpAnswerLimit) break;
    }
  };
  asio::steady_timer timer(ex, kExternalIpTimeout);
  co_await (exchange() || timer.async_wait(kTuple));
  auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) co_return std::string();
  // an error page is no address: only an address is kept
  std::string ip(TrimSpace(std::string_view(answer).substr(body + 4)));
  boost::system::error_code ec;
  asio::ip::make_address(ip, ec);
  co_return ec ? std::string() : ip;
}

}  // namespace

asio::awaitable<std::string> GetExternalIp(std::string what_is_my_ip_url) {
  auto& cache = external_ip_cache();
  {
    std::lock_guard lock(cache.mu);
    if (!cache.ip.empty()) co_return cache.ip;
  }
  std::string ip = co_await fetch_raw(std::move(what_is_my_ip_url));
  if (!ip.empty()) {
    std::lock_guard lock(cache.mu);
    cache.ip = ip;
  }
  co_return ip;
}

asio::awaitable<std::string> GetServerIpByClientIp(std::string client_ip, std::string what_is_my_ip_url) {
  if (IsPublicIP(client_ip)) co_return co_await GetExternalIp(std::move(what_is_my_ip_url));
  auto ip = GetIntranetIp();
  co_return ip ? *ip : std::string();
}

std::string GetRunPath() {
  std::error_code ec;
  if (std::filesystem::is_directory("/etc/varde", ec)) return "/etc/varde";
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // ec now holds the result of read_symlink; without /proc the current folder is used.
  if (ec) return ".";
  return exe.parent_path().string();
}

Result<std::string> ReadAllFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": no such file or directory");
  std::ostringstream ss;
  // For an empty file this sets the fail state of ss, yet str() still gives the empty text, so it
  // is not an error.
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  return exists || ec;  // an error leaves the question open: say yes
}

int64_t GetIntNoErrByStr(std::string_view s) {
  int64_t v = 0;
  // " 42 " gives 42; "42x" and an empty text give 0.
  return parse_int(trim(s), v) ? v : 0;
}

std::string GetWriteStr(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    out += i;
    out += "*#*";
  }
  return out;
}

void BinaryWrite(std::string& buf, const std::vector<std::string>& items) {
  const std::string body = GetWriteStr(items);
  // The length covers the separators too: the single item "ab" makes the body "ab*#*" and the
  // length bytes 05 00 00 00. The body must stay below 4 GiB to fit.
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; i++) buf.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  buf += body;
}

}  // namespace tuv::proxy
