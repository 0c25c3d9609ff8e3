#include "transport/kcp.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "transport/buffer_pool.hpp"
#include "transport/kcp_arq.hpp"
#include "transport/raw_connection.hpp"
#include "transport/tcp_stream.hpp"

namespace tuv::transport {

namespace {

using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

error_code DeadlineError() { return make_error_code(boost::system::errc::timed_out); }

// One parked operation of a session (a read, a write or an accept): its completion, run on
// the endpoint's executor (where every parked operation belongs), never inside the waker.
struct Waiter {
  std::move_only_function<void(error_code)> h;
  asio::cancellation_slot slot;

  bool waiting() const { return static_cast<bool>(h); }
  void wake(const asio::any_io_executor& ex, error_code ec = {}, bool cancelled = false) {
    if (!h) return;
    if (!cancelled && slot.is_connected()) slot.clear();
    slot = {};
    auto handler = std::move(h);
    h = nullptr;
    asio::post(ex, [handler = std::move(handler), ec]() mutable { handler(ec); });
  }
};

// Waits until w is woken; `parked` runs once the wait is registered. A cancelled wait
// (the losing side of an awaitable `||`, say) ends with operation_aborted.
asio::awaitable<error_code> Park(Waiter& w, const asio::any_io_executor& ex, const std::function<void()>& parked = {}) {
  auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(
      [&w, &ex, &parked](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        w.h = [handler = std::move(handler)](error_code e) mutable { std::move(handler)(e); };
        if (slot.is_connected()) {
          w.slot = slot;
          slot.assign([&w, ex](asio::cancellation_type) { w.wake(ex, asio::error::operation_aborted, true); });
        }
        if (parked) parked();
      },
      kTuple);
  co_return ec;
}

bool Passed(const Deadline& d, Clock::time_point now) { return d && *d <= now; }

uint32_t RandomConv() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return static_cast<uint32_t>(rng());
}

}  // namespace

std::string FormatEndpoint(const udp::endpoint& ep) {
  return FormatEndpoint(asio::ip::tcp::endpoint(ep.address(), ep.port()));
}

struct KcpEndpoint::Peer {
  explicit Peer(const fec::Options& o) : enc(o), dec(o) {}
  fec::Encoder enc;
  fec::Decoder dec;
  std::unordered_map<uint32_t, std::shared_ptr<Session>> sessions;
  Clock::time_point heard{};
};

struct KcpEndpoint::Session {
  Session(Impl& impl, const udp::endpoint& remote, uint32_t conv);

  Impl& impl;
  udp::endpoint remote;
  uint32_t conv;
  Peer* peer = nullptr;  // set while in the table
  kcp::Arq arq;
  Waiter reader, writer;
  Deadline rd_deadline, wr_deadline;
  error_code failed;  // once set, every operation fails with it
  bool closing = false;
  bool removed = false;
  bool pending = false;  // in the tick's list
  Clock::time_point heard, sent, linger_until{};
  std::string local_text, remote_text;
};

// The endpoint's state, touched only on its executor (but for what close() flags).
class KcpEndpoint::Impl {
 public:
  Impl(KcpEndpoint& ep, udp::socket sock, bool accepting)
      : ep(ep),
        o(ep.o_),
        sock(std::move(sock)),
        timer(ep.ex_),
        pool(o.mtu() - kcp::kHeaderSize, o.pool_free),
        probe([&] {
          // Reads data shards without keeping anything: the first datagram of an unknown peer.
          fec::Options p = ep.o_.fec;
          p.parity_shards = 0;
          return p;
        }()),
        accepting(accepting),
        epoch(Clock::now()),
        rx(65536) {
    arq.mtu = o.mtu();
    arq.send_window = o.send_window;
    arq.recv_window = o.recv_window;
    arq.interval_ms = o.interval_ms;
    arq.no_delay = true;
    arq.fast_resend = o.fast_resend;
    local_text = FormatEndpoint(ep.local_);
  }

