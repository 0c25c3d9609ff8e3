#pragma once
// The tunnel engine's small utility library, shared by the proxies and the task manager.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace tuv::proxy {

// The decimal numerals of the bytes written one after the other and read as one decimal
// number: bytes 1, 2 give 12; "GET" gives 716984. Saturates at INT64_MAX.
int64_t BytesToNum(std::span<const char> bytes);

// A decimal number from 1 to 65535.
bool IsPort(std::string_view s);
// "80,8000-8002" -> 80, 8000, 8001, 8002. Items that are neither a valid port nor a
// range of two valid ports are skipped; a range with a > b adds nothing.
std::vector<int> GetPorts(std::string_view text);

// Whether 0.0.0.0:port can be bound now by that protocol (closed again at once).
bool TestTCPPort(int port);
bool TestUDPPort(int port);

// False for loopback, link-local, private IPv4 ranges and for every address that is not
// IPv4 (an IPv4-mapped IPv6 address counts as IPv4); true otherwise.
bool IsPublicIP(std::string_view ip);
// The first non-loopback IPv4 address of the machine's interfaces.
Result<std::string> GetIntranetIp();
// The server's address as a client at client_ip sees it: for a public client the
// external address (GetExternalIp), else the intranet address; empty when unknown.
boost::asio::awaitable<std::string> GetServerIpByClientIp(std::string client_ip, std::string what_is_my_ip_url);
// The body of a plain HTTP GET of the what-is-my-IP service's "/raw" (an "http://host[:port]"
// URL), trimmed; kept for the rest of the process once it is not empty. Empty on failure.
boost::asio::awaitable<std::string> GetExternalIp(std::string what_is_my_ip_url);
// "/etc/varde" when that folder exists, else the executable's folder.
std::string GetRunPath();
Result<std::string> ReadAllFromFile(const std::string& path);
// False only when the file certainly does not exist.
bool FileExists(const std::string& path);
// Trimmed decimal text as a number; 0 when it is not one.
int64_t GetIntNoErrByStr(std::string_view s);

// Each text followed by "*#*".
std::string GetWriteStr(const std::vector<std::string>& items);
// A 32-bit little-endian length, then GetWriteStr's bytes, appended to buf.
void BinaryWrite(std::string& buf, const std::vector<std::string>& items);

}  // namespace tuv::proxy
