#include "web/http_client.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/awaitable.hpp"
#include "base/runtime.hpp"
#include "transport/tcp_stream.hpp"
#include "web/http_response_reader.hpp"

namespace tuv::web {

namespace {

namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using error_code = boost::system::error_code;
using transport::IoResult;


// ---- where a URL leads ----

struct Target {
  bool tls = false;
  std::string host;         // name or address, without brackets: SNI and verification
  bool host_is_ip = false;
  std::string host_header;  // as the URL writes it, port included when it names one
  std::string origin;       // scheme://host:port, to tell servers apart on redirects
  std::string dial;         // "host:port" the connection goes to
  std::string target;       // path and query
  std::string url;          // without its fragment
};

bool HostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Splits a URL into the forms needed later. For https, host h, no port and no path, host_header is
// "h", origin and dial end in "h:443" and target is "/". With port 8080 named, host_header becomes
// "h:8080". A non-empty connect_to changes only dial, so Host, SNI and certificate check still
// follow the URL.
Result<Target> ParseTarget(std::string_view text, const std::string& connect_to) {
  // Error texts quote at most 256 characters of the URL.
  const std::string shown(text.substr(0, 256));
  if (text.size() > 8192) return fail("url " + shown + "...: too long");
  auto parsed = urls::parse_uri(text);
  if (!parsed) return fail("url " + shown + ": " + parsed.error().message());
  const urls::url_view& u = *parsed;
  Target t;
  if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return fail("url " + shown + ": unsupported scheme \"" + std::string(u.scheme()) + "\"");
  }
  if (u.has_userinfo()) return fail("url " + shown + ": user information in the URL is not supported");
  std::string bracketed;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = u.host_address();
      t.host_is_ip = true;
      bracketed = t.host;
      break;
    case urls::host_type::ipv6:
      t.host = u.host_address();
      t.host_is_ip = true;
      // The colons of an IPv6 address would blend with the port, so brackets are put back for Host
      // and dial, while the bare form serves the certificate check.
      bracketed = "[" + t.host + "]";
      break;
    case urls::host_type::name:
      t.host = u.host_address();
      // host_address has decoded percent escapes, so the check must come after it; otherwise an
      // escaped line break could end up in the Host header. 253 is the longest a DNS name can be.
      if (t.host.empty() || t.host.size() > 253 || !std::all_of(t.host.begin(), t.host.end(), HostNameChar))
        return fail("url " + shown + ": invalid host");
      bracketed = t.host;
      break;
    default:
      return fail("url " + shown + ": invalid host");
  }
  uint16_t port = t.tls ? 443 : 80;
  // A colon with nothing behind it counts as no port, and the default of the scheme applies.
  const bool explicit_port = u.has_port() && !u.port().empty();
  if (explicit_port) {
    // port_number also gives 0 for a number that does not fit 16 bits, so 70000 is refused here as
    // well as 0.
    if (u.port_number() == 0) return fail("url " + shown + ": invalid port");
    port = u.port_number();
  }
  t.host_header = explicit_port ? bracketed + ":" + std::to_string(port) : bracketed;
  // The port is written even when it is the default, so a URL without a port and one naming 443
  // compare as the same https server.
  t.origin = std::string(t.tls ? "https://" : "http://") + bracketed + ":" + std::to_string(port);
  t.dial = connect_to.empty() ? bracketed + ":" + std::to_string(port) : connect_to;
  t.target = u.encoded_target();
  // A URL with only a query, "?q=1", has to be requested as "/?q=1".
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  urls::url whole(u);
  whole.remove_fragment();
  t.url = whole.buffer();
  return t;
}