  uint32_t ms(Clock::time_point t) const {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - epoch).count());
  }

  // ---- datagrams in ----

  asio::awaitable<void> ReceiveLoop(std::shared_ptr<KcpEndpoint> self) {
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(rx), from, kTuple);
      if (closed) break;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        continue;  // an ICMP error of an earlier send, say
      }
      Take({rx.data(), n}, from);
      // What else has queued up meanwhile, without waiting.
      for (int i = 0; i < 256 && !closed; ++i) {
        error_code rec;
        n = sock.receive_from(asio::buffer(rx), from, 0, rec);
        if (rec) break;
        Take({rx.data(), n}, from);
      }
    }
    (void)self;
  }

  void Foreign(std::span<const char> d, const udp::endpoint& from) {
    if (foreign) foreign(d, from);
  }

  void Take(std::span<const char> d, const udp::endpoint& from) {
    if (d.size() > o.fec.max_datagram) return Foreign(d, from);
    const auto now = Clock::now();
    auto it = peers.find(from);
    if (it == peers.end()) {
      bool shard = false, starts = false;
      shard = probe.Decode(d, now, [&](std::span<const char> payload) { starts = StartsSession(from, payload); });
      if (!shard) return Foreign(d, from);
      if (!starts) return;
      it = peers.emplace(from, std::make_unique<Peer>(o.fec)).first;
    }
    Peer& p = *it->second;
    const bool shard = p.dec.Decode(d, now, [&](std::span<const char> payload) { Deliver(p, from, payload, now); });
    if (!shard) Foreign(d, from);
    if (p.sessions.empty()) peers.erase(from);  // made for a session that did not start after all
  }

  // Whether payload, from a (peer, conversation) we do not know, may start a session.
  bool StartsSession(const udp::endpoint& from, std::span<const char> payload) {
    if (!accepting || closed) return false;
    uint32_t conv = 0;
    uint8_t cmd = 0;
    if (!kcp::ValidDatagram(payload, &conv, &cmd) || cmd != kcp::kPush) return false;
    if (sessions >= o.max_sessions || backlog.size() >= o.accept_backlog) return false;
    const auto now = Clock::now();
    for (const auto& t : ended)
      if (t.conv == conv && t.until > now && t.peer == from) return false;
    return true;
  }

  void Deliver(Peer& p, const udp::endpoint& from, std::span<const char> payload, Clock::time_point now) {
    uint32_t conv = 0;
    if (!kcp::PeekConv(payload, conv)) return;
    auto it = p.sessions.find(conv);
    std::shared_ptr<Session> s;
    if (it != p.sessions.end()) {
      s = it->second;
    } else {
      if (!StartsSession(from, payload)) return;
      s = std::make_shared<Session>(*this, from, conv);
      Insert(p, s);
      backlog.push_back(s);
      acceptor.wake(ep.ex_);
    }
    if (!s->arq.Input(payload, ms(now))) return;
    s->heard = now;
    p.heard = now;
    s->arq.Flush(ms(now));  // acknowledgements go at once
    Wake(*s);
    MarkPending(s);
  }

  // ---- the table ----

  void Insert(Peer& p, const std::shared_ptr<Session>& s) {
    s->peer = &p;
    p.sessions.emplace(s->conv, s);
    ++sessions;
  }

  void Remove(const std::shared_ptr<Session>& s, error_code why) {
    if (s->removed) return;
    s->removed = true;
    if (!s->failed) s->failed = why;
    Wake(*s);
    auto it = peers.find(s->remote);
    if (it != peers.end()) {
      it->second->sessions.erase(s->conv);
      if (it->second->sessions.empty()) peers.erase(it);
    }
    s->peer = nullptr;
    --sessions;
    // A session we ended is not started again by its peer's late segments.
    if (accepting) {
      if (ended.size() >= 1024) ended.pop_front();
      ended.push_back({s->remote, s->conv, Clock::now() + o.idle_timeout});
    }
    if (close_when_empty && sessions == 0) ep.close();
  }

  // Readers see new data or a failure, writers room or a failure.
  void Wake(Session& s) {
    if (s.failed || s.arq.Readable() > 0 || Passed(s.rd_deadline, Clock::now())) s.reader.wake(ep.ex_);
    if (s.failed || s.arq.WaitingSegments() < WriteLimit() || Passed(s.wr_deadline, Clock::now()))
      s.writer.wake(ep.ex_);
  }

  size_t WriteLimit() const { return size_t(o.send_window) * o.send_backlog_windows; }

  // ---- the timer ----

  bool NeedsTick(const Session& s) const {
    if (s.removed) return false;
    return s.closing || s.arq.Busy() || (s.reader.waiting() && s.rd_deadline) || (s.writer.waiting() && s.wr_deadline);
  }

  void MarkPending(const std::shared_ptr<Session>& s) {
    if (s->pending || !NeedsTick(*s)) return;
    s->pending = true;
    if (pending.empty()) timer.cancel();  // the timer may be waiting for the sweep
    pending.push_back(s);
  }

  asio::awaitable<void> TimerLoop(std::shared_ptr<KcpEndpoint> self) {
    auto next_sweep = Clock::now() + o.sweep_interval;
    while (!closed) {
      const auto now = Clock::now();
      auto next = next_sweep;
      if (!pending.empty()) next = std::min(next, now + std::chrono::milliseconds(o.interval_ms));
      timer.expires_at(next);
      co_await timer.async_wait(kTuple);
      if (closed) break;
      const auto t = Clock::now();
      if (!pending.empty()) Tick(t);
      if (t >= next_sweep) {
        Sweep(t);
        next_sweep = t + o.sweep_interval;
      }
    }
    (void)self;
  }

  void Tick(Clock::time_point now) {
    ticking.swap(pending);  // both keep their room: no allocation per tick
    for (auto& s : ticking) {
      s->pending = false;
      if (s->removed) continue;
      s->arq.Flush(ms(now));
      if (s->arq.dead()) {
        Remove(s, asio::error::timed_out);
        continue;
      }
      Wake(*s);
      if (s->closing && (s->arq.WaitingSegments() == 0 || now >= s->linger_until)) {
        Remove(s, asio::error::operation_aborted);
        continue;
      }
      if (NeedsTick(*s)) {
        s->pending = true;
        pending.push_back(s);
      }
    }
    ticking.clear();
  }

  void Sweep(Clock::time_point now) {
    std::vector<std::shared_ptr<Session>> dead;
    for (auto& [addr, p] : peers) {
      p->dec.Expire(now);
      for (auto& [conv, s] : p->sessions) {
        if (now - s->heard >= o.idle_timeout) {
          dead.push_back(s);
          continue;
        }
        if (now - s->sent >= o.keep_alive) {
          s->arq.TellWindow();
          s->arq.Flush(ms(now));
        }
        if (!s->arq.Busy()) s->arq.Shrink();
      }
    }
    for (auto& s : dead) Remove(s, asio::error::timed_out);
    while (!ended.empty() && ended.front().until <= now) ended.pop_front();
    if (pending.empty()) {
      std::vector<std::shared_ptr<Session>>().swap(pending);
      std::vector<std::shared_ptr<Session>>().swap(ticking);
    }
  }

  // ---- datagrams out ----

  void Send(Session& s, std::span<const char> payload) {
    if (!s.peer || closed) return;
    s.sent = Clock::now();
    s.peer->enc.Encode(payload, [&](std::span<const char> d) {
      error_code ec;
      // The socket does not block: a full send buffer drops the datagram, as a lossy
      // link would, and the ARQ sends it again.
      sock.send_to(asio::buffer(d.data(), d.size()), s.remote, 0, ec);
    });
  }

  void Close() {
    if (closed) return;
    closed = true;
    error_code ec;
    sock.close(ec);
    timer.cancel();
    std::vector<std::shared_ptr<Session>> all;
    for (auto& [addr, p] : peers)
      for (auto& [conv, s] : p->sessions) all.push_back(s);
    close_when_empty = false;
    for (auto& s : all) Remove(s, asio::error::operation_aborted);
    backlog.clear();
    pending.clear();
    acceptor.wake(ep.ex_);
  }

  size_t HeldBytes() const {
    size_t n = sizeof(*this) + rx.capacity() + pending.capacity() * sizeof(void*) + ended.size() * sizeof(Ended);
    for (const auto& [addr, p] : peers) {
      n += sizeof(Peer) + o.fec.max_datagram + p->dec.held_bytes() + 64;  // the node and the encoder's buffer
      for (const auto& [conv, s] : p->sessions)
        n += sizeof(Session) + s->arq.held_bytes() + 64 + s->remote_text.capacity() + s->local_text.capacity();
    }
    return n;
  }

  struct Ended {
    udp::endpoint peer;
    uint32_t conv;
    Clock::time_point until;
  };

  KcpEndpoint& ep;
  const KcpOptions& o;
  udp::socket sock;
  asio::steady_timer timer;
  BufferPool pool;  // before everything that holds its buffers
  fec::Decoder probe;
  kcp::ArqOptions arq;
  bool accepting;
  bool close_when_empty = false;
  bool closed = false;
  Clock::time_point epoch;
  std::vector<char> rx;
  std::string local_text;
  std::map<udp::endpoint, std::unique_ptr<Peer>> peers;
  size_t sessions = 0;
  std::vector<std::shared_ptr<Session>> pending, ticking;
  std::deque<std::shared_ptr<Session>> backlog;
  Waiter acceptor;
  std::deque<Ended> ended;
  ForeignHandler foreign;
};

