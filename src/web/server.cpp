#include "web/server.hpp"

#include <sys/resource.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "web/h2.hpp"

namespace tuv::web {

// Held by shared_ptr from Session, conns_ and the tasks CloseConns posts, so the stream stays
// valid until the last of them lets go.
struct Server::Conn {
  Conn(tcp::socket s, ConnTicket t) : stream(std::move(s)), ticket(std::move(t)) {}
  beast::tcp_stream stream;
  // True while no request is being handled. Atomic because CloseConns reads it from another thread
  // while Session writes it.
  std::atomic<bool> idle{true};
  ConnTicket ticket;  // the connection's place under the caps
};

namespace {
// A read limit; zero or less: none.
void expire_in(beast::tcp_stream& stream, std::chrono::nanoseconds d) {
  // A zero duration passed to expires_after would time out at once, so zero has to take the other
  // branch.
  if (d.count() > 0) {
    stream.expires_after(d);
  } else {
    // Also clears a deadline left by an earlier operation on the same stream.
    stream.expires_never();
  }
}

// The body of a streamed route, read from the connection as the handler asks for it.
class H1Body final : public BodySource {
 public:
  // Takes over the parser that has read the head. The stream and the buffer are only referenced
  // and must outlive this object; the buffer may already hold the first body bytes.
  H1Body(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::string_body>&& head,
         uint64_t limit, std::chrono::nanoseconds idle)
      : stream_(stream), buffer_(buffer), parser_(std::move(head)), idle_(idle) {
    parser_.body_limit(limit);
  }

  // Returns as soon as some body bytes are in buf; 0 means the body has ended, or that buf was
  // empty.
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    // A failure sticks: later reads repeat it and do not touch the connection again.
    if (failed_) co_return fail(failed_->message());
    while (!buf.empty() && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      body.more = true;
      expire_in(stream_, idle_);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kTuple);
      // The idle limit covers only the wait for data, not the time the handler spends between two
      // reads.
      stream_.expires_never();
      // The parser lowers size to the space still free: with a buf of 4096 and 3000 left over,
      // 1096 bytes arrived.
      const size_t got = buf.size() - parser_.get().body().size;
      // need_buffer only says that buf is full, which is a normal end for one read.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = ec == http::error::body_limit ? tuv::Error("request body too large") : tuv::Error(ec.message());
        co_return fail(failed_->message());
      }
      // A read may bring only chunk framing and no body bytes. Returning 0 then would look like
      // the end of the body, so the loop reads on.
      if (got > 0) co_return got;
    }
    co_return size_t{0};
  }
  bool Done() const override { return parser_.is_done(); }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body> parser_;
  std::chrono::nanoseconds idle_;
  std::optional<tuv::Error> failed_;
};

// An answer written to the connection piece by piece: Content-Length or chunked.
class H1Sink final : public ResponseSink {
 public:
  // Copies what it needs from the request, so the handler may change or move the request
  // afterwards.
  H1Sink(beast::tcp_stream& stream, std::chrono::nanoseconds write_timeout, const Request& req)
      : stream_(stream),
        write_timeout_(write_timeout),
        version_(req.version()),
        keep_(req.keep_alive()),
        head_only_(req.method() == http::verb::head) {}