// The characters HTTP allows in a method or field name.
bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The explicit length 3 keeps the NUL in the search set. A line break inside a value would end the
// field on the wire and begin another one.
bool FieldValueOk(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// ---- TLS contexts, one per CA file ----

Result<std::shared_ptr<ssl::context>> MakeContext(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  // The system store is loaded first, and a CA file then adds to it instead of replacing it.
  ctx->set_default_verify_paths(ec);
  if (ec) return fail("tls: system trust store: " + ec.message());
  if (!ca_file.empty()) {
    ctx->load_verify_file(ca_file, ec);
    if (ec) return fail("tls: CA file " + ca_file + ": " + ec.message());
  }
  return ctx;
}

// Reading the trust store is file work: it runs on the blocking pool, once per CA file.
asio::awaitable<Result<std::shared_ptr<ssl::context>>> ContextFor(const std::string& ca_file) {
  // The lock guards only the map and is released before the co_await, since another coroutine may
  // need it while the file is read. A failed load is not stored, so the next call tries again; a
  // stored context is reused without reading the file again.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ssl::context>> cache;
  constexpr size_t kMaxContexts = 8;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(ca_file); it != cache.end()) co_return it->second;
  }
  auto make = [ca_file] { return MakeContext(ca_file); };
  auto made = co_await run_blocking(std::move(make));  // GCC 12 and co_await: see README
  if (!made) co_return made;
  std::lock_guard lock(mu);
  // Two callers can load the same file at once; the later one drops its own context and takes the
  // stored one.
  if (auto it = cache.find(ca_file); it != cache.end()) co_return it->second;  // made meanwhile
  // The entry that goes is the first by file name, not the oldest. Connections using it hold their
  // own shared pointer.
  if (cache.size() >= kMaxContexts) cache.erase(cache.begin());
  cache.emplace(ca_file, *made);
  co_return *made;
}

error_code TimeoutError() { return make_error_code(boost::system::errc::timed_out); }

std::string Address(tcp::socket& s, bool local) {
  error_code ec;
  auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  return ec ? std::string() : transport::FormatEndpoint(ep);
}

// ---- a connection taken over after 101, as a Stream ----

// S is tcp::socket or ssl::stream<tcp::socket>. Every operation runs on the connection's
// strand, so a read and a write may be in flight together from any threads, as the
// Stream contract allows. A passed deadline cancels only the operation of its own
// direction. After a timeout a TLS connection is best closed: a cancelled TLS read or
// write may leave a record half done.
template <class S>
class TakenStream final : public transport::Stream, public std::enable_shared_from_this<TakenStream<S>> {
 public:
  TakenStream(Strand strand, std::unique_ptr<S> s, std::string early)
      : strand_(std::move(strand)), s_(std::move(s)), early_(std::move(early)), rd_(strand_), wr_(strand_) {
    // Both addresses are stored now, so they can be read from any thread and remain known after
    // the socket is closed.
    local_ = Address(beast::get_lowest_layer(*s_), true);
    remote_ = Address(beast::get_lowest_layer(*s_), false);
  }

  asio::any_io_executor get_executor() override { return strand_; }

  // Hops to the strand for the read and comes back to the caller's executor. The lambda keeps the
  // object alive meanwhile, but the memory behind buf belongs to the caller and must last until
  // the call completes.
  asio::awaitable<IoResult> read_some(std::span<char> buf) override {
    auto self = this->shared_from_this();
    auto op = asio::co_spawn(strand_, [self, buf]() { return self->ReadOnStrand(buf); }, asio::use_awaitable);
    IoResult r = co_await std::move(op);
    co_return r;
  }

  asio::awaitable<IoResult> write(std::span<const char> buf) override {
    auto self = this->shared_from_this();
    auto op = asio::co_spawn(strand_, [self, buf]() { return self->WriteOnStrand(buf); }, asio::use_awaitable);
    IoResult r = co_await std::move(op);
    co_return r;
  }

