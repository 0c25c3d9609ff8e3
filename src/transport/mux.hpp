#pragma once
// Mux: many ordered, flow-controlled streams over one bridge connection.
//
// Both ends run the same multiplexer. The server opens streams with NewConn; the device
// side takes them with Accept. Every stream is a Stream itself and keeps the peer's
// write boundaries: one read never returns bytes of two different peer writes.
//
// All state of one multiplexer and its streams lives on one executor: the connection's
// own when its context runs on one thread (MuxOptions::own_thread), else a strand of it.
// Stream operations may be called from any executor; they hop there and back, except
// from a coroutine running there itself (as relays do), where they are plain calls.
// Four tasks run per
// multiplexer: reader, writer, accept task and ping sender (the reader itself turns ping
// replies into latency samples). The reader alone reads the connection and the writer
// alone writes it.
//
// Lifetime: the owner calls Close() when done; the tasks keep the multiplexer alive
// until the connection has ended. Streams handed out stay valid after Close(); their
// pending and later reads drain what was queued and then end, writes fail.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/map.hpp"
#include "base/metrics.hpp"
#include "base/result.hpp"
#include "transport/buffer_pool.hpp"
#include "transport/listener.hpp"
#include "transport/mux_proto.hpp"
#include "transport/stream.hpp"

namespace tuv::transport::mux {

struct Segment;  // a pooled 4085-byte payload buffer, also the receive queue's element
struct Frame;    // a pooled outgoing frame record

class Mux;

struct MuxOptions {
  // Ping period; the check threshold counts these ticks.
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(5);
  // When set, the ping ticks fall on a grid of this step of the steady clock: the many
  // multiplexers of one context (a server's) then share their timer's wake-ups and send
  // their pings in one go, where each would wake the thread on its own. The period stays
  // the same; only the first tick moves, by less than one step.
  std::chrono::steady_clock::duration ping_grid{0};
  // How long NewConn waits for the peer's OpenOk.
  std::chrono::steady_clock::duration open_timeout = std::chrono::seconds(120);
  // Native socket of the connection, for the receive-buffer size the bandwidth estimator
  // uses; -1 when the connection is not a TCP or UDP socket.
  int socket_fd = -1;
  // Upper bound of one gathered write of queued frames, and the size of the reader's
  // buffer (at least 64 KiB). Both buffers come from a pool shared by the multiplexers of
  // that size and are held only while bytes move: see Mux::buffer_bytes.
  size_t batch_bytes = 256 * 1024;
  // Data, report and close frames allowed to wait for the writer; a stream writing
  // beyond that waits for room (nothing is dropped).
  int32_t low_class_limit = kLowClassLimit;
  // The connection's context is run by one thread only: its executor serialises the
  // multiplexer as it is, without a strand (whose use costs a dispatch and an
  // allocation per operation).
  bool own_thread = false;
  // Counts every time a stream's writer waits for the peer's window (may be null).
  metrics::Counter* window_stalls = nullptr;
};

// A one-waiter wake-up on the multiplexer's executor, optionally bounded in time.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : timer_(ex) {}
  // True when `until` passed; false when woken (or the wait was cut short).
  asio::awaitable<bool> wait(std::optional<std::chrono::steady_clock::time_point> until);
  // The same wake-up for a handler instead of a coroutine, without a time limit: `cb`
  // is posted at the next notify. One at a time.
  void on_notify(asio::any_completion_handler<void()> cb) { cb_.emplace(std::move(cb)); }
  void notify() {
    if (waiting_ && !notified_) {
      notified_ = true;
      timer_.cancel();
    }
    if (cb_) fire();
  }

 private:
  void fire();

  asio::steady_timer timer_;
  int waiting_ = 0;
  bool notified_ = false;  // a wake-up is already on its way
  std::optional<asio::any_completion_handler<void()>> cb_;
};

// One stream of a multiplexer.
class MuxStream final : public Stream, public std::enable_shared_from_this<MuxStream> {
 public:
  MuxStream(std::shared_ptr<Mux> mux, int32_t id);
  ~MuxStream() override;

  int32_t id() const { return id_; }

