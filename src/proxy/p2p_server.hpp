#pragma once
// The P2P rendezvous: a UDP service that tells a waiting visitor and a provider each
// other's public address. Both send "<password>*#*<role>" (role "p2pv" for the visitor,
// anything else for the provider); when both are known the server sends each the other's
// address text ("ip:port") from its own socket. A visitor waits up to 20 checks, one
// second apart; its entry is removed when the wait ends, matched or not.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/result.hpp"

namespace tuv::proxy {

namespace asio = boost::asio;

inline constexpr std::string_view kP2PVisitorRole = "p2pv";
inline constexpr size_t kP2PDatagram = 1672;

// One registration as it arrives: the text split at "*#*"; fewer than two parts is not
// a registration. A third part and beyond are not looked at.
struct Registration {
  std::string_view password;
  std::string_view role;
  bool visitor() const { return role == kP2PVisitorRole; }
};
std::optional<Registration> ParseRegistration(std::string_view datagram);

// The address text told to a peer: the IP and the port joined by a colon.
std::string AddressText(const asio::ip::udp::endpoint& ep);

struct P2PTiming {
  int checks = 20;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(1);
};

class P2PServer : public std::enable_shared_from_this<P2PServer> {
 public:
  struct Entry {
    std::optional<asio::ip::udp::endpoint> visitor;
    std::optional<asio::ip::udp::endpoint> provider;
  };

  P2PServer(asio::any_io_executor ex, uint16_t port, P2PTiming timing = {});
  ~P2PServer();

  // Binds 0.0.0.0:port and serves datagrams until Close().
  Result<void> Start();
  void Close();

  // The bound port (the given one, or the system's pick for 0).
  uint16_t port() const { return port_; }
  // Whether an entry for the password exists now.
  bool HasEntry(const std::string& password) const;

 private:
  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> Handle(std::string datagram, asio::ip::udp::endpoint from);
  asio::awaitable<void> VisitorWait(std::string password);

  asio::strand<asio::any_io_executor> strand_;
  uint16_t port_;
  P2PTiming timing_;
  std::unique_ptr<asio::ip::udp::socket> sock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> p2p_;
  bool closed_ = false;                           // on the strand
  std::unordered_set<asio::steady_timer*> waits_;  // visitors' waits, on the strand
};

}  // namespace tuv::proxy