  // Returns at once; the socket closes when the strand gets to it. Operations in flight then end
  // with operation_aborted, which is not turned into a timeout because closed_ is set.
  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      for (Direction* d : {&self->rd_, &self->wr_}) {
        // A timer handler that is already queued can no longer be cancelled; the new generation
        // makes it do nothing.
        d->generation++;
        d->timer.cancel();
      }
      error_code ec;
      auto& sock = beast::get_lowest_layer(*self->s_);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    });
  }

  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }
  void set_read_deadline(transport::Deadline d) override { Arm(&TakenStream::rd_, d); }
  void set_write_deadline(transport::Deadline d) override { Arm(&TakenStream::wr_, d); }

 private:
  // Deadline state of one direction. expired stays set until a new deadline is armed, and busy
  // tells whether there is an operation to cancel.
  struct Direction {
    explicit Direction(const Strand& s) : timer(s) {}
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    uint64_t generation = 0;
    bool expired = false;
    bool busy = false;
  };

  asio::awaitable<IoResult> ReadOnStrand(std::span<char> buf) {
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    if (rd_.expired) co_return IoResult{TimeoutError(), 0};
    if (buf.empty()) co_return IoResult{{}, 0};
    // Bytes that came with the 101 head precede whatever is still in the socket, so they go out
    // first: 10 early bytes read with a 4-byte buffer come as 4, 4 and 2.
    if (early_off_ < early_.size()) {
      size_t n = std::min(buf.size(), early_.size() - early_off_);
      std::copy_n(early_.data() + early_off_, n, buf.data());
      early_off_ += n;
      // The swap frees the memory, which clear would not promise. early_off_ stays above the new
      // size of zero, so this branch is not entered again.
      if (early_off_ == early_.size()) std::string().swap(early_);
      co_return IoResult{{}, n};
    }
    rd_.busy = true;
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf.data(), buf.size()),
                                                asio::bind_cancellation_slot(rd_.cancel.slot(), kTuple));
    rd_.busy = false;
    rd_.cancel.slot().clear();
    // A cancelled read reports operation_aborted; when the deadline was the cause the caller gets
    // timed_out, with the byte count kept.
    if (ec == asio::error::operation_aborted && !closed_ && rd_.expired) ec = TimeoutError();
    co_return IoResult{ec, n};
  }

  asio::awaitable<IoResult> WriteOnStrand(std::span<const char> buf) {
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    if (wr_.expired) co_return IoResult{TimeoutError(), 0};
    wr_.busy = true;
    // async_write goes on until the whole buffer is out or an error ends it; after an error n
    // tells how much was sent.
    auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(buf.data(), buf.size()),
                                              asio::bind_cancellation_slot(wr_.cancel.slot(), kTuple));
    wr_.busy = false;
    wr_.cancel.slot().clear();
    if (ec == asio::error::operation_aborted && !closed_ && wr_.expired) ec = TimeoutError();
    co_return IoResult{ec, n};
  }

  // Replaces the deadline of one direction. An empty one only lifts the old limit, so a direction
  // that had expired works again. The weak pointers let the stream go away while a timer is
  // pending.
  void Arm(Direction TakenStream::*which, transport::Deadline when) {
    asio::post(strand_, [weak = this->weak_from_this(), which, when] {
      auto self = weak.lock();
      if (!self) return;
      Direction& d = (*self).*which;
      d.generation++;
      d.timer.cancel();
      d.expired = false;
      if (!when || self->closed_) return;
      // A deadline already in the past cancels the running operation right here, without a trip
      // through the timer.
      if (*when <= Clock::now()) {
        Expire(d);
        return;
      }
      d.timer.expires_at(*when);
      d.timer.async_wait([weak, which, gen = d.generation](error_code ec) {
        auto self = weak.lock();
        if (!self || ec) return;
        Direction& d = (*self).*which;
        // An older timer may have fired just before it was replaced; its number no longer matches,
        // so it cannot expire the new deadline.
        if (gen == d.generation) Expire(d);
      });
    });
  }

  // Later operations fail at once because of expired; the signal is needed only for one that is
  // already waiting.
  static void Expire(Direction& d) {
    d.expired = true;
    if (d.busy) d.cancel.emit(asio::cancellation_type::terminal);
  }

  Strand strand_;
  std::unique_ptr<S> s_;
  std::string early_;  // bytes that came behind the 101 head
  size_t early_off_ = 0;
  Direction rd_, wr_;
  bool closed_ = false;
  std::string local_, remote_;
};

}  // namespace

// ---- the exchange ----

struct HttpExchange::Impl : std::enable_shared_from_this<Impl> {
  // Why the connection was cut short by the client itself.
  enum class Cut { none, connect, deadline };

  Impl(asio::any_io_executor ex, ClientOptions o, Target t)
      : strand(asio::make_strand(ex)),
        opts(std::move(o)),
        target(std::move(t)),
        sock(strand),
        connect_timer(strand),
        deadline_timer(strand),
        rbuf(kReadBuffer) {}

  Strand strand;
  ClientOptions opts;
  Target target;
  tcp::socket sock;                                  // until TLS takes it
  std::shared_ptr<ssl::context> ctx;                 // kept while the stream uses it
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  std::optional<tcp::resolver> resolver;
  asio::steady_timer connect_timer, deadline_timer;
  Cut cut = Cut::none;
  // Makes a connect timer that fires late harmless once the connection stands.
  bool connected = false;
  bool taken = false;

