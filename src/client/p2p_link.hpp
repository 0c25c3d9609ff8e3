#pragma once
// The direct path of a P2P tunnel, once the rendezvous has put the two ends in touch: a
// KCP session over the very UDP socket that met the peer (its NAT mapping is the one the
// peer knows), one endpoint and one session per visitor connection. The visitor dials
// the session; the device accepts it and connects it to the tunnel's target. KCP has no
// end of stream: each end closes its endpoint when its relay ends, and the other side
// notices by the session's silence (a short idle time-out, with keep-alives while the
// connection is merely quiet).

#include <chrono>
#include <functional>
#include <span>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.hpp"
#include "transport/stream.hpp"

namespace tuv::transport {
class KcpEndpoint;
}

namespace tuv::client {

namespace asio = boost::asio;

struct PeerSession {
  transport::StreamPtr stream;
  std::shared_ptr<transport::KcpEndpoint> endpoint;  // close it when the stream is done
};

// Datagrams on the path's socket that are not KCP (punches, the rendezvous' later
// answers), on the socket's executor.
using ForeignDatagram = std::function<void(std::span<const char>, const asio::ip::udp::endpoint&)>;

// The visitor's end: a session to peer over sock.
Result<PeerSession> DialPeer(asio::ip::udp::socket sock, asio::ip::udp::endpoint peer, ForeignDatagram foreign = {});

// The device's end: takes the visitor's session on sock (within accept_limit), connects
// it to target and relays until either side ends.
asio::awaitable<Result<void>> ServePeer(asio::ip::udp::socket sock, asio::ip::udp::endpoint peer,
                                        std::string target,
                                        std::chrono::steady_clock::duration accept_limit = std::chrono::seconds(15));

}  // namespace tuv::client
