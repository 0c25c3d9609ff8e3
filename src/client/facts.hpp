#pragma once
// What the daemon tells the server about its device: the remark document announced with
// the device's own host (system, architecture, version, addresses, login time, the
// recorder API), and the pieces it is made of.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/platform.hpp"
#include "base/result.hpp"

namespace tuv::client {

namespace asio = boost::asio;

// The processor architecture as the server's rules read it (its ARM executable goes to
// every architecture beginning with "arm"; "mipsle" cannot be upgraded), from the
// kernel's machine name (uname -m):
//
//   x86_64, amd64, x64                        amd64
//   i386, i486, i586, i686, x86               386
//   aarch64, arm64, armv8*                    arm64 (armv8l, a 32-bit system: armv7)
//   armv7*                                    armv7
//   armv6*                                    armv6
//   armv5*                                    armv5
//   mips, mips64 on a little-endian system    mipsle
//   mipsel, mips64el, mipsle                  mipsle
//   mips, mips64 on a big-endian system       mips, mips64
//   ppc64le, ppc64, riscv64, s390x            the same
//   loongarch64                               loong64
//   anything else                             lower-cased as it stands
//
// The kernel names MIPS machines "mips" or "mips64" whatever their byte order, so the
// byte order of the running program decides.
std::string NormalizeArch(std::string_view machine, bool little_endian);
// The table applied to this machine.
std::string MachineArch();

// The device's address in its own network: the local address of its connection to the
// server (the interface the device reaches the world through) when that is a
// non-loopback IPv4 address, else the first non-loopback IPv4 address of an interface
// that is up; empty when there is none.
std::string IntranetIp(std::string_view bridge_local_address);

struct DeviceFacts {
  std::string remark;
  std::string system = platform::SystemName();
  std::string arch;
  std::string version;
  std::string eip;  // public address, when a what-is-my-IP service is configured
  std::string iip;
  std::chrono::system_clock::time_point login_time{};
  std::string vidmora_api;
};

// The remark document: keys in the server's order, empty texts left out, login_time
// and ssh always present.
std::string DeviceRemarkJson(const DeviceFacts& f);

// Asks the what-is-my-IP service at url (http://) for the device's public address
// within `limit`. The answer's body, trimmed, must be an IP address.
asio::awaitable<Result<std::string>> FetchPublicIp(std::string url, std::chrono::nanoseconds limit);

}  // namespace tuv::client
