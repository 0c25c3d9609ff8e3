/*
 * Gives the Windows answers to the same platform questions, with the same values for failure: an
 * empty string or path, or -1. Init has to run before the interface scan, which converts addresses
 * through Winsock. The path and adapter queries both guess a buffer size and retry with a larger
 * one when the system says it was too small.
 */
#include "base/platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdlib>
#include <vector>

namespace tuv::platform {

void Init() {
  // Files are bytes: no line-end translation by the C library.
  _fmode = _O_BINARY;
  // Asio starts Winsock itself; the interface scan below may run before it does.
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
}

const char* SystemName() { return "windows"; }

std::filesystem::path ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A truncated path returns the full buffer size, so only n below the size proves the path is
    // whole. The buffer doubles from 260 up to 33280, and a failure at that size gives an empty
    // path.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string MachineName() {
  SYSTEM_INFO si;
  // Reports the real processor even to a 32-bit process running under emulation on x64.
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64: return "aarch64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "i686";
    case PROCESSOR_ARCHITECTURE_ARM: return "armv7";
    default: return "";
  }
}

std::string FirstInterfaceIPv4() {
  ULONG size = 16 * 1024;
  std::vector<char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // An overflow writes the needed size into size for the next try. Adapters can appear between two
  // calls, hence a third try.
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return "";
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      auto* sin = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
      if (!sin || sin->sin_family != AF_INET) continue;
      const uint32_t v = ntohl(sin->sin_addr.s_addr);
      if ((v >> 24) == 127 || v == 0) continue;
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) return text;
    }
  }
  return "";
}

int SocketReceiveBuffer(int64_t socket) {
  int size = 0;
  int len = sizeof size;
  if (::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &len) != 0)
    return -1;
  return size;
}

void SetCloseOnExec(int64_t socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(socket)), HANDLE_FLAG_INHERIT, 0);
}

// The seek moves the descriptor's position, so two threads must not share one descriptor here.
int64_t ReadAt(int fd, void* buf, size_t n, int64_t off) {
  // each reader of the daemon's file server has its own descriptor
  if (_lseeki64(fd, off, SEEK_SET) < 0) return -1;
  return _read(fd, buf, static_cast<unsigned>(n));
}

// 0 means that no limit is known.
uint64_t OpenFilesLimit() { return 0; }

}  // namespace tuv::platform
