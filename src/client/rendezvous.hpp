#pragma once
// Meeting a P2P peer through the server's three rendezvous ports: from one UDP socket
// register "<key>*#*<role>" at each, wait for the first answer, the peer's public
// address ("ip:port"), then send the peer a few datagrams so that the NATs on the way
// let its packets in. The visitor's role is "p2pv"; the provider's "p2pp".

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.hpp"

namespace tuv::client {

namespace asio = boost::asio;
using udp = asio::ip::udp;

inline constexpr std::string_view kVisitorRole = "p2pv";
inline constexpr std::string_view kProviderRole = "p2pp";
// The server lets a visitor wait 20 seconds; a little more covers the way there and back.
inline constexpr std::chrono::seconds kMeetLimit{22};

// "ip:port", as the rendezvous writes addresses.
std::string EndpointText(const udp::endpoint& ep);

// An IPv4 "ip:port" answer; anything else is not one.
std::optional<udp::endpoint> ParsePeerAddress(std::string_view text);

// The first rendezvous port as the bridge told it ("P2PIP:P2PPort"); an empty host
// stands for the bridge's own host (bridge_addr, "host:port").
asio::awaitable<Result<udp::endpoint>> ResolveRendezvous(std::string announced, std::string bridge_addr);

struct Meeting {
  udp::endpoint peer;                    // the first answer
  std::array<udp::endpoint, 3> servers;  // the three rendezvous ports
  size_t answered_by = 0;                // which of them gave it
};

// Registers at the three ports from sock (bound, IPv4) and waits for the peer's address
// for up to limit, registering again every 2 seconds meanwhile. Datagrams from anyone
// but the three servers are passed over. Fails with "p2p rendezvous timed out". The
// other two servers' answers come later, on the same socket.
asio::awaitable<Result<Meeting>> MeetPeer(udp::socket& sock, udp::endpoint server, std::string key,
                                          std::string_view role,
                                          std::chrono::steady_clock::duration limit = kMeetLimit);

// A few short datagrams to the peer: the hole its packets come in through.
asio::awaitable<void> Punch(udp::socket& sock, udp::endpoint peer);

}  // namespace tuv::client