  asio::awaitable<Result<void>> Start(http::response<http::string_body>& head, std::optional<uint64_t> length) override {
    if (started_) co_return fail("the answer has already started");
    started_ = true;
    head.version(version_);
    keep_ = keep_ && head.keep_alive();
    const unsigned status = head.result_int();
    const bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200);
    head.erase(http::field::content_length);
    head.erase(http::field::transfer_encoding);
    if (no_body) {
      length = 0;
      head_only_ = true;
    } else if (length) {
      head.content_length(*length);
    } else if (version_ >= 11) {
      head.chunked(true);
      chunked_ = true;
    } else {
      keep_ = false;  // HTTP/1.0: the end of the connection ends the body
    }
    head.keep_alive(keep_);
    remaining_ = length;
    http::response<http::empty_body> h(head.base());
    http::response_serializer<http::empty_body> sr(h);
    stream_.expires_after(write_timeout_);
    auto [ec, n] = co_await http::async_write_header(stream_, sr, kTuple);
    stream_.expires_never();
    co_return check(ec);
  }

  asio::awaitable<Result<void>> Write(std::span<const char> data) override {
    if (!started_ || ended_) co_return fail("the answer is not open");
    if (broken_) co_return fail("the connection failed");
    if (data.empty() || head_only_) {
      if (remaining_) *remaining_ -= std::min<uint64_t>(*remaining_, data.size());
      co_return ok();
    }
    if (remaining_ && data.size() > *remaining_) {
      broken_ = true;
      co_return fail("more than the announced length");
    }
    boost::system::error_code ec;
    stream_.expires_after(write_timeout_);
    if (chunked_) {
      auto [e, n] = co_await asio::async_write(stream_, http::make_chunk(asio::const_buffer(data.data(), data.size())), kTuple);
      ec = e;
    } else {
      auto [e, n] = co_await asio::async_write(stream_, asio::const_buffer(data.data(), data.size()), kTuple);
      ec = e;
    }
    stream_.expires_never();
    if (remaining_) *remaining_ -= data.size();
    co_return check(ec);
  }

  asio::awaitable<Result<void>> End() override {
    if (!started_ || ended_) co_return fail("the answer is not open");
    if (broken_) co_return fail("the connection failed");
    ended_ = true;
    if (remaining_ && *remaining_ > 0 && !head_only_) {
      broken_ = true;
      co_return fail("less than the announced length");
    }
    if (!chunked_ || head_only_) {
      complete_ = true;
      co_return ok();
    }
    stream_.expires_after(write_timeout_);
    auto [ec, n] = co_await asio::async_write(stream_, http::make_chunk_last(), kTuple);
    stream_.expires_never();
    auto st = check(ec);
    complete_ = st.has_value();
    co_return st;
  }

  // Returns once reading fails, which includes the peer closing its sending side. The bytes read
  // are thrown away and could belong to a next request, so watched_ rules out reuse.
  asio::awaitable<void> PeerGone() override {
    watched_ = true;
    std::array<char, 512> scratch;
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) break;
    }
  }

  // Session asks this to avoid sending a second answer on top of one already begun.
  bool Started() const { return started_; }
  // The connection can carry the next request.
  bool Reusable() const { return complete_ && keep_ && !watched_ && !broken_; }

 private:
  Result<void> check(const boost::system::error_code& ec) {
    if (!ec) return ok();
    broken_ = true;
    return fail(ec.message());
  }

  beast::tcp_stream& stream_;
  std::chrono::nanoseconds write_timeout_;
  unsigned version_;
  bool keep_;
  bool head_only_;
  bool started_ = false, ended_ = false, complete_ = false, chunked_ = false, broken_ = false, watched_ = false;
  // Body bytes still owed under the announced length; empty when the body is chunked or ends with
  // the connection.
  std::optional<uint64_t> remaining_;
};

// A v4-mapped address counts as the IPv4 address it carries.
std::string peer_ip(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // listen opens an IPv6 socket that also takes IPv4, so IPv4 peers arrive in mapped form.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}
}  // namespace

// Acts on the whole process and is best effort: a failure is not reported.
void RaiseOpenFilesLimit(uint64_t n) {
  if (n < 4096) n = 4096;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlimit want = rl;
  want.rlim_cur = n;
  // The soft limit may not exceed the hard one, so both are asked for together; raising the hard
  // one needs privileges.
  if (want.rlim_max != RLIM_INFINITY && want.rlim_max < n) want.rlim_max = n;
  if (setrlimit(RLIMIT_NOFILE, &want) != 0 && rl.rlim_max != RLIM_INFINITY && rl.rlim_max < n) {
    // not allowed to raise the hard limit: take what it permits
    want.rlim_max = rl.rlim_max;
    // With a hard limit of 4096 and n of 65535, the first call is refused and this one settles for
    // 4096.
    want.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &want);
  }
}

Option Port(std::string port) {
  return [port](Server& s) { s.addr_ = port.find(':') == std::string::npos ? ":" + port : port; };
}
Option ReadTimeout(std::chrono::nanoseconds d) { return [d](Server& s) { s.read_timeout_ = d; }; }
Option WriteTimeout(std::chrono::nanoseconds d) { return [d](Server& s) { s.write_timeout_ = d; }; }
Option BodyIdleTimeout(std::chrono::nanoseconds d) { return [d](Server& s) { s.body_idle_ = d; }; }
Option BodyLimit(uint64_t bytes) { return [bytes](Server& s) { s.body_limit_ = bytes; }; }
Option OnHead(HeadHook hook) { return [hook](Server& s) { s.head_hook_ = hook; }; }
Option ConnsPerAddress(int64_t n) { return [n](Server& s) { s.conns_per_address_ = n; }; }
Option Budget(std::shared_ptr<ConnBudget> budget) {
  return [budget = std::move(budget)](Server& s) { s.budget_ = budget; };
}
Option CountRefusals(ConnGate::RefusalCounters refused) {
  return [refused](Server& s) { s.refused_ = refused; };
}
Option HTTP2Limits(uint32_t max_streams, uint64_t buffer_bytes) {
  return [=](Server& s) {
    s.h2_max_streams_ = max_streams;
    s.h2_buffer_ = buffer_bytes;
  };
}

