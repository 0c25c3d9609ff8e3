#pragma once
// What the proxies need of the engine's bridge: a stream to a target inside a client's
// network. The engine implements it; the proxies know nothing else of the engine.

#include <array>
#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/metrics.hpp"
#include "base/result.hpp"
#include "model/records.hpp"
#include "transport/conn.hpp"
#include "transport/stream.hpp"
#include "transport/tls.hpp"

namespace tuv::proxy {

class CopyPools;

// What the proxies count, taken from the process's metrics once (each may be null).
struct ProxyCounters {
  // Public connections the admission check refused: over the client's traffic limit, at
  // its connection limit.
  metrics::Counter* refused_traffic_limit = nullptr;
  metrics::Counter* refused_conn_limit = nullptr;
  // The host proxy's answers by status class: 1xx, 2xx, 3xx, 4xx, 5xx (the devices' and
  // its own).
  std::array<metrics::Counter*, 5> host_answers{};
};

class NetBridge {
 public:
  virtual ~NetBridge() = default;
  // t may be null (no tunnel: host proxy, SOCKS5, device access). A file-mode stream
  // switches the link's Crypt and Compress off. link must live until the call completes.
  virtual boost::asio::awaitable<Result<transport::StreamPtr>> SendLinkInfo(int64_t client_id, transport::Link& link,
                                                                            model::TunnelPtr t) = 0;
  // Where the streams to the client's device live, when that is one thread's executor
  // (its tunnel multiplexer's): a connection served there opens, announces and relays
  // its stream with plain calls (ServeAtDevice places connections by it). Nothing when
  // the device is not connected or shares.
  virtual std::optional<boost::asio::any_io_executor> HomeExecutor(int64_t client_id) {
    (void)client_id;
    return std::nullopt;
  }
  // The copy workers of the relays through this bridge (they outlive its streams).
  virtual CopyPools& copy_pools() = 0;
  // What the server's end of an encrypted link shows (the engine's identity).
  virtual transport::TlsServerConfigPtr link_tls() const = 0;
  // Where the proxies count.
  virtual const ProxyCounters& counters() const {
    static const ProxyCounters none;
    return none;
  }
};

}  // namespace tuv::proxy
