#pragma once
// Cleartext HTTP/2 on the web port: a connection that starts with the client preface
// (prior knowledge) or an HTTP/1.1 request that asks for "Upgrade: h2c" is served by
// nghttp2; every stream's request goes to the same Handler as HTTP/1.1 requests.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "web/server.hpp"

namespace tuv::web::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Options {
  std::chrono::nanoseconds idle = std::chrono::seconds(60);  // no open stream and no frame
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  uint64_t body_limit = 1ull << 20;  // per stream, unless the head hook names another
  // A stream whose request receives nothing for this long is reset; zero: never.
  std::chrono::nanoseconds body_idle = std::chrono::seconds(30);
  uint32_t max_streams = 16;              // SETTINGS_MAX_CONCURRENT_STREAMS
  uint64_t buffer_limit = 4ull << 20;     // request-body bytes held across all streams
  // Asked about every request whose body is still to come, before its body is handed on.
  HeadHook head_hook;
};

// True when the request asks to switch to h2c (Upgrade: h2c with HTTP2-Settings).
bool WantsUpgrade(const Request& req);
// The "101 Switching Protocols" head sent before serving HTTP/2 on an upgraded connection.
inline constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";

// Serves the connection until it closes. `received`: bytes already read from it;
// `upgrade`: the request that asked for h2c (answered as stream 1). `idle` tells the
// server whether a request is in progress. Returns once every stream's handler is done.
asio::awaitable<void> Serve(beast::tcp_stream& stream, tcp::endpoint remote, std::string received,
                            std::optional<Request> upgrade, const Handler& handler, std::atomic<bool>& idle,
                            Options options);

}  // namespace tuv::web::h2