Server::Server(asio::io_context& io, Handler handler, std::vector<Option> options)
    : io_(io), handler_(std::move(handler)), notify_(io, 1) {
  RaiseOpenFilesLimit(65535);
  for (auto& o : options) o(*this);
  gate_.emplace("web", conns_per_address_, budget_, refused_);
}

namespace {
// Waits for pred while the I/O threads can still make it true. Once the I/O context is
// stopped, pending coroutines are never resumed again (only destroyed with the
// context), so there is nothing left to wait for.
template <class Pred>
void wait_while_running(asio::io_context& io, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        Pred pred) {
  while (!pred() && !io.stopped()) cv.wait_for(lock, std::chrono::milliseconds(100));
}
}  // namespace

Server::~Server() {
  // Serve and every Session use this object: end them all before it goes away.
  shutting_down_ = true;
  CloseAcceptor();
  if (serving_) {
    std::unique_lock lock(done_mu_);
    wait_while_running(io_, done_cv_, lock, [this] { return serving_done_.load(); });
  }
  CloseConns(false);
  std::unique_lock lock(mu_);
  wait_while_running(io_, conns_cv_, lock, [this] { return conns_.empty(); });
}

void Server::CloseAcceptor() {
  if (!acceptor_ || acceptor_closed_.exchange(true)) return;
  if (io_.stopped()) {
    boost::system::error_code ec;
    acceptor_->close(ec);
    return;
  }
  // close on the acceptor's own executor so a pending accept completes cleanly
  auto done = asio::post(acceptor_->get_executor(), asio::use_future([this] {
                           boost::system::error_code ec;
                           acceptor_->close(ec);
                         }));
  if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    // the I/O threads are not running: nothing is pending on the acceptor either
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
}

// Leaves conns_ unchanged: closing makes a pending read or write fail, and Session then removes
// its own entry.
void Server::CloseConns(bool only_idle) {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) {
    if (only_idle && !c->idle) continue;
    // The socket is touched only on its connection's strand, where Session uses it. The captured
    // pointer keeps the Conn alive until the task has run.
    asio::post(c->stream.get_executor(), [c] {
      boost::system::error_code ec;
      c->stream.socket().cancel(ec);
      c->stream.socket().close(ec);
    });
  }
}


namespace {
// ":8025" listens on every address, "127.0.0.1:8025" on that one.
Result<tcp::acceptor> listen(asio::io_context& io, const std::string& addr) {
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  std::string port_s = colon == std::string::npos ? addr : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto err = [&](const std::string& what) { return fail("listen tcp " + addr + ": " + what); };
  unsigned long port_n = 0;
  try {
    size_t used = 0;
    port_n = std::stoul(port_s, &used);
    if (used != port_s.size() || port_n > 65535) return err("invalid port");
  } catch (...) {
    return err("unknown port");
  }
  boost::system::error_code ec;
  tcp::endpoint ep;
  bool dual = false;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port_n));
    dual = true;
  } else {
    auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return err("no such host");
    ep = tcp::endpoint(ip, static_cast<uint16_t>(port_n));
  }
  tcp::acceptor a(io);
  a.open(ep.protocol(), ec);
  if (ec && dual) {  // no IPv6 on this host
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port_n));
    dual = false;
    a.open(ep.protocol(), ec);
  }
  if (ec) return err("socket: " + ec.message());
  if (dual) a.set_option(asio::ip::v6_only(false), ec);
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return err("bind: " + ec.message());
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err("listen: " + ec.message());
  return a;
}
}  // namespace

void Server::Start() {
  std::call_once(started_, [this] {
    if (!acceptor_) {
      auto a = listen(io_, addr_);
      if (!a) {
        Finish(a.error().message());
        return;
      }
      acceptor_.emplace(std::move(*a));
    }
    bound_port_ = acceptor_->local_endpoint().port();
    serving_ = true;
    asio::co_spawn(acceptor_->get_executor(), Serve(), asio::detached);
  });
}

void Server::Finish(const std::string& err) {
  // Everything under the lock: a waiter may destroy the server as soon as it sees
  // serving_done_.
  std::lock_guard lock(done_mu_);
  // The first result stands; later calls change nothing.
  if (serving_done_) return;
  done_err_ = err;
  notify_.try_send(boost::system::error_code{}, err);
  serving_done_ = true;
  done_cv_.notify_all();
}

