#include "transport/tcp_stream.hpp"

#include <algorithm>
#include <charconv>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"

namespace tuv::transport {

namespace {

error_code TimeoutError() { return make_error_code(boost::system::errc::timed_out); }
}  // namespace

std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return fail("address " + std::string(address) + ": missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // Splitting at the last colon leaves any earlier one in the host, which exposes an IPv6
    // address without brackets: ::1:80 gives host ::1 and is refused. An empty host, as in :8080,
    // passes.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("address " + std::string(address) + ": missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return fail("address " + std::string(address) + ": too many colons in address");
  }
  unsigned value = 0;
  // from_chars stops at the first non-digit, so the whole text must be consumed: 80x leaves p
  // short of the end, and 70000 parses but exceeds the port range.
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535)
    return fail("address " + std::string(address) + ": invalid port");
  return std::pair{std::string(host), static_cast<uint16_t>(value)};
}

// ---- TcpStream ----

std::shared_ptr<TcpStream> TcpStream::Create(asio::ip::tcp::socket sock) {
  // The constructor is private, which rules out make_shared. Shared ownership is required, because
  // arm and async_wait_readable call weak_from_this and shared_from_this.
  return std::shared_ptr<TcpStream>(new TcpStream(std::move(sock)));
}

TcpStream::TcpStream(asio::ip::tcp::socket sock)
    : sock_(std::move(sock)), rd_(sock_.get_executor()), wr_(sock_.get_executor()) {
  // Option failures are ignored, and an address that cannot be read stays empty. The addresses are
  // kept as text so they can still be asked for after a close.
  error_code ec;
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
  sock_.set_option(asio::socket_base::keep_alive(true), ec);
  auto le = sock_.local_endpoint(ec);
  if (!ec) local_ = FormatEndpoint(le);
  auto re = sock_.remote_endpoint(ec);
  if (!ec) remote_ = FormatEndpoint(re);
}

TcpStream::~TcpStream() {
  error_code ec;
  sock_.close(ec);
}

asio::awaitable<IoResult> TcpStream::read_some(std::span<char> buf) {
  // Goes round again when the cancel came from the other direction's deadline. The flags are
  // checked before each attempt, because an expiry that has already happened will not cancel a
  // read started later.
  for (;;) {
    if (closed_.load()) co_return IoResult{asio::error::operation_aborted, 0};
    if (rd_.expired.load()) co_return IoResult{TimeoutError(), 0};
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec == asio::error::operation_aborted && !closed_.load()) {
      // Interrupted by a deadline: ours fails, the other direction's is not our business.
      if (rd_.expired.load()) co_return IoResult{TimeoutError(), n};
      if (n > 0) co_return IoResult{{}, n};
      continue;
    }
    co_return IoResult{ec, n};
  }
}

asio::awaitable<error_code> TcpStream::wait_readable() {
  auto wait = [this](auto handler) { async_wait_readable(ReadableHandler(std::move(handler))); };
  auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(wait, kTuple);
  co_return ec;
}

void TcpStream::async_wait_readable(ReadableHandler done) {
  error_code now;
  if (closed_.load()) now = asio::error::operation_aborted;
  else if (rd_.expired.load()) now = TimeoutError();
  if (now) {
    asio::post(sock_.get_executor(), [done = std::move(done), now]() mutable { std::move(done)(now); });
    return;
  }
  // The handler is all an idle wait holds: the reactor's record of it.
  sock_.async_wait(asio::ip::tcp::socket::wait_read,
                   [self = shared_from_this(), done = std::move(done)](error_code ec) mutable {
                     if (ec == asio::error::operation_aborted && !self->closed_.load()) {
                       if (!self->rd_.expired.load()) {
                         // the other direction's deadline interrupted us: wait on
                         self->async_wait_readable(std::move(done));
                         return;
                       }
                       ec = TimeoutError();
                     }
                     std::move(done)(ec);
                   });
}

