#pragma once
// The thread a public connection is served on. The streams to a device live on one
// thread (the context its tunnel multiplexer runs on); a connection served there opens
// its stream, sends the link and relays with plain calls instead of hops between
// threads. Every proxy makes this choice here, once per connection, as soon as it knows
// the connection's device: the port servers, the HTTPS pass-through and the secret-mode
// hand-off through DealClient, the host proxy's HTTP front end at its first request.
// The relay then finds both of its streams on that thread already.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "proxy/net_bridge.hpp"
#include "transport/stream.hpp"

namespace tuv::proxy {

// Runs `serve` (the rest of the connection's work) on the thread of client_id's device
// streams, moving the connection's socket there first, and returns at once. Where the
// device has no such thread (not connected, or its streams share the contexts), where
// the caller runs there already, or where the connection cannot move (a TLS stream keeps
// its socket), `serve` runs in the caller's coroutine instead and is awaited. Nothing of
// the connection may be pending; `serve` keeps alive whatever it needs.
boost::asio::awaitable<void> ServeAtDevice(NetBridge& bridge, int64_t client_id, transport::Stream& c,
                                           boost::asio::awaitable<void> serve);

}  // namespace tuv::proxy