  http::request<http::buffer_body> req;
  // Refers to req instead of copying it, so req must stay in place while the serializer exists.
  std::optional<http::request_serializer<http::buffer_body>> sr;
  // The promised Content-Length; empty means the body goes out chunked.
  std::optional<uint64_t> declared;
  uint64_t sent = 0;
  bool head_sent = false, finished = false, head_method = false;

  beast::flat_buffer rbuf;
  std::optional<ResponseParser> parser;
  bool head_read = false;

  tcp::socket& lowest() { return tls ? tls->next_layer() : sock; }

  // Both kinds of connection go through the same Beast calls.
  template <class F>
  auto WithStream(F&& f) {
    // Both branches must give the same type, so f has to return the same awaitable for TLS and
    // plain sockets.
    return tls ? f(*tls) : f(sock);
  }

  // Runs f(*this) on the strand and resumes the caller on its own executor.
  template <class T, class F>
  static asio::awaitable<T> Run(std::shared_ptr<Impl> self, F f) {
    // Copied first because self is moved into the lambda within the same call, and the order in
    // which arguments are evaluated is not fixed.
    Strand strand = self->strand;
    auto op = asio::co_spawn(
        strand, [self = std::move(self), f = std::move(f)]() mutable { return f(*self); }, asio::use_awaitable);
    T r = co_await std::move(op);
    co_return r;
  }

  tuv::Error CutError() const {
    if (cut == Cut::connect) return tuv::Error("connect " + target.dial + ": timeout");
    return tuv::Error("timeout");
  }
  tuv::Error IoError(std::string_view what, error_code ec) const {
    if (cut != Cut::none) return CutError();
    return tuv::Error(std::string(what) + ": " + ec.message());
  }
  Result<void> Usable() const {
    if (taken) return fail("the connection was taken over");
    if (cut != Cut::none) return fail(CutError());
    return ok();
  }

  // Ends every operation in flight: the connection is of no use any more.
  void Abort(Cut why) {
    // The first reason wins, so a deadline passing after a connect timeout does not change the
    // message. A connection that was taken over is no longer ours to close.
    if (taken || cut != Cut::none) return;
    cut = why;
    // During the lookup no socket is open yet, so closing the socket alone would not end the wait.
    if (resolver) resolver->cancel();
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close(ec);
  }

  void Watch(asio::steady_timer& timer, Clock::time_point when, Cut why) {
    timer.expires_at(when);
    timer.async_wait([weak = weak_from_this(), why](error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      // The timer may have fired just as Connect finished, too late for cancel.
      if (why == Cut::connect && self->connected) return;
      self->Abort(why);
    });
  }

  asio::awaitable<Result<void>> Connect(std::optional<Clock::time_point> deadline) {
    if (deadline) Watch(deadline_timer, *deadline, Cut::deadline);
    if (opts.connect_timeout.count() > 0) Watch(connect_timer, Clock::now() + opts.connect_timeout, Cut::connect);
    auto hp = transport::SplitHostPort(target.dial);
    if (!hp) co_return fail(hp.error().wrap("connect"));
    resolver.emplace(strand);
    const std::string service = std::to_string(hp->second);  // GCC 12 and co_await: see README
    auto [rec, endpoints] = co_await resolver->async_resolve(hp->first, service, tcp::resolver::numeric_service,
                                                              kTuple);
    resolver.reset();
    if (cut != Cut::none) co_return fail(CutError());
    if (rec) co_return fail("lookup " + hp->first + ": " + rec.message());
    error_code last = asio::error::host_not_found;
    for (const auto& e : endpoints) {
      if (cut != Cut::none) break;
      error_code ec;
      sock.close(ec);
      sock.open(e.endpoint().protocol(), ec);
      if (ec) {
        last = ec;
        continue;
      }
      const tcp::endpoint ep = e.endpoint();
      auto [cec] = co_await sock.async_connect(ep, kTuple);
      last = cec;
      if (!cec) break;
    }
    if (cut != Cut::none) co_return fail(CutError());
    if (last) co_return fail("connect " + target.dial + ": " + last.message());
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (target.tls) {
      auto st = co_await Handshake();
      if (!st) co_return st;
    }
    connected = true;
    connect_timer.cancel();
    co_return ok();
  }