KcpEndpoint::Session::Session(Impl& impl, const udp::endpoint& remote, uint32_t conv)
    : impl(impl),
      remote(remote),
      conv(conv),
      arq(conv, impl.arq, impl.pool, [this](std::span<const char> d) { this->impl.Send(*this, d); }),
      heard(Clock::now()),
      sent(Clock::now()),
      local_text(impl.local_text),
      remote_text(FormatEndpoint(remote)) {}

// ---- the session as a Stream ----

class KcpSessionStream final : public Stream, public RawConnection {
 public:
  using Session = KcpEndpoint::Session;
  KcpSessionStream(std::shared_ptr<KcpEndpoint> ep, std::shared_ptr<Session> s) : ep_(std::move(ep)), s_(std::move(s)) {}
  ~KcpSessionStream() override { close(); }

  asio::any_io_executor get_executor() override { return ep_->ex_; }
  std::optional<asio::any_io_executor> home_executor() override { return ep_->ex_; }
  int native_socket() const override { return -1; }
  std::string local_address() const override { return s_->local_text; }
  std::string remote_address() const override { return s_->remote_text; }

  asio::awaitable<IoResult> read_some(std::span<char> buf) override {
    if (co_await here()) co_return co_await read_here(buf);
    // GCC 12 and co_await: see README
    auto job = read_here(buf);
    co_return co_await asio::co_spawn(ep_->ex_, std::move(job), asio::use_awaitable);
  }
  asio::awaitable<IoResult> write(std::span<const char> buf) override {
    if (co_await here()) co_return co_await write_here(buf);
    // GCC 12 and co_await: see README
    auto job = write_here(buf);
    co_return co_await asio::co_spawn(ep_->ex_, std::move(job), asio::use_awaitable);
  }
  asio::awaitable<error_code> wait_readable() override {
    auto wait = [this](auto handler) { async_wait_readable(ReadableHandler(std::move(handler))); };
    auto [ec] = co_await asio::async_initiate<decltype(kTuple), void(error_code)>(wait, kTuple);
    co_return ec;
  }
  void async_wait_readable(ReadableHandler done) override {
    asio::dispatch(ep_->ex_, [s = s_, ep = ep_, done = std::move(done)]() mutable {
      if (s->failed || s->arq.Readable() > 0 || Passed(s->rd_deadline, Clock::now()) || s->reader.waiting()) {
        const error_code ec = s->failed ? s->failed : error_code{};
        asio::post(ep->ex_, [done = std::move(done), ec]() mutable { std::move(done)(ec); });
        return;
      }
      // Only the handler waits: an idle relay holds nothing else. It resumes on the
      // endpoint's executor, which is the relay's.
      s->reader.h = std::move(done);
      ep->impl_->MarkPending(s);
    });
  }

