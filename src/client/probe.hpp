#pragma once
// Outgoing connections of the daemon bounded in time: a TCP connect, and a small
// HTTP/1.0 GET for its own probes (health checks, the public-address service) - one
// request on a new connection, the answer read to its end, bounded in time and size.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "transport/tcp_stream.hpp"

namespace tuv::client {

namespace asio = boost::asio;

// Opens a TCP connection to "host:port" within `limit` ("dial tcp <addr>: i/o timeout"
// after it).
asio::awaitable<Result<std::shared_ptr<transport::TcpStream>>> ConnectWithin(std::string address,
                                                                            std::chrono::nanoseconds limit);

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// GET target from address ("host:port") with the given Host header. Fails when the
// connection, the request or the answer does not complete within `limit`, when the
// answer is not HTTP, or when its body is longer than max_body bytes.
asio::awaitable<Result<HttpAnswer>> HttpGet(std::string address, std::string host, std::string target,
                                            std::chrono::nanoseconds limit, size_t max_body);

// Parses a whole HTTP/1.x answer (status line, head, body); the body is what follows
// the head's empty line.
Result<HttpAnswer> ParseHttpAnswer(std::string_view raw);

}  // namespace tuv::client