  asio::any_io_executor get_executor() override;
  std::optional<asio::any_io_executor> home_executor() override { return get_executor(); }
  // Read: "the conn has closed" when closed locally; end of stream (asio::error::eof)
  // once the peer closed and the queue is drained, or after a read time-out
  // ("mux.queue: read time out", equal to errc::timed_out).
  asio::awaitable<IoResult> read_some(std::span<char> buf) override;
  // Write: "the conn has closed" when closed locally, "io: write on closed conn" when
  // the peer closed; "conn.writeWindow: write to time out" at the write deadline.
  asio::awaitable<IoResult> write(std::span<const char> buf) override;
  asio::awaitable<error_code> wait_readable() override;
  // Without a read deadline the wait is a handler kept by the stream; with one it is
  // wait_readable's coroutine, which watches the deadline.
  void async_wait_readable(ReadableHandler done) override;
  void close() override;
  std::string local_address() const override;
  std::string remote_address() const override;
  void set_read_deadline(Deadline d) override;
  void set_write_deadline(Deadline d) override;
  void set_deadline(Deadline d) {
    set_read_deadline(d);
    set_write_deadline(d);
  }

 private:
  friend class Mux;
  enum class OpenState { Pending, Ok, Failed };

  asio::awaitable<IoResult> do_read(std::span<char> buf);
  asio::awaitable<IoResult> do_write(std::span<const char> buf);
  void close_here();
  bool readable() const { return cur_ || !queue_.empty() || closed_ || recv_closed_ || stopped_; }
  void on_data(const FrameView& f);
  void on_window_update(uint64_t word);
  void on_peer_close();
  void on_mux_closed();
  void release_queue();

  std::shared_ptr<Mux> mux_;
  const int32_t id_;
  bool closed_ = false;   // closed locally
  bool closing_ = false;  // closed by the peer
  OpenState open_ = OpenState::Pending;
  Event open_ev_;

  // receive side
  WindowWord rwin_;
  Fifo<Segment> queue_;
  uint32_t queued_ = 0;
  Segment* cur_ = nullptr;
  uint32_t off_ = 0;
  int8_t count_ = 0;
  ConsumerBandwidth cbw_;
  bool recv_closed_ = false;
  bool stopped_ = false;
  // A read waiting with room in its buffer: arriving segments that fit are copied
  // straight there instead of through the queue (one copy fewer), while they continue
  // one peer write.
  char* direct_ = nullptr;
  uint32_t direct_room_ = 0;
  uint32_t direct_n_ = 0;
  bool direct_more_ = false;  // the last segment placed there was part of a longer write
  Deadline read_deadline_;
  uint64_t read_gen_ = 0;
  Event read_ev_;

  // send side
  WindowWord swin_;
  bool send_closed_ = false;
  Deadline write_deadline_;
  uint64_t write_gen_ = 0;
  Event write_ev_;
};

// With Accept, Close and Addr a multiplexer is also a Listener of the peer's streams.
class Mux final : public Listener, public std::enable_shared_from_this<Mux> {
 public:
  // Builds a multiplexer over a connected stream and starts its tasks. conn_type is
  // "tcp" or "kcp"; a ping_check_threshold of 0 or less means 20 for "kcp", else 60.
  static std::shared_ptr<Mux> NewMux(StreamPtr conn, std::string conn_type, int ping_check_threshold,
                                     MuxOptions opts = {});
  ~Mux() override;
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Opens a stream and waits for the peer to take it.
  asio::awaitable<Result<std::shared_ptr<MuxStream>>> NewConn();
  // The next stream opened by the peer.
  asio::awaitable<Result<std::shared_ptr<MuxStream>>> Accept();
  // Local address of the connection.
  std::string Addr() const { return conn_->local_address(); }
  // Closes the multiplexer without waiting for the connection; a second call fails.
  Result<void> Close();
  bool IsClose() const { return is_close_.load(std::memory_order_acquire); }
  // The executor of the multiplexer when one thread runs it (MuxOptions::own_thread).
  std::optional<asio::any_io_executor> own_executor() const {
    if (!own_thread_) return std::nullopt;
    return ex_;
  }

