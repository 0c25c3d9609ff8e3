/*
 * Serves one HTTP/2 connection by moving bytes between the socket and an nghttp2 session. Run
 * reads and passes the bytes to Feed, and the session's callbacks gather each request in a Stream.
 * A finished request goes through Dispatch to Handle, which runs the handler in its own coroutine;
 * Finish turns the answer into a response and Flush writes it. With a head hook set, Check decides
 * on a request while its body is still arriving. These coroutines share the members without a
 * lock, so the socket's executor must run them one at a time.
 */
#include "web/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/utils.hpp"
#include "web/context.hpp"

namespace tuv::web::h2 {

namespace {

using Clock = std::chrono::steady_clock;

// HTTP/2 field names must be lower case. The unsigned char cast keeps bytes above 127 from
// reaching tolower as negative numbers.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// base64url without padding, as HTTP2-Settings carries it.
std::optional<std::string> base64url_decode(std::string_view in) {
  std::string s(in);
  // Base64Decode gets the standard alphabet and padding, so the two URL characters are mapped back
  // and the length is filled to a multiple of four: 6 characters get two '='.
  for (auto& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  auto out = Base64Decode(s);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// One request and its answer. The connection's map and the running Check or Handle share
// ownership, so a Stream can outlive its map entry; code that resumes after a wait looks the id up
// again before it submits anything.
struct Stream {
  int32_t id = 0;
  Request req;
  bool head = false;
  bool too_large = false;
  bool checking = false;    // the head hook has not decided yet
  bool ended = false;       // the request is complete
  bool dispatched = false;  // the handler has the request
  bool answered = false;    // answered from the head: the rest of the body is dropped
  uint64_t limit = 0;       // body limit
  uint64_t buffered = 0;    // request bytes counted against the connection's buffer limit
  Clock::time_point last_data;
  // the answer
  std::string body;
  size_t sent = 0;
};

// Headers HTTP/2 does not carry.
bool hop_by_hop(std::string_view name) {
  for (auto h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "http2-settings"}) {
    if (name == h) return true;
  }
  return false;
}

// Warnings about refused request bodies, at most one every few seconds.
LogThrottle& refusal_log() {
  static LogThrottle t;
  return t;
}

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(beast::tcp_stream& stream, tcp::endpoint remote, const Handler& handler, std::atomic<bool>& idle, Options o)
      : stream_(stream), remote_(remote), handler_(handler), idle_(idle), opts_(o), watchdog_(stream.get_executor()) {}

  ~Conn() {
    if (session_) nghttp2_session_del(session_);
  }

  // Creates the session and queues the server's SETTINGS; nothing reaches the socket before Run
  // flushes. After a false return the destructor still frees the session.
  bool Init(const std::optional<Request>& upgrade) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Conn::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Conn::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Conn::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Conn::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Conn::OnClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Conn::OnFrameSend);
    int rv = nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.max_streams}};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1) != 0) return false;
    if (upgrade) {
      // at() throws when the field is missing, so the request must have passed WantsUpgrade.
      auto settings = base64url_decode(std::string_view(upgrade->at("HTTP2-Settings")));
      if (!settings) return false;
      const bool head = upgrade->method() == http::verb::head;
      if (nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(settings->data()), settings->size(),
                                   head ? 1 : 0, nullptr) != 0) {
        return false;
      }
      // The upgraded request came as HTTP/1.1, so no header callback fires for stream 1. Its
      // Stream is built by hand, already ended, and dispatched here.
      auto st = std::make_shared<Stream>();
      st->id = 1;
      st->req = *upgrade;
      // These fields concern the switch of protocol, not the request the handler gets to see.
      for (auto f : {http::field::upgrade, http::field::connection}) st->req.erase(f);
      st->req.erase("HTTP2-Settings");
      st->head = head;
      st->ended = true;
      streams_[1] = st;
      Dispatch(st);
    }
    return true;
  }

  asio::awaitable<void> Run(std::string received) {
    auto self = shared_from_this();
    last_activity_ = Clock::now();
    asio::co_spawn(stream_.get_executor(), Watchdog(self), asio::detached);
    bool ok = true;
    if (!received.empty()) ok = Feed(received.data(), received.size());
    // This first flush sends the SETTINGS queued by Init, even when no bytes were received in
    // advance.
    if (ok) co_await Flush();
    std::vector<char> buf(16 * 1024);
    auto& sock = stream_.socket();
    while (ok && !closed_) {
      // The session wants neither direction once it has finished, for example after a GOAWAY.
      // Handlers still running keep the loop going, because their answers may yet have to be
      // written.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && running_ == 0) break;
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      last_activity_ = Clock::now();
      if (!Feed(buf.data(), n)) break;
      co_await Flush();
    }
    Close();
    // the handlers still running use the connection: wait for them
    asio::steady_timer t(stream_.get_executor());
    // Handle and Check lower running_ only after their last Flush. stream_, handler_ and idle_ are
    // references to the caller's objects, so returning earlier would leave those coroutines with
    // dangling references.
    while (running_ > 0) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(kTuple);
    }
  }

 private:
  static Conn* Self(void* ud) { return static_cast<Conn*>(ud); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    // Trailers are HEADERS frames too, but with another category; they must not replace the Stream
    // that already holds the request.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<Stream>();
    st->id = frame->hd.stream_id;
    st->req.version(11);  // handlers answer in HTTP/1.1 form; the connection turns it into frames
    st->limit = Self(ud)->opts_.body_limit;
    st->last_data = Clock::now();
    Self(ud)->streams_[st->id] = std::move(st);
    return 0;
  }

  // Rebuilds an HTTP/1.1 style request from the header list: ":authority" becomes Host, and other
  // pseudo-headers such as ":scheme" are ignored.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = Self(ud);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    auto& req = it->second->req;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      req.method_string(v);
      it->second->head = v == "HEAD";
    } else if (n == ":path") {
      req.target(v);
    } else if (n == ":authority") {
      req.set(http::field::host, v);
    } else if (!n.starts_with(':')) {
      // A "host" field behind ":authority" is dropped, so the request keeps a single Host.
      if (n == "host" && req.count(http::field::host)) return 0;
      // insert, unlike set, keeps repeated fields such as several cookie lines.
      req.insert(n, v);
    }
    return 0;
  }

  // Appends a piece of request body if both the stream's limit and the connection's shared limit
  // allow it. With the default 4 MiB shared limit and 10 bytes of it left, a 20-byte piece is
  // refused even on a stream far below its own limit.
  static int OnData(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* ud) {
    auto* self = Self(ud);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto& st = *it->second;
    st.last_data = Clock::now();
    if (st.too_large || st.answered) return 0;
    const bool over_stream = st.req.body().size() + len > st.limit;
    if (over_stream || self->buffered_ + len > self->opts_.buffer_limit) {
      st.too_large = true;
      // over_stream is tested first, so a request that breaks only its own limit neither logs nor
      // uses up the throttle.
      if (int64_t held = 0; !over_stream && refusal_log().Allow(held)) {
        log::warn("http2: request bodies over the connection's buffer limit",
                  {{"addr", self->remote_.address().to_string()},
                   {"max", self->opts_.buffer_limit},
                   {"alsoRefused", held}});
      }
      // The reset is only queued here. The Stream stays in the map, marked too_large, until
      // OnClose removes it and gives its bytes back.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    st.req.body().append(reinterpret_cast<const char*>(data), len);
    st.buffered += len;
    self->buffered_ += len;
    return 0;
  }

  // Acts when a request is complete or its head has arrived. END_STREAM can sit on HEADERS, for a
  // request without a body, or on the last DATA frame, whose bytes OnData has already taken.
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = Self(ud);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    const auto& st = it->second;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->ended = true;
      // While a check is pending only ended is recorded; Check dispatches the request itself once
      // it has decided.
      if (!st->too_large && !st->checking && !st->answered && !st->dispatched) self->Dispatch(st);
    } else if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
               self->opts_.head_hook) {
      self->StartCheck(st);
    }
    return 0;
  }

  // A stream answered from its head is reset once the answer is out, so the client
  // stops sending the body.
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto* self = Self(ud);
    auto it = self->streams_.find(frame->hd.stream_id);
    // If the client has already ended its side, there is no body left to stop and no reset is
    // needed.
    if (it != self->streams_.end() && it->second->answered && !it->second->ended) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t stream_id, uint32_t, void* ud) {
    auto* self = Self(ud);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    // Check zeroes a stream's count when it returns the bytes early, so nothing is subtracted
    // twice.
    self->buffered_ -= it->second->buffered;
    self->streams_.erase(it);
    return 0;
  }

  // nghttp2 calls this while frames are being produced, for as much as it can send now. A
  // 40000-byte body asked for in steps of 16384 goes out as 16384, 16384 and 7232 bytes, the last
  // with the EOF flag. The raw pointer holds because the map keeps the Stream until OnClose.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    size_t n = std::min(length, st->body.size() - st->sent);
    std::memcpy(buf, st->body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // The callbacks run inside this call and can only queue frames, so a Flush has to follow. False
  // means the session cannot go on.
  bool Feed(const char* data, size_t n) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
    return rv >= 0;
  }

  void StartCheck(const std::shared_ptr<Stream>& st) {
    st->checking = true;
    // Counted before the coroutine is spawned, so Run cannot see zero while a check is still
    // waiting to start.
    ++running_;
    idle_ = false;
    // the head as it is now: DATA may be appended to the body before the check runs
    asio::co_spawn(stream_.get_executor(), Check(shared_from_this(), st, Request(st->req.base())), asio::detached);
  }

  asio::awaitable<void> Check(std::shared_ptr<Conn> /*keeps the connection*/, std::shared_ptr<Stream> st,
                              Request head) {
    Exchange ex{std::move(head), stream_, remote_};
    ex.http2 = true;
    HeadVerdict verdict;
    try {
      verdict = co_await opts_.head_hook(ex);
    } catch (const std::exception& e) {
      log::error("http2: head check failed", {{"err", e.what()}});
    }
    st->checking = false;
    // The hook may have suspended for long. Meanwhile the connection can have closed, the stream
    // can have been reset, or the body can have passed its limit; then there is nobody to answer.
    if (!closed_ && streams_.contains(st->id) && !st->too_large) {
      if (verdict.answer) {
        st->answered = true;
        // The body is not needed after an answer from the head, so its bytes go back to the shared
        // budget at once.
        buffered_ -= st->buffered;
        st->buffered = 0;
        st->req = Request();
        std::optional<http::message_generator> gen = std::move(verdict.answer);
        Finish(st, gen);
      } else {
        if (verdict.body_limit > 0) st->limit = verdict.body_limit;
        // The hook's limit also covers bytes that arrived during the check: with 5000 already
        // buffered and a new limit of 1000, the stream is reset here.
        if (st->req.body().size() > st->limit) {
          st->too_large = true;
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
        } else if (st->ended) {
          Dispatch(st);
        }
      }
      co_await Flush();
    }
    if (--running_ == 0) idle_ = true;
    last_activity_ = Clock::now();
  }

  void Dispatch(const std::shared_ptr<Stream>& st) {
    st->dispatched = true;
    ++running_;
    idle_ = false;
    asio::co_spawn(stream_.get_executor(), Handle(shared_from_this(), st), asio::detached);
  }

  // Turns the handler's HTTP/1.1 answer into status, headers and body.
  static std::optional<http::response<http::string_body>> Collect(http::message_generator& gen, bool head) {
    // A message_generator only yields wire bytes, so the answer is serialized into a string and
    // parsed back to get status, fields and body apart.
    boost::system::error_code ec;
    std::string wire;
    while (!gen.is_done()) {
      auto bufs = gen.prepare(ec);
      if (ec) return std::nullopt;
      size_t n = 0;
      for (auto b : bufs) {
        wire.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      gen.consume(n);
    }
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    // An answer to HEAD may name a Content-Length without a body behind it; without skip the
    // parser would wait for those bytes.
    parser.skip(head);
    parser.body_limit(boost::none);
    size_t off = 0;
    while (off < wire.size() && !parser.is_done()) {
      size_t used = parser.put(asio::buffer(wire.data() + off, wire.size() - off), ec);
      // need_more is no failure: the loop offers the rest again and gives up only when nothing was
      // used.
      if (ec == http::error::need_more) {
        ec = {};
        if (used == 0) break;
      } else if (ec) {
        return std::nullopt;
      }
      off += used;
    }
    if (!parser.is_done()) {
      // A body without a length ends where the data ends, which the parser has to be told.
      parser.put_eof(ec);
      if (ec) return std::nullopt;
    }
    return parser.release();
  }

  asio::awaitable<void> Handle(std::shared_ptr<Conn> /*keeps the connection*/, std::shared_ptr<Stream> st) {
    // The body moves to the handler but stays counted in buffered_ until the stream closes, since
    // it still takes memory.
    Exchange ex{std::move(st->req), stream_, remote_};
    ex.http2 = true;
    std::optional<http::message_generator> gen;
    try {
      gen = co_await handler_(ex);
    } catch (const std::exception& e) {
      log::error("http2: handler failed", {{"err", e.what()}});
    }
    // If the handler threw, gen is empty and Finish resets the stream with INTERNAL_ERROR.
    Finish(st, gen);
    co_await Flush();
    if (--running_ == 0) idle_ = true;
    last_activity_ = Clock::now();
  }

  void Finish(const std::shared_ptr<Stream>& st, std::optional<http::message_generator>& gen) {
    if (closed_ || !streams_.contains(st->id)) return;
    std::optional<http::response<http::string_body>> res;
    if (gen) res = Collect(*gen, st->head);
    if (!res) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    std::vector<std::string> names;
    std::vector<std::string> values;
    names.push_back(":status");
    values.push_back(std::to_string(res->result_int()));
    for (auto& f : *res) {
      std::string name = lower(std::string_view(f.name_string().data(), f.name_string().size()));
      if (hop_by_hop(name)) continue;
      names.push_back(std::move(name));
      values.emplace_back(f.value());
    }
    std::vector<nghttp2_nv> nva;
    // nva points into the strings, so it is filled only after both vectors have stopped growing.
    // nghttp2 copies names and values on submit, so the vectors may go afterwards.
    for (size_t i = 0; i < names.size(); ++i) {
      nva.push_back({reinterpret_cast<uint8_t*>(names[i].data()), reinterpret_cast<uint8_t*>(values[i].data()),
                     names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
    }
    // The body must outlive this call, because ReadBody takes from it later, during Flush.
    st->body = std::move(res->body());
    st->sent = 0;
    nghttp2_data_provider provider{};
    provider.source.ptr = st.get();
    provider.read_callback = &Conn::ReadBody;
    // Without a provider the HEADERS frame itself ends the stream.
    nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), st->body.empty() ? nullptr : &provider);
  }

  // Writes what the session has to send; one writer at a time, later callers leave it
  // to the running one.
  asio::awaitable<void> Flush() {
    // A caller that finds a writer at work can leave: after each write that writer asks the
    // session again and so picks up the newly queued frames.
    if (writing_ || closed_) co_return;
    writing_ = true;
    auto self = shared_from_this();
    std::string out;
    for (;;) {
      out.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          Close();
          break;
        }
        if (n == 0) break;
        // The session's pointer is good only until the next mem_send, hence the copy. Small frames
        // are gathered into one write of about 64 KiB.
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (out.size() >= 64 * 1024) break;
      }
      // Empty can also mean that flow control holds data back. The client's window update arrives
      // through Run, which flushes again.
      if (out.empty() || closed_) break;
      write_started_ = Clock::now();
      auto [ec, n] = co_await asio::async_write(stream_.socket(), asio::buffer(out), kTuple);
      write_started_.reset();
      if (ec) {
        Close();
        break;
      }
    }
    writing_ = false;
  }

  // Looks once a second for a stuck write, stalled request bodies and an idle connection. A limit
  // is therefore noticed up to about a second late: a 10 second write timeout acts between 10 and
  // 11 seconds.
  asio::awaitable<void> Watchdog(std::shared_ptr<Conn> /*keeps the connection*/) {
    while (!closed_) {
      watchdog_.expires_after(std::chrono::seconds(1));
      co_await watchdog_.async_wait(kTuple);
      if (closed_) break;
      const auto now = Clock::now();
      if (write_started_ && now - *write_started_ > opts_.write_timeout) {
        Close();
        break;
      }
      // requests whose body stalls
      bool reset = false;
      // Nothing in this loop may suspend or erase from the map. The resets are only queued;
      // OnClose erases the entries when Flush sends them, after the loop.
      for (const auto& [id, st] : streams_) {
        if (opts_.body_idle.count() <= 0) break;
        if (st->dispatched || st->checking || st->too_large || now - st->last_data < opts_.body_idle) continue;
        st->too_large = true;  // nothing more is taken from it
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        reset = true;
      }
      if (reset) co_await Flush();
      // A finished handler also renews last_activity_, so the idle time starts after the last
      // answer and not after the last read.
      if (running_ == 0 && streams_.empty() && now - last_activity_ >= opts_.idle) {
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                              NGHTTP2_NO_ERROR, nullptr, 0);
        co_await Flush();
        Close();
        break;
      }
    }
  }

  // May be called repeatedly. Closing the socket ends a pending read or write with an error, and
  // cancelling the timer lets Watchdog leave without waiting out its second.
  void Close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    watchdog_.cancel();
  }

  beast::tcp_stream& stream_;
  tcp::endpoint remote_;
  const Handler& handler_;
  std::atomic<bool>& idle_;
  Options opts_;
  asio::steady_timer watchdog_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  uint64_t buffered_ = 0;  // request-body bytes of the open streams
  int running_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  Clock::time_point last_activity_;
  // Set only while a socket write is in flight, which is how Watchdog tells a stuck write from a
  // quiet connection.
  std::optional<Clock::time_point> write_started_;
};

}  // namespace

bool WantsUpgrade(const Request& req) {
  auto up = req.find(http::field::upgrade);
  if (up == req.end() || !IContains(std::string_view(up->value().data(), up->value().size()), "h2c")) return false;
  return req.find("HTTP2-Settings") != req.end();
}

// stream, handler and idle are held by reference and must outlive this coroutine. For an upgrade
// the 101 head has to be on the wire first, since nothing here sends it.
asio::awaitable<void> Serve(beast::tcp_stream& stream, tcp::endpoint remote, std::string received,
                            std::optional<Request> upgrade, const Handler& handler, std::atomic<bool>& idle,
                            Options options) {
  auto conn = std::make_shared<Conn>(stream, remote, handler, idle, options);
  if (!conn->Init(upgrade)) co_return;
  co_await conn->Run(std::move(received));
}

}  // namespace tuv::web::h2