asio::awaitable<IoResult> TcpStream::write(std::span<const char> buf) {
  // Counts across restarts: if 4 of 10 bytes were out when the read deadline cancelled the socket,
  // the next round sends the remaining 6 from offset 4.
  size_t done = 0;
  for (;;) {
    if (closed_.load()) co_return IoResult{asio::error::operation_aborted, done};
    if (wr_.expired.load()) co_return IoResult{TimeoutError(), done};
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(buf.data() + done, buf.size() - done), kTuple);
    done += n;
    if (ec == asio::error::operation_aborted && !closed_.load()) {
      if (wr_.expired.load()) co_return IoResult{TimeoutError(), done};
      if (done == buf.size()) co_return IoResult{{}, done};
      continue;
    }
    co_return IoResult{ec, done};
  }
}

void TcpStream::rehome(const asio::any_io_executor& ex) {
#if !defined(_WIN32)
  // The deadline timers stay on the executor they were built with, so an expiry may come from
  // another thread during the move; the lock keeps its cancel away from a half-replaced socket.
  std::lock_guard lock(sock_mu_);
  if (closed_.load()) return;
  if (SameContext(ex, sock_.get_executor()))
    return;
  error_code ec;
  // Must be read while the socket still owns its descriptor, as assign needs the protocol after
  // the release.
  const auto protocol = sock_.local_endpoint(ec).protocol();
  if (ec) return;
  const auto fd = sock_.release(ec);
  if (ec) return;
  asio::ip::tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);  // cannot happen for a descriptor just released; never leaked
    closed_.store(true);
    return;
  }
  sock_ = std::move(moved);
#else
  (void)ex;  // the Windows daemon runs on one context
#endif
}

void TcpStream::close() {
  // Set before the shutdown, so that an operation it wakes finds closed_ true and ends instead of
  // restarting.
  if (closed_.exchange(true)) return;
  // shutdown and cancel wake every pending operation; the descriptor itself is released
  // by the destructor, so a concurrent operation never sees it reused.
  error_code ec;
  {
    std::lock_guard lock(sock_mu_);
    sock_.shutdown(asio::socket_base::shutdown_both, ec);
    sock_.cancel(ec);
  }
  // Each direction's mutex is taken only after sock_mu_ is released. arm and expire also never
  // hold both, so the two locks need no order.
  for (Direction* d : {&rd_, &wr_}) {
    std::lock_guard lock(d->mu);
    d->timer.cancel();
  }
}

void TcpStream::arm(Direction& d, Deadline when) {
  bool now_expired = false;
  {
    std::lock_guard lock(d.mu);
    d.deadline = when;
    // A timer handler that is already queued can no longer be cancelled, so it carries the
    // generation it was armed with. If deadline 1 fires just as the caller moves it, the counter
    // is 2 when the handler runs, and expire ignores it.
    uint64_t gen = ++d.generation;
    d.expired.store(false);
    d.timer.cancel();
    if (!when) return;
    if (*when <= std::chrono::steady_clock::now()) {
      d.expired.store(true);
      now_expired = true;
    } else {
      d.timer.expires_at(*when);
      // The weak pointer keeps a pending deadline from prolonging the stream's life; dir points
      // into the stream and is used only once the lock has succeeded.
      d.timer.async_wait([weak = weak_from_this(), dir = &d, gen](error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->expire(*dir, gen);
      });
    }
  }
  if (now_expired) {
    error_code ec;
    std::lock_guard lock(sock_mu_);
    sock_.cancel(ec);
  }
}

void TcpStream::expire(Direction& d, uint64_t generation) {
  {
    std::lock_guard lock(d.mu);
    if (d.generation != generation) return;
    // Marked before the cancel, so the woken operation can tell whose deadline passed.
    d.expired.store(true);
  }
  error_code ec;
  std::lock_guard lock(sock_mu_);
  sock_.cancel(ec);
}

asio::awaitable<Result<std::shared_ptr<TcpStream>>> TcpStream::Connect(std::string address) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return std::unexpected(hp.error());
  auto ex = co_await asio::this_coro::executor;
  // An address needs no resolver (whose first use starts a thread of its own).
  error_code aec;
  const auto ip = asio::ip::make_address(hp->first, aec);
  if (!aec) {
    asio::ip::tcp::socket sock(ex);
    // GCC 12 and co_await: see README
    const asio::ip::tcp::endpoint ep(ip, hp->second);
    auto [cec] = co_await sock.async_connect(ep, kTuple);
    if (cec) co_return fail("dial tcp " + address + ": " + cec.message());
    co_return Create(std::move(sock));
  }
  // Reached only when the host is not a literal address; the connect below tries the resolved
  // endpoints in turn.
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(hp->first, std::to_string(hp->second), kTuple);
  if (rec) co_return fail("dial tcp " + address + ": " + rec.message());
  asio::ip::tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, results, kTuple);
  if (cec) co_return fail("dial tcp " + address + ": " + cec.message());
  co_return Create(std::move(sock));
}