// Blocks the calling thread until Finish has run, and returns at once if it already has.
std::string Server::WaitNotify() {
  std::unique_lock lock(done_mu_);
  done_cv_.wait(lock, [this] { return serving_done_.load(); });
  return done_err_;
}

asio::awaitable<void> Server::Serve() {
  auto& io = io_;
  std::string end_err;
  for (;;) {
    auto [ec, sock] = co_await acceptor_->async_accept(asio::make_strand(io), kTuple);
    if (shutting_down_) {
      end_err = "http: Server closed";
      break;
    }
    if (ec) {
      // Running out of descriptors or a connection reset before accept is passing:
      // wait a moment and go on, as long as the listener itself is open.
      if (!acceptor_->is_open()) {
        end_err = "accept tcp: " + ec.message();
        break;
      }
      log::warn("http: Accept error", {{"err", ec.message()}});
      asio::steady_timer t(acceptor_->get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    boost::system::error_code pec;
    const auto peer = sock.remote_endpoint(pec);
    ConnTicket ticket = gate_->Admit(pec ? std::string() : peer_ip(peer));
    if (!ticket) {
      sock.close(pec);
      continue;
    }
    auto conn = std::make_shared<Conn>(std::move(sock), std::move(ticket));
    {
      std::lock_guard lock(mu_);
      conns_.insert(conn);
    }
    asio::co_spawn(conn->stream.get_executor(), Session(conn), asio::detached);
  }
  Finish(end_err);
}

// First looks for the HTTP/2 preface, then serves HTTP/1 requests one after another until either
// side ends the connection. Every path, HTTP/2 included, leads to the cleanup at the bottom, which
// the destructor waits for.
asio::awaitable<void> Server::Session(std::shared_ptr<Conn> conn) {
  auto& stream = conn->stream;
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  tcp::endpoint remote = stream.socket().remote_endpoint(ec);
  h2::Options h2opts;
  h2opts.idle = h2_idle_;
  h2opts.write_timeout = write_timeout_;
  h2opts.body_limit = body_limit_;
  h2opts.body_idle = body_idle_;
  h2opts.max_streams = h2_max_streams_;
  h2opts.buffer_limit = h2_buffer_;
  h2opts.head_hook = head_hook_;
  // HTTP/2 with prior knowledge: the connection opens with the client preface.
  bool h2_prior = false;
  bool gone = false;  // the connection ended or failed before its first request
  {
    constexpr std::string_view kPri = "PRI ";
    expire_in(stream, read_timeout_);
    while (buffer.size() < kPri.size() && !shutting_down_) {
      auto [rec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (rec) {
        // Nothing more can come (a partial request line is no request): the session
        // ends here rather than reading again.
        gone = true;
        break;
      }
      buffer.commit(n);
      std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      // Stops at the first mismatch: "GE" cannot become "PRI ", while "PR" still can and needs
      // another read. The bytes stay in the buffer for the request parser.
      if (!kPri.starts_with(seen.substr(0, std::min(seen.size(), kPri.size())))) break;
    }
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    h2_prior = seen.starts_with(kPri);
  }
  if (h2_prior) {
    // The sniffing deadline must not cut off the HTTP/2 connection, which gets its own limits
    // through h2opts.
    stream.expires_never();
    std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_await h2::Serve(stream, remote, std::move(received), std::nullopt, handler_, conn->idle, h2opts);
  }
  // The first head is timed from the connection's start, the sniffing above included.
  bool first = true;
  for (;;) {
    if (h2_prior || gone) break;
    // Set before the shutdown flag is read, while Shutdown sets the flag before it looks at idle.
    // A connection that turns idle meanwhile is thus either closed there or leaves here.
    conn->idle = true;
    if (shutting_down_) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);  // set once the head is known
    // On a kept connection this limit also covers the wait for the next request to begin.
    if (!first) expire_in(stream, read_timeout_);
    first = false;
    {
      auto [rec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      // A timeout, a closed connection, a malformed head and one over the header limit all end the
      // session without an answer.
      if (rec) break;
    }
    conn->idle = false;
    bool stream_body = false;
    uint64_t limit = body_limit_;
    // Already done here means the request has no body, so neither the hook nor the body limit
    // applies.
    if (!parser.is_done()) {
      if (head_hook_) {
        // The hook gets a copy of the head; the parser keeps its own and can go on with the body.
        Exchange head{Request(parser.get().base()), stream, remote};
        HeadVerdict verdict = co_await head_hook_(head);
        if (verdict.answer) {
          stream.expires_after(write_timeout_);
          co_await beast::async_write(stream, std::move(*verdict.answer), kTuple);
          // The body has not been read, and its bytes would be taken for the next request, so the
          // connection ends.
          break;
        }
        // Zero means the route sets no limit of its own and the server's default stays.
        if (verdict.body_limit > 0) limit = verdict.body_limit;
        stream_body = verdict.stream;
      }
      parser.body_limit(limit);
      // A declared length over the limit is refused before any of the body is read;
      // every read of the body must bring something within the idle time.
      boost::system::error_code rec;
      // With a limit of 1000 a declared 1000 passes and 1001 is refused. A chunked body declares
      // no length; the parser applies the limit to it as the data arrives.
      if (auto declared = parser.content_length(); declared && *declared > limit) rec = http::error::body_limit;
      while (!rec && !stream_body && !parser.is_done()) {
        expire_in(stream, body_idle_);
        auto [e, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
        rec = e;
      }
      if (rec) {
        // Only an oversized body gets an answer; after a timeout or a broken connection the
        // session just ends.
        if (rec == http::error::body_limit) {
          http::response<http::string_body> res{http::status::payload_too_large, 11};
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.set(http::field::connection, "close");
          res.body() = "request body too large";
          res.prepare_payload();
          stream.expires_after(write_timeout_);
          co_await http::async_write(stream, res, kTuple);
        }
        break;
      }
    }
    // Comes after the body has been read, since the whole request is handed over. A streamed route
    // cannot upgrade, as its body is still on the way.
    if (!stream_body && h2::WantsUpgrade(parser.get())) {
      // Upgrade: h2c; the request is answered as stream 1 of the new connection
      stream.expires_after(write_timeout_);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(h2::kSwitching), kTuple);
      if (wec) break;
      stream.expires_never();
      // The parser has consumed the request, so what is left are bytes the client sent after it.
      std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
      co_await h2::Serve(stream, remote, std::move(received), parser.release(), handler_, conn->idle, h2opts);
      break;
    }
    stream.expires_never();  // the head's time limit is not the handler's
    // A streamed route gets the head now and the body as it reads it.
    std::optional<H1Body> body;
    std::optional<Exchange> ex;
    if (stream_body) {
      // Copied before the next line moves the parser away.
      Request head(parser.get().base());
      body.emplace(stream, buffer, std::move(parser), limit, body_idle_);
      ex.emplace(Exchange{std::move(head), stream, remote});
      ex->body = &*body;
    } else {
      ex.emplace(Exchange{parser.release(), stream, remote});
    }
    // Built from the request inside the exchange, before the handler can alter it; keep is read
    // early for the same reason.
    H1Sink sink(stream, write_timeout_, ex->req);
    ex->sink = &sink;
    // May hold bytes received after this request, which a handler taking over the connection would
    // otherwise miss.
    ex->buffer = &buffer;
    const bool keep = ex->req.keep_alive();
    auto res = co_await handler_(*ex);
    // A body left unread cannot be skipped safely: the connection ends after the answer.
    const bool body_left = body && !body->Done();
    if (!res) {
      // taken over, or answered through the sink
      if (sink.Started() && sink.Reusable() && !body_left) continue;
      break;
    }
    if (sink.Started()) break;  // half an answer went out already
    // Read before the message is moved into the write below.
    const bool res_keep = res->keep_alive();
    stream.expires_after(write_timeout_);
    auto [wec, n] = co_await beast::async_write(stream, std::move(*res), kTuple);
    if (wec || !keep || !res_keep || body_left) break;
  }
  // Errors are ignored here, since CloseConns may have closed the socket already.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
  std::lock_guard lock(mu_);
  // The destructor and Shutdown wait for conns_ to become empty, so this comes after the last use
  // of the server's other members.
  conns_.erase(conn);
  if (conns_.empty()) conns_cv_.notify_all();
}

Result<void> Server::Shutdown() {
  shutting_down_ = true;
  CloseAcceptor();
  if (serving_) {
    std::unique_lock lock(done_mu_);
    wait_while_running(io_, done_cv_, lock, [this] { return serving_done_.load(); });
  }
  CloseConns(true);
  {
    std::unique_lock lock(mu_);
    if (conns_cv_.wait_for(lock, grace_, [this] { return conns_.empty(); })) return ok();
  }
  CloseConns(false);
  return fail("context deadline exceeded");
}

}  // namespace tuv::web