  void close() override {
    asio::dispatch(ep_->ex_, [s = s_, ep = ep_] {
      auto& impl = *ep->impl_;
      if (s->removed || s->closing) return;
      s->closing = true;
      s->failed = asio::error::operation_aborted;
      impl.Wake(*s);
      // What the windows allow goes now; the rest has `linger` to be acknowledged.
      s->arq.Flush(impl.ms(Clock::now()));
      if (s->arq.WaitingSegments() == 0) {
        impl.Remove(s, asio::error::operation_aborted);
        return;
      }
      s->linger_until = Clock::now() + impl.o.linger;
      impl.MarkPending(s);
    });
  }

  void set_read_deadline(Deadline d) override {
    asio::dispatch(ep_->ex_, [s = s_, ep = ep_, d] {
      s->rd_deadline = d;
      ep->impl_->Wake(*s);
      ep->impl_->MarkPending(s);
    });
  }
  void set_write_deadline(Deadline d) override {
    asio::dispatch(ep_->ex_, [s = s_, ep = ep_, d] {
      s->wr_deadline = d;
      ep->impl_->Wake(*s);
      ep->impl_->MarkPending(s);
    });
  }

 private:
  asio::awaitable<bool> here() {
    // GCC 12 and co_await: see README
    auto ex = co_await asio::this_coro::executor;
    co_return SameContext(ex, ep_->ex_);
  }

