#pragma once
// The direct path of a P2P tunnel, once the rendezvous has put the two ends in touch: a
// KCP session over the very UDP socket that met the peer (its NAT mapping is the one the
// peer knows). The visitor dials one session per local connection; the device accepts
// it and connects it to the tunnel's target.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.hpp"
#include "transport/stream.hpp"

namespace tuv::client {

namespace asio = boost::asio;

// The visitor's end: a session to peer over sock.
asio::awaitable<Result<transport::StreamPtr>> DialPeer(asio::ip::udp::socket sock, asio::ip::udp::endpoint peer);

// The device's end: takes the visitor's session on sock (within accept_limit) and relays
// it to target until either side ends.
asio::awaitable<Result<void>> ServePeer(asio::ip::udp::socket sock, asio::ip::udp::endpoint peer,
                                        std::string target,
                                        std::chrono::steady_clock::duration accept_limit = std::chrono::seconds(15));

}  // namespace tuv::client
