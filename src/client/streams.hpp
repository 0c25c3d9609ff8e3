#pragma once
// Serving one tunnel stream: read the Link the server sends first, connect to its target
// inside the device's network within the link's time-out, wrap the stream as the link
// says (TLS, else Snappy framing) exactly as the server wrapped its end, and relay.
// For "udp" links one datagram is one write on the stream, both ways.

#include <boost/asio/awaitable.hpp>

#include "transport/stream.hpp"

namespace tuv::client {
class Activity;
}

namespace tuv::client {

namespace asio = boost::asio;

// The largest datagram carried; the server cuts longer ones to this size as well.
inline constexpr size_t kDatagram = 1672;

class P2PProvider;

// Links and failures are counted in activity when it is given. A "p2p" link (a P2P
// tunnel's target) goes to p2p; without one it is dropped.
asio::awaitable<void> ServeTunnelStream(transport::StreamPtr s, std::shared_ptr<Activity> activity = nullptr,
                                        std::shared_ptr<P2PProvider> p2p = nullptr);

}  // namespace tuv::client