// ---- TcpListener ----

TcpListener::TcpListener(asio::ip::tcp::acceptor acc) : acc_(std::move(acc)) {
  error_code ec;
  // Read back from the bound socket, so asking for port 0 yields the port the system picked.
  auto ep = acc_.local_endpoint(ec);
  port_ = ep.port();
  if (!ec) addr_ = FormatEndpoint(ep);
}

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(asio::any_io_executor ex, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  // Each step runs only if those before it succeeded, so ec holds the first failure. The options
  // must precede bind; clearing v6_only lets an IPv6 socket take IPv4 connections too.
  auto open = [&](const asio::ip::tcp::endpoint& ep) -> Result<asio::ip::tcp::acceptor> {
    asio::ip::tcp::acceptor acc(ex);
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen tcp " + address + ": " + ec.message());
    return acc;
  };
  Result<asio::ip::tcp::acceptor> acc = fail("");
  if (hp->first.empty()) {
    acc = open({asio::ip::tcp::v6(), hp->second});
    // Serves hosts without IPv6. When both attempts fail, the caller sees the error of this one.
    if (!acc) acc = open({asio::ip::tcp::v4(), hp->second});
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(hp->first, ec);
    if (ec) return fail("listen tcp " + address + ": " + ec.message());
    acc = open({ip, hp->second});
  }
  if (!acc) return std::unexpected(acc.error());
  return std::shared_ptr<TcpListener>(new TcpListener(std::move(*acc)));
}

asio::awaitable<Result<StreamPtr>> TcpListener::accept() {
  // The port is released as soon as the listener is closed: by close() itself when no
  // accept is pending, else here, on the thread the pending accept completes on.
  accepting_.store(true);
  if (closed_.load()) {
    accepting_.store(false);
    error_code ec;
    acc_.close(ec);
    co_return fail("accept tcp " + address() + ": " + std::string(kErrClosedConn));
  }
  auto [ec, sock] = co_await acc_.async_accept(kTuple);
  accepting_.store(false);
  if (ec) {
    if (closed_.load() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      error_code cec;
      acc_.close(cec);
      co_return fail("accept tcp " + address() + ": " + std::string(kErrClosedConn));
    }
    co_return fail("accept tcp " + address() + ": " + ec.message());
  }
  co_return StreamPtr(TcpStream::Create(std::move(sock)));
}

void TcpListener::close() {
  if (closed_.exchange(true)) return;
  error_code ec;
  if (accepting_.load())
    acc_.cancel(ec);
  else
    acc_.close(ec);
}

std::string TcpListener::address() const { return addr_; }

// ---- accept loop ----

void LogHandlerFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log::error("connection handler failed", {{"err", x.what()}});
  }
}

// The listener is held by reference and has to outlive this coroutine. Handlers are spawned on the
// same executor and not awaited, so one that suspends does not hold up the next accept.
asio::awaitable<void> Accept(Listener& listener, ConnHandler handler) {
  auto ex = co_await asio::this_coro::executor;
  // Zero means no failure since the last accepted connection. Successive failures wait 5, 10, 20
  // and so on to 640 ms, then 1000 ms each.
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto r = co_await listener.accept();
    if (!r) {
      const auto& msg = r.error().message();
      if (msg.find(kErrClosedConn) != std::string::npos || msg.find(kErrMuxClosed) != std::string::npos) co_return;
      log::warn("Accept error", {{"err", msg}});
      // A failing accept (out of descriptors, say) must not spin: back off, up to 1 s.
      pause = std::min(std::chrono::milliseconds(1000), pause.count() ? pause * 2 : std::chrono::milliseconds(5));
      asio::steady_timer t(ex, pause);
      co_await t.async_wait(kTuple);
      continue;
    }
    if (!*r) {
      log::warn("nil connection");
      co_return;
    }
    pause = std::chrono::milliseconds(0);
    asio::co_spawn(ex, handler(std::move(*r)), LogHandlerFailure);
  }
}

}  // namespace tuv::transport
