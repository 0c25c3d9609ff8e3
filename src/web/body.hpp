#pragma once
// Streamed request and response bodies.
//
// A route marked StreamBody(limit) gets its request body as it arrives instead of read
// whole beforehand; any handler may answer with a stream instead of a buffered body:
//
//   v1.POST("/upload", auth, StreamBody(64 << 20), [](Context& c) -> asio::awaitable<void> {
//     std::array<char, 64 * 1024> buf;
//     for (;;) {
//       auto n = co_await c.ReadBody(buf);   // 0 at the end of the body
//       ...
//     }
//   });
//   c.res.set(http::field::content_type, "text/plain");
//   auto st = co_await c.StartStream(size);  // Content-Length; nullopt: chunked
//   st = co_await c.WriteStream(piece);      // waits until the peer took it in
//   st = co_await c.EndStream();
//
// Every write waits for the connection, so a slow peer slows the producer and memory stays
// bounded. On HTTP/1.1 the head and each piece go straight to the connection. Where no
// connection of its own is at hand (HTTP/2 streams, answers decided from a request head)
// the pieces are collected into the buffered answer up to kCollectLimit and sent as one.
//
// The server provides the implementations of these interfaces; handlers use Context.

#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/result.hpp"

namespace tuv::web {

namespace asio = boost::asio;

// The most a streamed answer collects when it cannot be streamed.
inline constexpr uint64_t kCollectLimit = 64ull << 20;

// The request body of a streamed route, read as it arrives.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to buf.size() bytes; 0 once the body has ended. Fails when the connection breaks,
  // nothing arrives within the body's idle time, or the body passes the route's limit
  // ("request body too large").
  virtual asio::awaitable<Result<size_t>> Read(std::span<char> buf) = 0;
  // The whole body has been read.
  virtual bool Done() const = 0;
};

// An answer written as it is produced.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends the status and fields of head; length becomes Content-Length, nullopt means
  // chunked transfer coding.
  virtual asio::awaitable<Result<void>> Start(boost::beast::http::response<boost::beast::http::string_body>& head,
                                              std::optional<uint64_t> length) = 0;
  virtual asio::awaitable<Result<void>> Write(std::span<const char> data) = 0;
  // Ends the body (the last chunk, or a check that the announced length was sent).
  virtual asio::awaitable<Result<void>> End() = 0;
  // Completes when the peer closes the connection or it fails: a long-lived answer that
  // waits for something to send notices a client that left. After this the connection is
  // not used for another request.
  virtual asio::awaitable<void> PeerGone() = 0;
};

}  // namespace tuv::web
