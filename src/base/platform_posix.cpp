/*
 * Answers questions about the host with Linux calls and keeps no state between them. A query that
 * fails gives a plain value instead of an exception: an empty string or path, -1, or 0. PortUsed
 * finds its answer by trying to take the port itself and releasing it at once, so the answer holds
 * just for that moment.
 */
#include "base/platform.hpp"

#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/utils.hpp"

namespace tuv::platform {

void Init() {
  // The daemon's threads allocate little, and a second arena would stay resident for the
  // I/O thread alone.
  mallopt(M_ARENA_MAX, 1);
}

const char* SystemName() { return "linux"; }

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::string MachineName() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return u.machine;
}

// The loop ends at the first address found, and every path after getifaddrs succeeds reaches
// freeifaddrs.
std::string FirstInterfaceIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    const uint32_t a = ntohl(sin->sin_addr.s_addr);
    if ((a >> 24) == 127 || a == 0) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

int SocketReceiveBuffer(int64_t socket) {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return -1;
  return size;
}

void SetCloseOnExec(int64_t socket) { ::fcntl(static_cast<int>(socket), F_SETFD, FD_CLOEXEC); }

// pread leaves the descriptor's own position alone, so concurrent readers can share one
// descriptor.
int64_t ReadAt(int fd, void* buf, size_t n, int64_t off) { return ::pread(fd, buf, n, off); }

uint64_t OpenFilesLimit() {
  rlimit rl{};
  // 0 stands for both an unknown and an unlimited number.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return rl.rlim_cur;
}

}  // namespace tuv::platform

namespace tuv {

// (base/utils.hpp) Only the server asks, on Linux.
bool PortUsed(std::string_view protocol, int64_t port) {
  if (port < 0 || port > 65535) return true;
  const bool udp = protocol == "udp";
  // Both families, as a listener on all addresses would take them.
  int fd = ::socket(AF_INET6, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  int rc;
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // For UDP this option would let bind succeed beside another socket that also sets it, hiding a
    // used port.
    if (!udp) {
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    if (!udp) {
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0 && !udp) rc = ::listen(fd, 1);
  // Saved first because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0 && udp) std::printf("listen udp :%lld: bind: %s\n", static_cast<long long>(port), std::strerror(err));
  return rc != 0;
}

}  // namespace tuv