  asio::awaitable<IoResult> read_here(std::span<char> buf) {
    auto s = s_;
    auto& impl = *ep_->impl_;
    for (;;) {
      if (s->arq.Readable() == 0) {
        if (s->failed) co_return IoResult{s->failed, 0};
        if (Passed(s->rd_deadline, Clock::now())) co_return IoResult{DeadlineError(), 0};
        // GCC 12 and co_await: see README
        const std::function<void()> parked = [&] { impl.MarkPending(s); };  // a deadline to watch
        const error_code ec = co_await Park(s->reader, ep_->ex_, parked);
        if (ec) co_return IoResult{ec, 0};
        continue;
      }
      if (Passed(s->rd_deadline, Clock::now())) co_return IoResult{DeadlineError(), 0};
      const size_t n = s->arq.Recv(buf);
      if (s->arq.Busy()) {
        s->arq.Flush(impl.ms(Clock::now()));  // the window reopened: tell the peer
        impl.MarkPending(s);
      }
      co_return IoResult{{}, n};
    }
  }

  asio::awaitable<IoResult> write_here(std::span<const char> buf) {
    auto s = s_;
    auto& impl = *ep_->impl_;
    size_t done = 0;
    const size_t limit = impl.WriteLimit();
    while (done < buf.size()) {
      if (s->failed) co_return IoResult{s->failed, done};
      if (Passed(s->wr_deadline, Clock::now())) co_return IoResult{DeadlineError(), done};
      const size_t waiting = s->arq.WaitingSegments();
      if (waiting >= limit) {
        // GCC 12 and co_await: see README
        const std::function<void()> parked = [&] { impl.MarkPending(s); };
        const error_code ec = co_await Park(s->writer, ep_->ex_, parked);
        if (ec) co_return IoResult{ec, done};
        continue;
      }
      const size_t n = std::min(buf.size() - done, (limit - waiting) * s->arq.mss());
      s->arq.Send(buf.subspan(done, n));
      s->arq.Flush(impl.ms(Clock::now()));  // no write delay
      impl.MarkPending(s);
      done += n;
    }
    co_return IoResult{{}, done};
  }

  std::shared_ptr<KcpEndpoint> ep_;
  std::shared_ptr<Session> s_;
};

// ---- the endpoint ----

KcpEndpoint::KcpEndpoint(udp::socket sock, KcpOptions o, bool accepting) : ex_(sock.get_executor()), o_(std::move(o)) {
  error_code ec;
  local_ = sock.local_endpoint(ec);
  sock.non_blocking(true, ec);
  sock.set_option(asio::socket_base::receive_buffer_size(o_.socket_buffer), ec);
  sock.set_option(asio::socket_base::send_buffer_size(o_.socket_buffer), ec);
  impl_ = std::make_unique<Impl>(*this, std::move(sock), accepting);
}

KcpEndpoint::~KcpEndpoint() {
  if (impl_) {
    error_code ec;
    impl_->sock.close(ec);
  }
}

void KcpEndpoint::start() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, impl_->ReceiveLoop(self), asio::detached);
  asio::co_spawn(ex_, impl_->TimerLoop(self), asio::detached);
}

Result<std::shared_ptr<KcpEndpoint>> KcpEndpoint::Bind(asio::any_io_executor ex, const std::string& address,
                                                       KcpOptions o) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto open = [&](const udp::endpoint& ep) -> Result<udp::socket> {
    udp::socket sock(ex);
    error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) sock.set_option(asio::ip::v6_only(false), ec);
    if (!ec) sock.bind(ep, ec);
    if (ec) return fail("listen udp " + address + ": " + ec.message());
    return sock;
  };
  Result<udp::socket> sock = fail("");
  if (hp->first.empty()) {
    sock = open({udp::v6(), hp->second});
    if (!sock) sock = open({udp::v4(), hp->second});
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(hp->first, ec);
    if (ec) return fail("listen udp " + address + ": " + ec.message());
    sock = open({ip, hp->second});
  }
  if (!sock) return std::unexpected(sock.error());
  return Adopt(std::move(*sock), std::move(o));
}

std::shared_ptr<KcpEndpoint> KcpEndpoint::Adopt(udp::socket sock, KcpOptions o) {
  std::shared_ptr<KcpEndpoint> ep(new KcpEndpoint(std::move(sock), std::move(o), true));
  ep->start();
  return ep;
}

