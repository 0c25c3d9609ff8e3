#pragma once
// Listener: anything that hands out accepted streams (TCP, KCP, a multiplexer, the shared
// port's virtual listeners), and the accept loop that serves one.

#include <exception>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "transport/stream.hpp"

namespace tuv::transport {

inline constexpr std::string_view kErrClosedConn = "use of closed network connection";
inline constexpr std::string_view kErrMuxClosed = "the mux has closed";

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. A closed listener fails with a text containing
  // "use of closed network connection" (or "the mux has closed" for a multiplexer).
  virtual asio::awaitable<Result<StreamPtr>> accept() = 0;
  virtual void close() = 0;
  virtual std::string address() const = 0;
};

using ConnHandler = std::function<asio::awaitable<void>(StreamPtr)>;

// The accept loop: every accepted connection gets its own task running handler. A closed
// listener ends the loop silently; other accept errors are logged ("Accept error") and
// the loop goes on after a short pause; an empty connection ("nil connection") ends it.
asio::awaitable<void> Accept(Listener& listener, ConnHandler handler);

// The completion of a spawned connection handler: an exception that ended it is logged
// ("connection handler failed", attribute err).
void LogHandlerFailure(std::exception_ptr e);

}  // namespace tuv::transport
