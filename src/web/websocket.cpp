#include "web/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"

namespace tuv::web {

namespace websocket = beast::websocket;

namespace {


// "https://Example.com:8025" -> "example.com:8025"
std::string origin_host(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  origin = origin.substr(0, origin.find('/'));
  std::string out(origin);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// A default port may be left out on either side.
bool same_host(std::string origin, std::string host) {
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto strip = [](std::string_view h) {
    // The colon is part of the suffix, so example.com:443 becomes example.com while
    // example.com:8080 keeps its port.
    for (std::string_view p : {":80", ":443"})
      if (h.ends_with(p)) return h.substr(0, h.size() - p.size());
    return h;
  };
  return !origin.empty() && strip(origin) == strip(host);
}

}  // namespace

bool OriginAllowed(std::string_view origin, std::string_view host) {
  return same_host(origin_host(origin), std::string(host));
}

asio::awaitable<std::shared_ptr<WebSocket>> WebSocket::Accept(Context& c, WebSocketOptions o) {
  if (c.exchange.http2) {
    c.Data(505, "text/plain; charset=utf-8", "websocket needs HTTP/1.1");
    co_return nullptr;
  }
  if (!websocket::is_upgrade(c.req)) {
    c.Data(400, "text/plain; charset=utf-8", "websocket upgrade expected");
    co_return nullptr;
  }
  if (auto origin = c.Header("Origin"); !o.any_origin && !origin.empty() &&
                                         !OriginAllowed(origin, c.Header("Host"))) {
    c.Data(403, "text/plain; charset=utf-8", "origin not allowed");
    co_return nullptr;
  }
  c.Hijack();
  auto ws = std::make_shared<WebSocket>(c.exchange.stream, o);
  auto [ec] = co_await ws->ws_.async_accept(c.req, kTuple);
  if (ec) {
    log::debug("websocket handshake failed", {{"err", ec.message()}, {"path", c.Path()}});
    co_return nullptr;
  }
  asio::co_spawn(ws->ex_, ws->Writer(), asio::detached);
  co_return ws;
}

WebSocket::WebSocket(beast::tcp_stream& stream, WebSocketOptions o)
    : ws_(stream), o_(o), ex_(stream.get_executor()), wake_(ex_), done_(ex_) {
  stream.expires_never();  // the websocket keeps its own time
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.idle);
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ApplyReadLimits(ws_, o_);
}

WebSocket::~WebSocket() = default;

// Each failure also calls Close, so Send refuses from then on and Writer leaves its loop.
asio::awaitable<Result<WsMessage>> WebSocket::Read() {
  rbuf_.clear();
  auto [ec, n] = co_await ws_.async_read(rbuf_, kTuple);
  if (ec) {
    if (ec == websocket::error::closed) {
      peer_code_ = static_cast<uint16_t>(ws_.reason().code);
      Close(kWsNormal);  // the writer stops; the close frame was answered already
      co_return fail("websocket closed by the peer");
    }
    if (ec == websocket::error::message_too_big) {
      Close(kWsTooBig, "message too big");
      co_return fail("websocket message too big");
    }
    Close(kWsNormal);
    co_return fail(ec == beast::error::timeout ? std::string("websocket idle") : ec.message());
  }
  WsMessage m;
  m.text = ws_.got_text();
  m.data.assign(static_cast<const char*>(rbuf_.data().data()), rbuf_.size());
  rbuf_.clear();
  // One large message should not pin its memory for the rest of the connection.
  if (rbuf_.capacity() > 64 * 1024) rbuf_.shrink_to_fit();
  co_return m;
}

bool WebSocket::Send(std::string data, bool text) {
  if (closing_) return false;
  const size_t n = data.size();
  // Room is reserved before the test, so two senders cannot both take the last of it. With a limit
  // of 100 and 95 queued, 5 more bytes fit; 6 are given back and close the websocket.
  if (queued_.fetch_add(n) + n > o_.queue_bytes) {
    queued_ -= n;
    Close(kWsPolicy, "too slow");
    return false;
  }
  asio::post(ex_, [self = shared_from_this(), m = WsMessage{text, std::move(data)}]() mutable {
    if (self->writer_done_) return;
    self->queue_.push_back(std::move(m));
    self->Wake();
  });
  return true;
}

void WebSocket::Close(uint16_t code, std::string reason) {
  // The first call decides code and reason: a 1008 from Send survives the handler's later Finish
  // with 1000.
  if (closing_.exchange(true)) return;
  asio::post(ex_, [self = shared_from_this(), code, reason = std::move(reason)] {
    self->close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    self->Wake();
  });
}

// Cancelling with no wait pending does nothing, which is harmless because Writer looks at the
// queue before it sleeps.
void WebSocket::Wake() { wake_.cancel(); }

asio::awaitable<void> WebSocket::Writer() {
  auto self = shared_from_this();
  bool broken = false;
  for (;;) {
    while (!queue_.empty() && !broken) {
      // The local m keeps the bytes alive until the write completes.
      WsMessage m = std::move(queue_.front());
      queue_.pop_front();
      ws_.text(m.text);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(m.data), kTuple);
      queued_ -= m.data.size();
      broken = broken || static_cast<bool>(ec);
    }
    // closing_ is tested after the queue has drained, so messages queued ahead of the close still
    // go out.
    if (broken || closing_) break;
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await wake_.async_wait(kTuple);
  }
  if (!broken && ws_.is_open()) {
    // after a close frame from the peer this answers it; a dead peer fails at once
    auto [ec] = co_await ws_.async_close(close_reason_, kTuple);
    (void)ec;
  }
  closing_ = true;
  writer_done_ = true;
  queue_.clear();
  // writer_done_ is set before this cancel, so Finish sees it when it wakes and tests again.
  done_.cancel();
}

asio::awaitable<void> WebSocket::Finish(uint16_t code, std::string reason) {
  Close(code, std::move(reason));
  // The writer runs on ex_; so does this wait once it has hopped there.
  co_await asio::post(ex_, asio::use_awaitable);
  while (!writer_done_) {
    done_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await done_.async_wait(kTuple);
  }
}

}  // namespace tuv::web
