#include "transport/mux.hpp"

#include "base/platform.hpp"


#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"

namespace tuv::transport::mux {

namespace {
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Pending OpenStream requests beyond this many are not queued; the opener's NewConn
// then times out as refused.
constexpr size_t kMaxPendingOpens = 4096;
}  // namespace

// ---- pools ----

struct Segment {
  Segment* next = nullptr;
  uint16_t len = 0;
  bool part = false;
  char data[kMaxPayload];
};

struct Frame {
  Frame* next = nullptr;
  uint8_t kind = 0;
  int32_t id = 0;
  uint64_t word = 0;
  Segment* payload = nullptr;
  uint16_t len = 0;
};

namespace {

// MinGW emulates thread-local storage and frees a thread's variables before it runs
// their destructors, so the per-thread cache (a thread_local with a destructor) would
// write into freed memory as each thread ends. There every buffer goes through the
// shared list; the Windows daemon runs on one I/O thread, so it costs no contention.
#if defined(__MINGW32__)
#define TUV_SEGMENT_LOCAL_CACHE 0
#else
#define TUV_SEGMENT_LOCAL_CACHE 1
#endif

// The process-wide pool of payload buffers. A received payload travels as is into its
// stream's queue and comes back here once read.
class SegmentPool {
 public:
  static SegmentPool& Get() {
    static SegmentPool* pool = new SegmentPool;  // outlives every multiplexer
    return *pool;
  }
  Segment* Take() {
#if TUV_SEGMENT_LOCAL_CACHE
    Local& local = local_;
    if (Segment* s = local.free.pop()) {
      --local.count;
      return s;
    }
#endif
    {
      std::lock_guard lock(mu_);
      if (Segment* s = free_.pop()) {
        --cached_;
        return s;
      }
    }
    return new Segment;
  }
  void Put(Segment* s) {
    if (!s) return;
    s->len = 0;
    s->part = false;
#if TUV_SEGMENT_LOCAL_CACHE
    Local& local = local_;
    if (local.count < kLocalCached) {
      local.free.push(s);
      ++local.count;
      return;
    }
#endif
    PutShared(s);
  }

 private:
#if TUV_SEGMENT_LOCAL_CACHE
  // Each thread keeps a few buffers of its own so most frames touch no lock.
  struct Local {
    Fifo<Segment> free;
    size_t count = 0;
    ~Local() {
      while (Segment* s = free.pop()) Get().PutShared(s);
    }
  };
  static constexpr size_t kLocalCached = 128;  // 512 KiB per thread
  static thread_local Local local_;
#endif
  void PutShared(Segment* s) {
    {
      std::lock_guard lock(mu_);
      if (cached_ < kMaxCached) {
        free_.push(s);
        ++cached_;
        return;
      }
    }
    delete s;
  }