  asio::awaitable<Result<void>> Handshake() {
    auto made = co_await ContextFor(opts.ca_file);
    if (!made) co_return fail(made.error());
    if (cut != Cut::none) co_return fail(CutError());
    ctx = *made;
    tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(sock), *ctx);
    SSL* s = tls->native_handle();
    if (!target.host_is_ip) SSL_set_tlsext_host_name(s, target.host.c_str());
    error_code ec;
    if (opts.insecure_skip_verify) {
      tls->set_verify_mode(ssl::verify_none, ec);
    } else {
      tls->set_verify_mode(ssl::verify_peer, ec);
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int set = target.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                                        : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
      if (set != 1) co_return fail("tls: cannot verify the name " + target.host);
    }
    auto [hec] = co_await tls->async_handshake(ssl::stream_base::client, kTuple);
    if (!hec) co_return ok();
    if (cut != Cut::none) co_return fail(CutError());
    const long verify = SSL_get_verify_result(s);
    if (!opts.insecure_skip_verify && verify != X509_V_OK)
      co_return fail(std::string("tls: certificate verify failed (") + X509_verify_cert_error_string(verify) + ")");
    co_return fail("tls: " + hec.message());
  }

  asio::awaitable<Result<void>> WriteHead(std::string method, http::fields headers, std::optional<uint64_t> length) {
    if (auto st = Usable(); !st) co_return st;
    if (head_sent) co_return fail("request head already sent");
    if (method.empty() || method.size() > 64 || !std::all_of(method.begin(), method.end(), TokenChar))
      co_return fail("invalid method \"" + method.substr(0, 64) + "\"");
    req = {};
    req.version(11);
    req.method_string(method);
    req.target(target.target);
    for (const auto& f : headers) {
      const auto name = f.name_string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), TokenChar) || !FieldValueOk(f.value()))
        co_return fail("invalid header \"" + std::string(name.substr(0, 64)) + "\"");
      req.insert(name, f.value());
    }
    req.set(http::field::host, target.host_header);
    req.erase(http::field::content_length);
    req.erase(http::field::transfer_encoding);
    // Methods that carry no body by custom send no Content-Length: 0.
    const bool bodiless = method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
                          method == "TRACE";
    if (!length) {
      req.chunked(true);
    } else if (*length > 0 || !bodiless) {
      req.content_length(*length);
    }
    declared = length;
    head_method = method == "HEAD";
    req.body().data = nullptr;
    req.body().size = 0;
    req.body().more = true;
    sr.emplace(req);
    head_sent = true;
    auto op = WithStream([this](auto& s) { return http::async_write_header(s, *sr, kTuple); });
    auto [ec, n] = co_await std::move(op);
    if (ec) co_return fail(IoError("write request", ec));
    co_return ok();
  }

  // Writes whatever the body holds now (or the end, with more == false).
  asio::awaitable<Result<void>> Flush() {
    for (;;) {
      auto op = WithStream([this](auto& s) { return http::async_write(s, *sr, kTuple); });
      auto [ec, n] = co_await std::move(op);
      if (ec == http::error::need_buffer || (!ec && sr->is_done())) co_return ok();
      if (ec) co_return fail(IoError("write request body", ec));
    }
  }

  asio::awaitable<Result<void>> WriteBody(std::span<const char> piece) {
    if (auto st = Usable(); !st) co_return st;
    if (!head_sent || finished) co_return fail("request body: no request is open");
    if (piece.empty()) co_return ok();
    if (declared && piece.size() > *declared - sent) co_return fail("request body: longer than its Content-Length");
    req.body().data = const_cast<char*>(piece.data());
    req.body().size = piece.size();
    req.body().more = true;
    auto st = co_await Flush();
    req.body().data = nullptr;
    req.body().size = 0;
    if (!st) co_return st;
    sent += piece.size();
    co_return ok();
  }

  asio::awaitable<Result<void>> Finish() {
    if (auto st = Usable(); !st) co_return st;
    if (!head_sent || finished) co_return fail("request body: no request is open");
    if (declared && sent != *declared) co_return fail("request body: shorter than its Content-Length");
    finished = true;
    req.body().data = nullptr;
    req.body().size = 0;
    req.body().more = false;
    auto st = co_await Flush();
    co_return st;
  }

  asio::awaitable<Result<ResponseHead>> ReadHead() {
    if (auto st = Usable(); !st) co_return fail(st.error());
    if (!head_sent) co_return fail("response: no request was sent");
    if (head_read) co_return fail("response: head already read");
    auto op = WithStream([this](auto& s) { return ReadResponseHead(s, rbuf, parser, kReadBuffer, head_method); });
    auto ec = co_await std::move(op);
    if (ec) co_return fail(IoError("read response", ec));
    head_read = true;
    co_return ResponseHead(parser->get().base());
  }

  asio::awaitable<Result<size_t>> ReadBody(std::span<char> buf) {
    if (auto st = Usable(); !st) co_return fail(st.error());
    if (!head_read) co_return fail("response body: the head was not read");
    if (buf.empty()) co_return fail("response body: empty buffer");
    if (parser->get().result_int() == 101) co_return size_t{0};  // what follows belongs to TakeOver
    auto op = WithStream([this, buf](auto& s) { return ReadResponseBody(s, rbuf, *parser, buf); });
    auto [ec, got] = co_await std::move(op);
    if (ec) co_return fail(IoError("read response body", ec));
    co_return got;
  }

  // Hands the connection over for good; afterwards Usable refuses further calls and the destructor
  // leaves the socket alone.
  Result<transport::StreamPtr> TakeOver() {
    if (auto st = Usable(); !st) return fail(st.error());
    if (!head_read || parser->get().result_int() != 101)
      return fail("take over: the answer is not 101 Switching Protocols");
    taken = true;
    connect_timer.cancel();
    // The deadline was for the exchange and must not cut the new protocol short.
    deadline_timer.cancel();
    const auto data = rbuf.data();
    // The peer may have sent its first bytes right behind the 101 head. They are copied out before
    // the buffer is emptied, and TakenStream serves them first.
    std::string early(static_cast<const char*>(data.data()), data.size());
    rbuf.consume(rbuf.size());
    rbuf.shrink_to_fit();
    if (tls) return std::make_shared<TakenStream<ssl::stream<tcp::socket>>>(strand, std::move(tls), std::move(early));
    return std::make_shared<TakenStream<tcp::socket>>(strand, std::make_unique<tcp::socket>(std::move(sock)),
                                                      std::move(early));
  }
};

