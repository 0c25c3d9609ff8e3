#pragma once
// WebSocket: a route's request upgraded to a websocket (Beast's websocket stream over the
// request's own connection). Reading is the handler's loop; sending goes through a queue
// drained by one writer, so any task on any thread may send and messages never
// interleave. The handler owns the websocket for as long as it runs and ends it with
// Finish before it returns:
//
//   v1.GET("/ws/echo", [](Context& c) -> asio::awaitable<void> {
//     auto ws = co_await WebSocket::Accept(c);      // null: refused, already answered
//     if (!ws) co_return;
//     for (;;) {
//       auto m = co_await ws->Read();
//       if (!m) break;                              // closed, idle, too large, broken
//       ws->Send(std::move(m->data), m->text);
//     }
//     co_await ws->Finish();
//   });
//
// Limits: a message larger than max_message closes the websocket with 1009; no frame
// from the peer within idle (pings are sent at half of it) ends it; unsent messages past
// queue_bytes close it with 1008 (the peer does not keep up). Only HTTP/1.1 upgrades are
// taken: an HTTP/2 request is answered 505 and a request that is no upgrade 400. A
// browser's Origin must name the request's own host unless the route allows any origin.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/result.hpp"
#include "web/context.hpp"
#include "web/server.hpp"

namespace tuv::web {

struct WebSocketOptions {
  bool any_origin = false;
  size_t max_message = 1 << 20;
  std::chrono::nanoseconds idle = std::chrono::seconds(60);
  size_t queue_bytes = 4 << 20;
};

struct WsMessage {
  bool text = true;
  std::string data;
};

// Close codes used here.
inline constexpr uint16_t kWsNormal = 1000;
inline constexpr uint16_t kWsPolicy = 1008;
inline constexpr uint16_t kWsTooBig = 1009;

// Whether a browser's Origin ("https://Example.com:8025") names the request's Host
// (a default port may be left out on either side). An empty origin is never allowed;
// Accept asks only when the request carries one.
bool OriginAllowed(std::string_view origin, std::string_view host);

// The reading limits of a websocket: messages up to o.max_message, no fragmenting of
// what is sent.
template <class NextLayer>
void ApplyReadLimits(beast::websocket::stream<NextLayer>& ws, const WebSocketOptions& o) {
  ws.read_message_max(o.max_message);
  ws.auto_fragment(false);
}

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  // Answers the upgrade and takes the connection over; null when the request was refused
  // (the refusal is the answer already set on c).
  static asio::awaitable<std::shared_ptr<WebSocket>> Accept(Context& c, WebSocketOptions o = {});

  WebSocket(beast::tcp_stream& stream, WebSocketOptions o);
  ~WebSocket();

  // The next whole message. Fails when the peer closed (PeerCloseCode tells how), the
  // websocket was idle too long, a message was too large, or the connection broke.
  asio::awaitable<Result<WsMessage>> Read();
  // Queues a message; from any thread. False when the websocket is closing or the
  // queue is full (then it closes with 1008).
  bool Send(std::string data, bool text = true);
  // Sends the close frame after what is queued; from any thread.
  void Close(uint16_t code = kWsNormal, std::string reason = {});
  // Closes (when not yet closing) and waits until the writer has stopped. Call before the
  // handler returns: the connection is the server's again afterwards.
  asio::awaitable<void> Finish(uint16_t code = kWsNormal, std::string reason = {});

  // The code of the peer's close frame, when it sent one.
  std::optional<uint16_t> PeerCloseCode() const { return peer_code_; }
  bool Closing() const { return closing_.load(); }
  // Bytes queued and not yet written.
  size_t Queued() const { return queued_.load(); }

 private:
  asio::awaitable<void> Writer();
  void Wake();

  beast::websocket::stream<beast::tcp_stream&> ws_;
  WebSocketOptions o_;
  asio::any_io_executor ex_;
  beast::flat_buffer rbuf_;
  // the writer's side, touched only on ex_
  std::deque<WsMessage> queue_;
  asio::steady_timer wake_;
  asio::steady_timer done_;
  bool writer_done_ = false;
  beast::websocket::close_reason close_reason_;
  // any thread
  std::atomic<bool> closing_{false};
  std::atomic<size_t> queued_{0};
  std::optional<uint16_t> peer_code_;
};

}  // namespace tuv::web