  static constexpr size_t kMaxCached = 8192;  // 32 MiB of idle buffers at most
  std::mutex mu_;
  Fifo<Segment> free_;
  size_t cached_ = 0;
};

#if TUV_SEGMENT_LOCAL_CACHE
thread_local SegmentPool::Local SegmentPool::local_;
#endif

// The batch buffers of all multiplexers, one pool per size (a process has one or two
// sizes). A buffer is held only while its connection moves bytes, so a few per thread
// serve thousands of quiet connections; those beyond kBatchFree go back to the heap.
constexpr size_t kBatchFree = 64;
// A read of this many bytes or more (or one that fills its buffer) is data flowing.
constexpr size_t kLongRead = 16 * 1024;
// The buffer a quiet connection starts with: one frame of the largest size fits. Pings,
// their replies and window reports move through it; a read that fills it, or data frames
// to send, take a batch buffer instead.
constexpr size_t kSmallBuffer = 4096;
static_assert(kPayloadHeadSize + kMaxPayload <= kSmallBuffer);

BufferPool& BatchPool(size_t size) {
  static std::mutex mu;
  static auto* pools = new std::vector<std::unique_ptr<BufferPool>>;  // outlive every multiplexer
  std::lock_guard lock(mu);
  for (auto& p : *pools)
    if (p->buffer_size() == size) return *p;
  return *pools->emplace_back(std::make_unique<BufferPool>(size, kBatchFree));
}

std::optional<TimePoint> WaitLimit(const Deadline& d, bool changed_since_start) {
  // A deadline already past when the wait starts does not limit it; one set while
  // waiting applies even if it is already past.
  if (!d) return std::nullopt;
  if (changed_since_start || *d > Clock::now()) return *d;
  return std::nullopt;
}

}  // namespace

using AcceptChannelBase = asio::experimental::channel<void(error_code, std::shared_ptr<MuxStream>)>;
struct Mux::AcceptChannel : AcceptChannelBase {
  using AcceptChannelBase::AcceptChannelBase;
};

// ---- Event ----

asio::awaitable<bool> Event::wait(std::optional<TimePoint> until) {
  if (!until) {
    // No time limit: the coroutine's own handler waits here for the next notify, with no
    // trip through the reactor's timer queue and its lock.
    auto park = [this](auto handler) { on_notify(std::move(handler)); };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(park, asio::use_awaitable);
    co_return false;
  }
  timer_.expires_at(*until);
  ++waiting_;
  notified_ = false;
  auto [ec] = co_await timer_.async_wait(kTuple);
  --waiting_;
  notified_ = false;
  co_return !ec;
}

void Event::fire() {
  // moved out by construction: Boost 1.81's move assignment of the handler recurses
  asio::any_completion_handler<void()> cb(std::move(*cb_));
  cb_.reset();
  // wrapped: a plain lambda is posted with the thread's recycled memory, the handler
  // itself would bring an allocator that is not
  asio::post(timer_.get_executor(), [cb = std::move(cb)]() mutable { std::move(cb)(); });
}

// ---- MuxStream ----

MuxStream::MuxStream(std::shared_ptr<Mux> mux, int32_t id)
    : mux_(std::move(mux)),
      id_(id),
      open_ev_(mux_->ex_),
      read_ev_(mux_->ex_),
      write_ev_(mux_->ex_) {}

MuxStream::~MuxStream() { release_queue(); }

asio::any_io_executor MuxStream::get_executor() { return mux_->ex_; }
std::string MuxStream::local_address() const { return mux_->conn_->local_address(); }
std::string MuxStream::remote_address() const { return mux_->conn_->remote_address(); }

// A coroutine running on the multiplexer's executor (a relay spawned there) calls
// straight through. With a strand, "running inside a strand handler" is not enough: a
// coroutine of another executor may be resumed inline there and later elsewhere, so the
// coroutine's own executor must be the strand. A context with one thread needs only to
// be the same context.
bool Mux::is_home(const asio::any_io_executor& ex) const {
  if (own_thread_) return SameContext(ex, ex_);
  using Strand = asio::strand<asio::any_io_executor>;
  const auto* st = ex.target<Strand>();
  const auto* mine = ex_.target<Strand>();
  return st && mine && *st == *mine;
}

asio::awaitable<IoResult> MuxStream::read_some(std::span<char> buf) {
  const auto ex = co_await asio::this_coro::executor;
  if (mux_->is_home(ex)) co_return co_await do_read(buf);
  co_return co_await asio::co_spawn(mux_->ex_, do_read(buf), asio::use_awaitable);
}

asio::awaitable<error_code> MuxStream::wait_readable() {
  // Any end (closed, peer closed, stopped, deadline) counts as readable: the read that
  // follows reports it. Off the multiplexer's executor, this runs there.
  const auto ex = co_await asio::this_coro::executor;
  if (!mux_->is_home(ex)) co_return co_await asio::co_spawn(mux_->ex_, wait_readable(), asio::use_awaitable);
  auto self = shared_from_this();
  const uint64_t gen = read_gen_;
  bool timed_out = false;
  while (!readable() && !timed_out) timed_out = co_await read_ev_.wait(WaitLimit(read_deadline_, gen != read_gen_));
  co_return error_code{};
}

void MuxStream::async_wait_readable(ReadableHandler done) {
  asio::dispatch(mux_->ex_, [self = shared_from_this(), done = std::move(done)]() mutable {
    if (self->read_deadline_) return self->Stream::async_wait_readable(std::move(done));
    auto wake = [done = std::move(done)]() mutable { std::move(done)(error_code{}); };
    if (self->readable()) return asio::post(self->mux_->ex_, std::move(wake));
    // A change of the read deadline wakes the waiter too; the read that follows heeds it.
    self->read_ev_.on_notify(std::move(wake));
  });
}

asio::awaitable<IoResult> MuxStream::write(std::span<const char> buf) {
  const auto ex = co_await asio::this_coro::executor;
  if (mux_->is_home(ex)) co_return co_await do_write(buf);
  co_return co_await asio::co_spawn(mux_->ex_, do_write(buf), asio::use_awaitable);
}

void MuxStream::close() {
  asio::dispatch(mux_->ex_, [self = shared_from_this()] { self->close_here(); });
}

void MuxStream::set_read_deadline(Deadline d) {
  asio::dispatch(mux_->ex_, [self = shared_from_this(), d] {
    self->read_deadline_ = d;
    ++self->read_gen_;
    self->read_ev_.notify();
  });
}

void MuxStream::set_write_deadline(Deadline d) {
  asio::dispatch(mux_->ex_, [self = shared_from_this(), d] {
    self->write_deadline_ = d;
    ++self->write_gen_;
    self->write_ev_.notify();
  });
}

asio::awaitable<IoResult> MuxStream::do_read(std::span<char> buf) {
  if (closed_ || buf.data() == nullptr) co_return IoResult{make_error_code(Errc::conn_closed), 0};
  if (buf.empty()) co_return IoResult{};
  if (recv_closed_) co_return IoResult{asio::error::eof, 0};
  auto self = shared_from_this();
  cbw_.StartRead(Clock::now());
  size_t n = 0;
  error_code ec;
  for (;;) {
    if (!cur_) {
      if (recv_closed_) {
        ec = asio::error::eof;
        break;
      }
      const uint64_t gen = read_gen_;
      bool timed_out = false;
      while (queue_.empty()) {
        if (recv_closed_ || stopped_) {
          recv_closed_ = true;
          ec = asio::error::eof;
          break;
        }
        if (timed_out) {
          recv_closed_ = true;
          ec = make_error_code(Errc::read_timeout);
          break;
        }
        struct Direct {  // offered while waiting only, even if this frame is torn down
          MuxStream* s;
          ~Direct() { s->direct_ = nullptr; }
        } direct{this};
        direct_ = buf.data() + n;
        direct_room_ = uint32_t(std::min<size_t>(buf.size() - n, UINT32_MAX));
        direct_n_ = 0;
        direct_more_ = false;
        timed_out = co_await read_ev_.wait(WaitLimit(read_deadline_, gen != read_gen_));
        direct_ = nullptr;
        if (direct_n_ > 0) break;
      }
      if (direct_n_ > 0) {  // on_data copied segments straight into buf
        const uint32_t got = std::exchange(direct_n_, 0);
        n += got;
        queued_ -= got;
        if (auto consumed = OnConsumed(rwin_, queued_, got)) mux_->send_window_update(id_, rwin_.max, *consumed);
        if (n == buf.size() || !direct_more_) break;
        continue;
      }
      if (ec) break;
      cur_ = queue_.pop();
      queued_ -= cur_->len;
      off_ = 0;
    }
    size_t take = std::min<size_t>(buf.size() - n, cur_->len - off_);
    std::memcpy(buf.data() + n, cur_->data + off_, take);
    n += take;
    off_ += uint32_t(take);
    if (off_ < cur_->len) break;
    // Element used up: its buffer goes back and the consumption is reported.
    Segment* done = std::exchange(cur_, nullptr);
    const bool part = done->part;
    const uint16_t len = done->len;
    SegmentPool::Get().Put(done);
    if (auto consumed = OnConsumed(rwin_, queued_, len))
      mux_->send_window_update(id_, rwin_.max, *consumed);
    if (n == buf.size() || !part) break;
  }
  cbw_.EndRead(n, Clock::now());
  if (n > 0 && ec == asio::error::eof) ec = {};
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> MuxStream::do_write(std::span<const char> buf) {
  if (closed_) co_return IoResult{make_error_code(Errc::conn_closed), 0};
  if (closing_) co_return IoResult{make_error_code(Errc::write_on_closed_conn), 0};
  if (buf.empty()) co_return IoResult{};
  auto self = shared_from_this();
  size_t off = 0;
  const uint64_t gen = write_gen_;
  bool timed_out = false;
  while (off < buf.size()) {
    if (send_closed_) co_return IoResult{make_error_code(Errc::window_closed), off};
    if (closing_) co_return IoResult{make_error_code(Errc::write_on_closed_conn), off};
    if (swin_.done >= swin_.max) {
      if (timed_out) co_return IoResult{make_error_code(Errc::write_timeout), off};
      metrics::Inc(mux_->opts_.window_stalls);
      swin_.wait = true;
      timed_out = co_await write_ev_.wait(WaitLimit(write_deadline_, gen != write_gen_));
      continue;
    }
    if (mux_->write_queue_.low_count() >= mux_->opts_.low_class_limit && !mux_->IsClose()) {
      // Back-pressure: the writer wakes us once the low class has room again.
      if (timed_out) co_return IoResult{make_error_code(Errc::write_timeout), off};
      mux_->low_waiters_.push_back(self);
      timed_out = co_await write_ev_.wait(WaitLimit(write_deadline_, gen != write_gen_));
      continue;
    }
    size_t seg = std::min({buf.size() - off, kMaxPayload, size_t(swin_.max - swin_.done)});
    const bool part = seg < buf.size() - off;
    swin_.done += uint32_t(seg);
    mux_->send_info(part ? kDataPart : kData, id_, buf.data() + off, seg);
    off += seg;
  }
  co_return IoResult{{}, off};
}

void MuxStream::on_data(const FrameView& f) {
  if (recv_closed_) {
    log::info(kLogNewMsgErr, {{"err", make_error_code(Errc::receive_window_closed).message()}});
    close_here();
    return;
  }
  // Window sizing runs on every tenth segment, the first one included.
  if (count_ == 0) {
    SizeInputs in{mux_->bw_.bandwidth(), cbw_.bandwidth(), mux_->latency(), rwin_.max, queued_};
    auto out = CalcSize(in);
    if (out.ratio_up) ++cbw_.ratio;
    if (out.limited) {
      log::info(kLogWindowTooLarge, {{"calculated", out.calculated},
                                     {"limit", out.limit},
                                     {"consumerBandwidth", in.consumer_bw},
                                     {"readBandwidth", in.read_bw}});
    }
    rwin_.max = out.max;
    count_ = -10;
  }
  ++count_;

  const bool part = f.kind == kDataPart;
  if (direct_ && queue_.empty() && !cur_ && f.len <= direct_room_ - direct_n_ && (direct_n_ == 0 || direct_more_)) {
    // The waiting read takes the segment at once. The window sees it queued until that
    // read resumes and reports the consumption, as for segments read from the queue.
    std::memcpy(direct_ + direct_n_, f.payload, f.len);
    direct_n_ += f.len;
    direct_more_ = part;
    if (!part || direct_n_ == direct_room_) direct_ = nullptr;  // that read is complete
    auto report = OnSegmentArrived(rwin_, queued_, f.len);
    queued_ += f.len;
    read_ev_.notify();
    if (report) mux_->send_window_update(id_, rwin_.max, *report);
    return;
  }
  Segment* s = SegmentPool::Get().Take();
  std::memcpy(s->data, f.payload, f.len);
  s->len = f.len;
  s->part = part;
  auto report = OnSegmentArrived(rwin_, queued_, f.len);
  queue_.push(s);
  queued_ += f.len;
  read_ev_.notify();
  if (report) mux_->send_window_update(id_, rwin_.max, *report);
}

void MuxStream::on_window_update(uint64_t word) {
  if (send_closed_) return;
  const WindowWord before = swin_;
  auto out = ApplyReport(swin_, word);
  if (out.bogus) {
    auto r = WindowWord::Unpack(word);
    log::info(kLogReadGtSend, {{"maxSize", r.max}, {"read", r.done}, {"send", before.done}});
    return;
  }
  if (out.wake) write_ev_.notify();
}

void MuxStream::on_peer_close() {
  closing_ = true;
  stopped_ = true;
  read_ev_.notify();
  write_ev_.notify();
}

void MuxStream::on_mux_closed() {
  stopped_ = true;
  send_closed_ = true;
  read_ev_.notify();
  write_ev_.notify();
  open_ev_.notify();
}

void MuxStream::release_queue() {
  auto& pool = SegmentPool::Get();
  while (Segment* s = queue_.pop()) pool.Put(s);
  pool.Put(std::exchange(cur_, nullptr));
  queued_ = 0;
}

void MuxStream::close_here() {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();
  mux_->conn_map_.CompareAndDelete(id_, self);
  mux_->forget_cached_stream();
  if (!mux_->IsClose()) mux_->send_info(kCloseStream, id_);
  send_closed_ = true;
  recv_closed_ = true;
  stopped_ = true;
  release_queue();
  write_ev_.notify();
  read_ev_.notify();
  open_ev_.notify();
}

// ---- Mux ----

Mux::Mux(StreamPtr conn, std::string conn_type, uint32_t threshold, MuxOptions opts)
    : conn_(std::move(conn)),
      ex_(opts.own_thread ? conn_->get_executor() : asio::any_io_executor(asio::make_strand(conn_->get_executor()))),
      own_thread_(opts.own_thread),
      new_conn_ch_(std::make_unique<AcceptChannel>(ex_, 0)),
      threshold_(threshold),
      conn_type_(std::move(conn_type)),
      opts_(opts),
      write_ev_(ex_),
      accept_ev_(ex_),
      ping_timer_(ex_),
      rpool_(BatchPool(std::max<size_t>(opts.batch_bytes, 64 * 1024))),
      wpool_(BatchPool(std::max(opts.batch_bytes, kPayloadHeadSize + kMaxPayload))),
      spool_(BatchPool(kSmallBuffer)) {}

void Mux::hold(PooledBuffer& slot, BufferPool& pool, size_t keep) {
  if (slot.data() && slot.size() >= pool.buffer_size()) return;
  PooledBuffer next = pool.Get();
  if (keep > 0) std::memcpy(next.data(), slot.data(), keep);
  release(slot);
  slot = std::move(next);
  held_bytes_.fetch_add(slot.size(), std::memory_order_relaxed);
}

void Mux::release(PooledBuffer& slot) {
  if (!slot.data()) return;
  held_bytes_.fetch_sub(slot.size(), std::memory_order_relaxed);
  slot = PooledBuffer();
}

Mux::~Mux() {
  auto& pool = SegmentPool::Get();
  while (Frame* f = write_queue_.TryPop()) {
    pool.Put(f->payload);
    delete f;
  }
  while (Frame* f = free_frames_) {
    free_frames_ = f->next;
    delete f;
  }
}

std::shared_ptr<Mux> Mux::NewMux(StreamPtr conn, std::string conn_type, int ping_check_threshold,
                                 MuxOptions opts) {
  uint32_t threshold = ping_check_threshold > 0 ? uint32_t(ping_check_threshold) : (conn_type == "kcp" ? 20 : 60);
  if (opts.socket_fd < 0) log::info(kErrNotSocket);
  std::shared_ptr<Mux> m(new Mux(std::move(conn), std::move(conn_type), threshold, opts));
  m->start();
  return m;
}

void Mux::start() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->reader(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->writer(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->accept_task(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->pinger(); }, asio::detached);
}

double Mux::latency() const { return std::bit_cast<double>(latency_bits_.load(std::memory_order_relaxed)); }

Result<void> Mux::Close() {
  if (is_close_.exchange(true, std::memory_order_acq_rel)) return fail(std::string(kErrMuxClosedText));
  asio::dispatch(ex_, [self = shared_from_this()] { self->teardown(); });
  return ok();
}

void Mux::teardown() {
  log::info(kLogCloseMux);
  auto streams = conn_map_.Values();
  conn_map_.Clear();
  forget_cached_stream();
  for (auto& s : streams) s->on_mux_closed();
  for (auto& s : new_conn_queue_) s->on_mux_closed();
  new_conn_queue_.clear();
  new_conn_ch_->close();
  new_conn_ch_->cancel();
  ping_timer_.cancel();

  // The connection gets 5 seconds to flush and is closed by a task of its own.
  conn_->set_write_deadline(Clock::now() + std::chrono::seconds(5));
  asio::post(ex_, [conn = conn_] { conn->close(); });

  auto& pool = SegmentPool::Get();
  while (Frame* f = write_queue_.TryPop()) {
    pool.Put(std::exchange(f->payload, nullptr));
    put_frame(f);
  }
  write_ev_.notify();
  accept_ev_.notify();
  wake_low_waiters();
}

Frame* Mux::get_frame() {
  if (Frame* f = free_frames_) {
    free_frames_ = f->next;
    f->next = nullptr;
    return f;
  }
  return new Frame;
}

void Mux::put_frame(Frame* f) {
  f->payload = nullptr;
  f->next = free_frames_;
  free_frames_ = f;
}

void Mux::send_info(uint8_t kind, int32_t id, const char* body, size_t len, uint64_t word) {
  if (IsClose()) return;
  std::string_view err;
  if (HasPayload(kind)) {
    if (body == nullptr) err = kErrPackNil;
    else if (len == 0) err = kErrPackZero;
    else if (len > kMaxPayload) err = kErrPackTooLarge;
  }
  if (!err.empty()) {
    log::info(kLogNewPackErr, {{"err", err}});
    Close();
    return;
  }
  Frame* f = get_frame();
  f->kind = kind;
  f->id = id;
  f->word = word;
  f->len = 0;
  if (HasPayload(kind)) {
    Segment* s = SegmentPool::Get().Take();
    std::memcpy(s->data, body, len);
    f->payload = s;
    f->len = uint16_t(len);
  }
  write_queue_.Push(f);
  write_ev_.notify();
}

void Mux::send_window_update(int32_t id, uint32_t max, uint32_t consumed) {
  send_info(kWindowUpdate, id, nullptr, 0, ReportWord(max, consumed));
}

void Mux::wake_low_waiters() {
  if (low_waiters_.empty()) return;
  if (!IsClose() && write_queue_.low_count() >= opts_.low_class_limit) return;
  for (auto& s : low_waiters_) s->write_ev_.notify();
  low_waiters_.clear();
}

int32_t Mux::get_id() {
  if (id_.load() > kIdResetAbove) id_.store(0);
  for (;;) {
    int32_t id = id_.fetch_add(1) + 1;
    if (!conn_map_.Load(id).second) return id;
  }
}

uint32_t Mux::socket_buffer_size() {
  if (opts_.socket_fd < 0) return kDefaultSocketBuffer;
  const int size = platform::SocketReceiveBuffer(opts_.socket_fd);
  if (size <= 0) {
    log::info("mux: socket receive buffer size", {{"err", std::string(std::strerror(errno))}});
    return 0;
  }
  return uint32_t(size);
}

asio::awaitable<void> Mux::writer() {
  auto self = shared_from_this();
  for (;;) {
    while (!IsClose() && write_queue_.empty()) co_await write_ev_.wait(std::nullopt);
    if (IsClose()) co_return;
    // Let handlers already waiting on the executor queue their frames first.
    co_await asio::post(ex_, asio::use_awaitable);
    if (IsClose()) co_return;
    // Gather as many queued frames as fit into one write: into a batch buffer when data
    // is queued, else (control frames alone) into a small one.
    hold(wbuf_, write_queue_.low_count() > 0 ? wpool_ : spool_);
    char* const out = wbuf_.data();
    const size_t cap = wbuf_.size();
    size_t n = 0;
    auto& pool = SegmentPool::Get();
    while (n + kPayloadHeadSize + kMaxPayload <= cap) {
      Frame* f = write_queue_.TryPop();
      if (!f) break;
      n += EncodeHead(f->kind, f->id, f->len, f->word, out + n);
      if (f->payload) {
        std::memcpy(out + n, f->payload->data, f->len);
        n += f->len;
        pool.Put(std::exchange(f->payload, nullptr));
      }
      put_frame(f);
    }
    wake_low_waiters();
    if (n > 0) {
      auto r = co_await conn_->write(std::span<const char>(out, n));
      if (r.ec) {
        if (!IsClose()) {
          log::info(kLogPackErr, {{"err", r.ec.message()}});
          Close();
        }
        co_return;
      }
    }
    // Nothing more to send: the buffer goes back until frames are queued again.
    if (write_queue_.empty()) release(wbuf_);
  }
}

asio::awaitable<void> Mux::reader() {
  auto self = shared_from_this();
  size_t filled = 0;
  bool drained = true;
  while (!IsClose()) {
    if (drained) {
      // Wait for bytes before reading (a failure shows in the read that follows). The
      // buffer stays meanwhile; the pinger takes it back once a tick passed without
      // long reads.
      {
        std::lock_guard lock(rbuf_mu_);
        reader_waiting_ = true;
      }
      (void)co_await conn_->wait_readable();
      // The wait may end on the thread of the connection's reactor, off the pinger's
      // executor: the lock orders the pinger's last look at the buffer before this.
      {
        std::lock_guard lock(rbuf_mu_);
        reader_waiting_ = false;
      }
      if (IsClose()) co_return;
    }
    if (!rbuf_.data()) hold(rbuf_, spool_);
    char* const in = rbuf_.data();
    const size_t room = rbuf_.size() - filled;
    auto r = co_await conn_->read_some(std::span<char>(in + filled, room));
    if (r.ec) {
      if (!IsClose()) {
        log::info(kLogUnpackErr, {{"err", r.ec == asio::error::eof ? std::string("EOF") : r.ec.message()}});
        Close();
      }
      co_return;
    }
    filled += r.n;
    size_t pos = 0;
    const auto now = Clock::now();
    while (!IsClose()) {
      FrameView f;
      auto st = ParseFrame(in + pos, filled - pos, f);
      if (st == ParseStatus::NeedMore) break;
      if (st == ParseStatus::TooLarge) {
        log::info(kLogUnpackErr, {{"err", kErrUnpackTooLarge}});
        Close();
        co_return;
      }
      bw_.StartRead(now, [this] { return socket_buffer_size(); });
      bw_.Add(uint16_t(f.size));
      dispatch(f);
      pos += f.size;
    }
    if (pos > 0) {
      std::memmove(in, in + pos, filled - pos);
      filled -= pos;
    }
    // A read that left room took all the connection had: with no frame left half read,
    // the next one waits for bytes first. A read that filled the small buffer means data
    // is flowing: the batch buffer takes over (with the half-read frame).
    drained = filled == 0 && r.n < room;
    if (r.n >= std::min(room, kLongRead)) ++long_reads_;
    if (r.n == room) hold(rbuf_, rpool_, filled);
    // A small buffer goes back at once (a ping, a report); a batch buffer waits for a
    // tick without data, as more is likely coming.
    else if (drained && rbuf_.size() < rpool_.buffer_size()) release(rbuf_);
  }
}

void Mux::dispatch(const FrameView& f) {
  switch (f.kind) {
    case kPing:
      send_info(kPingReply, -1, f.payload, f.len);
      return;
    case kOpenStream:
      if (new_conn_queue_.size() < kMaxPendingOpens) {
        new_conn_queue_.push_back(std::make_shared<MuxStream>(shared_from_this(), f.id));
        accept_ev_.notify();
      }
      return;
    case kPingReply:
      on_ping_reply(std::string_view(f.payload, f.len));
      return;
    default:
      break;
  }
  // Consecutive frames mostly belong to one stream: the last lookup is kept until the
  // table changes.
  if (!cached_stream_ || cached_stream_->id_ != f.id) {
    auto [found_stream, found] = conn_map_.Load(f.id);
    if (!found || !found_stream) return;
    cached_stream_ = std::move(found_stream);
  }
  // A copy: handling the frame may close the stream and clear the cache.
  const std::shared_ptr<MuxStream> s = cached_stream_;
  if (s->closed_) return;
  switch (f.kind) {
    case kOpenOk:
    case kOpenFail:
      if (s->open_ == MuxStream::OpenState::Pending) {
        s->open_ = f.kind == kOpenOk ? MuxStream::OpenState::Ok : MuxStream::OpenState::Failed;
        s->open_ev_.notify();
      }
      break;
    case kData:
    case kDataPart:
      s->on_data(f);
      break;
    case kWindowUpdate:
      s->on_window_update(f.word);
      break;
    case kCloseStream:
      s->on_peer_close();
      break;
    default:
      break;  // unknown kinds are ignored
  }
}

void Mux::send_ping() {
  char buf[48];
  size_t n = FormatPingTime(std::chrono::system_clock::now(), buf);
  send_info(kPing, -1, buf, n);
}

void Mux::on_ping_reply(std::string_view payload) {
  ping_check_time_.store(0);
  auto sent = ParsePingTime(payload);
  if (!sent) return;
  double s = std::chrono::duration<double>(std::chrono::system_clock::now() - *sent).count();
  if (s > 0) latency_bits_.store(std::bit_cast<uint64_t>(counter_.Latency(s)), std::memory_order_relaxed);
}

asio::awaitable<void> Mux::pinger() {
  auto self = shared_from_this();
  send_ping();
  auto next = Clock::now();
  if (const auto grid = opts_.ping_grid; grid > Clock::duration::zero()) {
    const auto since = next.time_since_epoch();
    next = TimePoint((since + grid - Clock::duration(1)) / grid * grid);
  }
  for (;;) {
    if (IsClose()) co_return;
    next += opts_.ping_interval;
    ping_timer_.expires_at(next);
    co_await ping_timer_.async_wait(kTuple);
    if (IsClose()) co_return;
    // A waiting reader gives its buffer back when no data flowed since the last tick
    // (pings and reports alone come in short reads).
    {
      std::lock_guard lock(rbuf_mu_);
      if (reader_waiting_ && long_reads_ == long_reads_seen_) release(rbuf_);
      long_reads_seen_ = long_reads_;
    }
    uint32_t unanswered = ping_check_time_.load();
    if (unanswered > threshold_) {
      log::info(kLogPingTimeout, {{"checktime", unanswered}, {"threshold", threshold_}});
      Close();
      co_return;
    }
    send_ping();
    ping_check_time_.fetch_add(1);
  }
}

asio::awaitable<void> Mux::accept_task() {
  auto self = shared_from_this();
  for (;;) {
    while (!IsClose() && new_conn_queue_.empty()) co_await accept_ev_.wait(std::nullopt);
    if (IsClose()) co_return;
    auto s = std::move(new_conn_queue_.front());
    new_conn_queue_.pop_front();
    conn_map_.Store(s->id_, s);
    forget_cached_stream();
    // The OpenOk goes out only once the application has taken the stream.
    auto [ec] = co_await new_conn_ch_->async_send(error_code{}, s, kTuple);
    if (ec || IsClose()) co_return;
    send_info(kOpenOk, s->id_);
  }
}

asio::awaitable<Result<std::shared_ptr<MuxStream>>> Mux::Accept() {
  // GCC 12 and co_await: see README
  auto r = co_await asio::co_spawn(ex_, accept_impl(), asio::use_awaitable);
  co_return r;
}

asio::awaitable<Result<StreamPtr>> Mux::accept() {
  auto r = co_await Accept();
  if (!r) co_return std::unexpected(r.error());
  StreamPtr s = std::move(*r);
  co_return s;
}

asio::awaitable<Result<std::shared_ptr<MuxStream>>> Mux::accept_impl() {
  auto self = shared_from_this();
  if (IsClose()) co_return fail(std::string(kErrAcceptMuxClosed));
  // GCC 12 and co_await: see README
  auto got = co_await new_conn_ch_->async_receive(kTuple);
  if (std::get<0>(got) || !std::get<1>(got)) co_return fail(std::string(kErrAcceptConnClosed));
  co_return std::move(std::get<1>(got));
}

asio::awaitable<Result<std::shared_ptr<MuxStream>>> Mux::NewConn() {
  // GCC 12 and co_await: see README
  auto r = co_await asio::co_spawn(ex_, new_conn_impl(), asio::use_awaitable);
  co_return r;
}

asio::awaitable<Result<std::shared_ptr<MuxStream>>> Mux::new_conn_impl() {
  auto self = shared_from_this();
  if (IsClose()) co_return fail(std::string(kErrMuxClosedText));
  const int32_t id = get_id();
  auto s = std::make_shared<MuxStream>(self, id);
  conn_map_.Store(id, s);
  forget_cached_stream();
  send_info(kOpenStream, id);
  const auto until = Clock::now() + opts_.open_timeout;
  while (s->open_ == MuxStream::OpenState::Pending && !IsClose() && !s->closed_) {
    if (co_await s->open_ev_.wait(until)) break;
  }
  if (s->open_ == MuxStream::OpenState::Ok && !s->closed_) co_return s;
  const bool mux_closed = IsClose() && s->open_ == MuxStream::OpenState::Pending;
  // Nobody holds the stream: it leaves the table at once and the peer is told.
  s->close_here();
  if (mux_closed) co_return fail(std::string(kErrMuxClosedText));
  co_return fail(std::string(kErrRefused));
}

}  // namespace tuv::transport::mux