HttpExchange::HttpExchange(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpExchange::HttpExchange(HttpExchange&&) noexcept = default;
HttpExchange& HttpExchange::operator=(HttpExchange&&) noexcept = default;

HttpExchange::~HttpExchange() {
  // A moved-from exchange has no Impl left to close.
  if (!impl_) return;
  // The timers hold the connection only weakly; closing on the strand ends what is left.
  Strand strand = impl_->strand;
  // The destructor may run on any thread, so it touches neither timers nor socket itself; the
  // lambda owns Impl until the strand has run it.
  asio::post(strand, [impl = std::move(impl_)] {
    impl->connect_timer.cancel();
    impl->deadline_timer.cancel();
    if (impl->taken) return;
    error_code ec;
    impl->lowest().close(ec);
  });
}

// The deadline is a fixed point in time taken before connecting, so the timeout covers the whole
// exchange and does not start anew with each call. Zero means none.
asio::awaitable<Result<HttpExchange>> HttpExchange::Open(std::string_view url, ClientOptions opts) {
  std::optional<Clock::time_point> deadline;
  if (opts.timeout.count() > 0) deadline = Clock::now() + opts.timeout;
  auto r = co_await OpenAt(url, std::move(opts), deadline);
  co_return r;
}

// Shared by Open and Do (whose redirects all fall under the one deadline).
asio::awaitable<Result<HttpExchange>> HttpExchange::OpenAt(std::string_view url, ClientOptions opts,
                                                           std::optional<Clock::time_point> deadline) {
  auto target = ParseTarget(url, opts.connect_to);
  if (!target) co_return fail(target.error());
  auto ex = co_await asio::this_coro::executor;  // GCC 12 and co_await: see README
  auto impl = std::make_shared<Impl>(ex, std::move(opts), std::move(*target));
  auto connect = [deadline](Impl& m) { return m.Connect(deadline); };
  auto st = co_await Impl::Run<Result<void>>(impl, connect);
  if (!st) co_return fail(st.error());
  co_return HttpExchange(std::move(impl));
}

asio::awaitable<Result<void>> HttpExchange::WriteHead(std::string_view method, const http::fields& headers,
                                                      std::optional<uint64_t> content_length) {
  auto op = [m = std::string(method), headers, content_length](Impl& i) mutable {
    return i.WriteHead(std::move(m), std::move(headers), content_length);
  };
  auto st = co_await Impl::Run<Result<void>>(impl_, std::move(op));
  co_return st;
}

asio::awaitable<Result<void>> HttpExchange::WriteBody(std::span<const char> piece) {
  auto st = co_await Impl::Run<Result<void>>(impl_, [piece](Impl& i) { return i.WriteBody(piece); });
  co_return st;
}

asio::awaitable<Result<void>> HttpExchange::Finish() {
  auto st = co_await Impl::Run<Result<void>>(impl_, [](Impl& i) { return i.Finish(); });
  co_return st;
}

asio::awaitable<Result<ResponseHead>> HttpExchange::ReadHead() {
  auto r = co_await Impl::Run<Result<ResponseHead>>(impl_, [](Impl& i) { return i.ReadHead(); });
  co_return r;
}

asio::awaitable<Result<size_t>> HttpExchange::ReadBody(std::span<char> buf) {
  auto r = co_await Impl::Run<Result<size_t>>(impl_, [buf](Impl& i) { return i.ReadBody(buf); });
  co_return r;
}

asio::awaitable<Result<transport::StreamPtr>> HttpExchange::TakeOver() {
  // Impl::TakeOver is a plain function, and the lambda makes it the coroutine that Run expects.
  auto take = [](Impl& i) -> asio::awaitable<Result<transport::StreamPtr>> { co_return i.TakeOver(); };
  auto r = co_await Impl::Run<Result<transport::StreamPtr>>(impl_, take);
  co_return r;
}

// Read without the strand: target is set in the constructor and not changed afterwards.
const std::string& HttpExchange::url() const { return impl_->target.url; }
size_t HttpExchange::read_buffer_capacity() const { return impl_->rbuf.capacity(); }

// ---- the buffered call ----

namespace {

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next method of a redirect, or nothing when this one is not followed.
std::optional<std::string> RedirectMethod(unsigned status, const std::string& method) {
  // POST becomes GET on 303 and stays POST on 307. On 301 or 302 a POST is not followed, and Do
  // returns the redirect answer itself.
  if (status == 303) return method == "HEAD" ? method : std::string("GET");
  if (method == "GET" || method == "HEAD") return method;
  if (status == 307 || status == 308) return method;  // the buffered body goes again
  return std::nullopt;
}

// Location may be relative: from the path /a/b, "c" leads to /a/c.
Result<std::string> ResolveLocation(const std::string& base, std::string_view location) {
  auto ref = urls::parse_uri_reference(location);
  if (!ref) return fail("redirect to \"" + std::string(location.substr(0, 256)) + "\": " + ref.error().message());
  auto b = urls::parse_uri(base);
  if (!b) return fail("redirect from " + base + ": " + b.error().message());
  urls::url dest;
  auto r = urls::resolve(*b, *ref, dest);
  if (!r) return fail("redirect to \"" + std::string(location.substr(0, 256)) + "\": " + r.error().message());
  return std::string(dest.buffer());
}

// Runs one request from head to complete body. The size is always passed, so the body is never
// chunked, and reading starts only after the request is fully written.
asio::awaitable<Result<ClientResponse>> DoOnce(HttpExchange& ex, const std::string& method,
                                               const http::fields& headers, const std::string& body,
                                               uint64_t body_limit) {
  // GCC 12 and co_await: each result is bound to a local of its own (see README)
  auto head_sent = co_await ex.WriteHead(method, headers, body.size());
  if (!head_sent) co_return fail(head_sent.error());
  if (!body.empty()) {
    auto body_sent = co_await ex.WriteBody(body);
    if (!body_sent) co_return fail(body_sent.error());
  }
  auto finished = co_await ex.Finish();
  if (!finished) co_return fail(finished.error());
  auto head = co_await ex.ReadHead();
  if (!head) co_return fail(head.error());
  ClientResponse res;
  res.url = ex.url();
  res.head = std::move(*head);
  const auto limit_error = [&] { return tuv::Error("response body exceeds " + std::to_string(body_limit) + " bytes"); };
  // A HEAD, 204 or 304 answer may name a length without sending a body, so that length is not held
  // against the limit.
  const bool has_body = method != "HEAD" && res.status() != 204 && res.status() != 304;
  if (auto cl = res.head.find(http::field::content_length); cl != res.head.end() && has_body) {
    uint64_t declared = 0;
    const auto v = cl->value();
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
    // Fails before reading any body when the stated length is already too large. A field that does
    // not parse is passed over, since the loop below counts the actual bytes.
    if (ec == std::errc() && declared > body_limit) co_return fail(limit_error());
  }
  // One byte more than the limit is enough to notice an excess: with a limit of 100 the buffer is
  // 101 bytes, not a full read buffer.
  std::vector<char> piece(std::min<uint64_t>(kReadBuffer, std::max<uint64_t>(body_limit, 1) + 1));
  for (;;) {
    auto n = co_await ex.ReadBody(piece);
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    // The collected body never exceeds the limit, so the subtraction cannot wrap. With 100 allowed
    // and 90 held, 10 more pass and 11 fail.
    if (*n > body_limit - res.body.size()) co_return fail(limit_error());
    res.body.append(piece.data(), *n);
  }
  co_return res;
}

}  // namespace

// Sends the request and follows redirects, opening a new connection for each hop. Method, headers,
// body and URL are carried in locals and changed between hops.
asio::awaitable<Result<ClientResponse>> Do(ClientRequest req, ClientOptions opts) {
  std::optional<Clock::time_point> deadline;
  if (opts.timeout.count() > 0) deadline = Clock::now() + opts.timeout;
  auto first = ParseTarget(req.url, opts.connect_to);
  if (!first) co_return fail(first.error());
  const std::string first_origin = first->origin;
  std::string url = first->url;
  std::string method = std::move(req.method);
  http::fields headers = std::move(req.headers);
  std::string body = std::move(req.body);
  for (int hop = 0;; hop++) {
    // OpenAt consumes its options, so each hop starts from a fresh copy.
    ClientOptions o = opts;
    std::string origin = first_origin;
    if (hop > 0) {
      // Later URLs are parsed without connect_to; only their real origin matters here.
      auto t = ParseTarget(url, {});
      if (!t) co_return fail(t.error());
      origin = t->origin;
    }
    // connect_to names where the first server lives, not where others do.
    if (origin != first_origin) o.connect_to.clear();
    auto ex = co_await HttpExchange::OpenAt(url, std::move(o), deadline);
    if (!ex) co_return fail(ex.error());
    auto res = co_await DoOnce(*ex, method, headers, body, opts.body_limit);
    if (!res) co_return res;
    const unsigned status = res->status();
    auto location = res->head.find(http::field::location);
    // With redirects turned off, or no Location to go to, the 3xx answer is the result and not an
    // error.
    if (opts.max_redirects <= 0 || !IsRedirect(status) || location == res->head.end()) co_return res;
    auto next_method = RedirectMethod(status, method);
    if (!next_method) co_return res;
    // With a maximum of 3, hops 0 to 3 make four requests; if the fourth is answered with another
    // redirect, the call fails.
    if (hop >= opts.max_redirects) co_return fail("stopped after " + std::to_string(opts.max_redirects) + " redirects");
    auto next = ResolveLocation(url, location->value());
    if (!next) co_return fail(next.error());
    // Checks the new URL before anything is sent to it; a Location with a scheme other than http
    // or https ends the call here.
    auto next_target = ParseTarget(*next, {});
    if (!next_target) co_return fail(next_target.error().wrap("redirect"));
    // Compared with the server of this hop, not the first. The fields stay removed for the rest of
    // the chain, even if a later redirect leads back.
    if (next_target->origin != origin) {
      // Credentials are for the server they were given to.
      headers.erase(http::field::authorization);
      headers.erase(http::field::proxy_authorization);
      headers.erase(http::field::cookie);
    }
    // A switch to GET leaves the body behind, and its Content-Type with it. With 307 and 308 the
    // method is unchanged and both go again.
    if (*next_method != method) {
      body.clear();
      headers.erase(http::field::content_type);
    }
    method = *next_method;
    url = next_target->url;
  }
}

}  // namespace tuv::web