asio::awaitable<Result<StreamPtr>> KcpEndpoint::accept() {
  auto self = shared_from_this();
  auto take = [self]() -> asio::awaitable<Result<StreamPtr>> {
    auto& impl = *self->impl_;
    for (;;) {
      if (impl.closed)
        co_return fail("accept kcp " + impl.local_text + ": " + std::string(kErrClosedConn));
      if (!impl.backlog.empty()) {
        auto s = std::move(impl.backlog.front());
        impl.backlog.pop_front();
        co_return StreamPtr(std::make_shared<KcpSessionStream>(self, std::move(s)));
      }
      const error_code ec = co_await Park(impl.acceptor, self->ex_);
      if (ec) co_return fail("accept kcp " + impl.local_text + ": " + ec.message());
    }
  };
  // GCC 12 and co_await: see README
  auto caller = co_await asio::this_coro::executor;
  if (SameContext(caller, ex_)) co_return co_await take();
  auto job = take();
  co_return co_await asio::co_spawn(ex_, std::move(job), asio::use_awaitable);
}

Result<StreamPtr> KcpEndpoint::Dial(const udp::endpoint& peer) {
  auto s = std::make_shared<Session>(*impl_, peer, RandomConv());
  auto self = shared_from_this();
  asio::dispatch(ex_, [self, s] {
    auto& impl = *self->impl_;
    if (impl.closed) {
      s->failed = asio::error::operation_aborted;
      s->removed = true;
      return;
    }
    auto& p = impl.peers[s->remote];
    if (!p) p = std::make_unique<Peer>(self->o_.fec);
    if (p->sessions.contains(s->conv)) {
      s->failed = asio::error::address_in_use;  // a conversation id drawn twice
      s->removed = true;
      return;
    }
    impl.Insert(*p, s);
  });
  return StreamPtr(std::make_shared<KcpSessionStream>(self, std::move(s)));
}

void KcpEndpoint::set_foreign_handler(ForeignHandler h) {
  asio::dispatch(ex_, [self = shared_from_this(), h = std::move(h)]() mutable { self->impl_->foreign = std::move(h); });
}

void KcpEndpoint::close() {
  asio::dispatch(ex_, [self = shared_from_this()] { self->impl_->Close(); });
}

size_t KcpEndpoint::session_count() const { return impl_->sessions; }
size_t KcpEndpoint::held_bytes() const { return impl_->HeldBytes(); }

// ---- listener and dialer ----

Result<std::shared_ptr<KcpListener>> KcpListener::Listen(asio::any_io_executor ex, const std::string& address,
                                                         KcpOptions o) {
  auto ep = KcpEndpoint::Bind(std::move(ex), address, std::move(o));
  if (!ep) return std::unexpected(ep.error());
  return std::make_shared<KcpListener>(std::move(*ep));
}

KcpListener::KcpListener(std::shared_ptr<KcpEndpoint> ep) : ep_(std::move(ep)), addr_(FormatEndpoint(ep_->local_endpoint())) {}
KcpListener::~KcpListener() { ep_->close(); }

asio::awaitable<Result<StreamPtr>> KcpDial(asio::any_io_executor ex, const std::string& host_port, KcpOptions o) {
  auto hp = SplitHostPort(host_port);
  if (!hp) co_return std::unexpected(hp.error());
  udp::endpoint peer;
  error_code ec;
  const auto ip = asio::ip::make_address(hp->first, ec);
  if (!ec) {
    peer = udp::endpoint(ip, hp->second);
  } else {
    udp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(hp->first, std::to_string(hp->second), kTuple);
    if (rec || results.empty()) co_return fail("dial kcp " + host_port + ": " + rec.message());
    peer = results.begin()->endpoint();
  }
  udp::socket sock(ex);
  sock.open(peer.protocol(), ec);
  if (!ec) sock.bind(udp::endpoint(peer.protocol(), 0), ec);
  // Connected: the kernel lets only the server's datagrams in, and names our address.
  if (!ec) sock.connect(peer, ec);
  if (ec) co_return fail("dial kcp " + host_port + ": " + ec.message());
  std::shared_ptr<KcpEndpoint> ep(new KcpEndpoint(std::move(sock), std::move(o), false));
  ep->impl_->close_when_empty = true;
  ep->start();
  co_return ep->Dial(peer);
}

}  // namespace tuv::transport