  // Smoothed round-trip time in seconds; 0 until the first ping reply.
  double latency() const;
  const std::string& conn_type() const { return conn_type_; }
  uint32_t ping_check_threshold() const { return threshold_; }
  size_t stream_count() const { return conn_map_.Len(); }
  // Bytes of buffers the reader and the writer hold now. A quiet multiplexer holds none.
  // The reader waits for bytes without a buffer, reads into a small one and gives it back
  // once the connection is drained with no frame left half read; a read that fills it
  // takes a batch buffer, kept until a ping tick finds the reader waiting with no bulk
  // read since the tick before. The writer takes a buffer when frames are queued (a batch
  // buffer for data, else a small one) and gives it back once the queue is empty.
  size_t buffer_bytes() const { return held_bytes_.load(std::memory_order_relaxed); }
  // Makes the next NewConn continue after id (the id counter's wrap is tested with it).
  void set_last_id(int32_t id) { id_.store(id); }

  // Listener
  asio::awaitable<Result<StreamPtr>> accept() override;
  void close() override { (void)Close(); }
  std::string address() const override { return Addr(); }

 private:
  friend class MuxStream;
  struct AcceptChannel;

  Mux(StreamPtr conn, std::string conn_type, uint32_t threshold, MuxOptions opts);
  void start();

  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> accept_task();
  asio::awaitable<void> pinger();
  asio::awaitable<Result<std::shared_ptr<MuxStream>>> new_conn_impl();
  asio::awaitable<Result<std::shared_ptr<MuxStream>>> accept_impl();

  void dispatch(const FrameView& f);
  void on_ping_reply(std::string_view payload);
  void send_ping();
  // Queues one frame; a payload kind copies body into a pooled buffer.
  void send_info(uint8_t kind, int32_t id, const char* body = nullptr, size_t len = 0, uint64_t word = 0);
  void send_window_update(int32_t id, uint32_t max, uint32_t consumed);
  int32_t get_id();
  uint32_t socket_buffer_size();
  void teardown();
  void wake_low_waiters();
  void forget_cached_stream() { cached_stream_.reset(); }
  Frame* get_frame();
  void put_frame(Frame* f);

  std::atomic<uint64_t> latency_bits_{0};
  StreamPtr conn_;
  // Whether a coroutine running on `ex` is on this multiplexer's executor.
  bool is_home(const asio::any_io_executor& ex) const;

  asio::any_io_executor ex_;  // the connection's executor, or a strand of it
  bool own_thread_;
  Map<int32_t, std::shared_ptr<MuxStream>> conn_map_;
  std::unique_ptr<AcceptChannel> new_conn_ch_;
  std::atomic<int32_t> id_{0};
  std::atomic<bool> is_close_{false};
  LatencyCounter counter_;
  ReadBandwidth bw_;
  std::atomic<uint32_t> ping_check_time_{0};
  uint32_t threshold_;
  std::string conn_type_;
  MuxOptions opts_;

  PriorityQueue<Frame> write_queue_;
  Frame* free_frames_ = nullptr;
  Event write_ev_;
  std::vector<std::shared_ptr<MuxStream>> low_waiters_;

  std::deque<std::shared_ptr<MuxStream>> new_conn_queue_;
  Event accept_ev_;
  asio::steady_timer ping_timer_;

  // The reader's and the writer's buffers while they move bytes, from pools of their size.
  // Makes slot a buffer of pool's size at least, keeping its first `keep` bytes.
  void hold(PooledBuffer& slot, BufferPool& pool, size_t keep = 0);
  void release(PooledBuffer& slot);
  BufferPool& rpool_;
  BufferPool& wpool_;
  BufferPool& spool_;  // small buffers, for a quiet connection's frames
  // The reader's wait and the pinger's release of its buffer (rbuf_mu_ guards both while
  // the reader waits; otherwise rbuf_ is the reader's alone).
  std::mutex rbuf_mu_;
  bool reader_waiting_ = false;  // the reader waits for bytes (its buffer unused)
  uint64_t long_reads_ = 0;      // reads that brought data in bulk
  uint64_t long_reads_seen_ = 0; // long_reads_ at the pinger's last tick
  PooledBuffer rbuf_, wbuf_;
  std::atomic<size_t> held_bytes_{0};
  std::shared_ptr<MuxStream> cached_stream_;  // the reader's last table lookup
};

using MuxPtr = std::shared_ptr<Mux>;

}  // namespace tuv::transport::mux
