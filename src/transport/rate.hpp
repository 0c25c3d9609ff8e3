#pragma once
// Rate: a client's bandwidth limiter, a token bucket counted in bytes that every
// connection of the client draws from in both directions.
//
// The bucket holds at most twice the per-second rate and starts empty. A refill task adds
// one second's worth each second (never beyond the capacity) and measures NowRate.
// Charges are paid after the transfer: Get(n) takes n tokens when they are there, and
// otherwise sleeps in 100 ms steps until they are.
//
// A charge larger than the whole bucket can never be covered at once. It waits until
// the bucket is full and then takes all n tokens, leaving the bucket in debt; the
// following refills pay the debt back before anyone else is served. So an oversized
// charge waits at most until the next full bucket (about two seconds on an idle client)
// and the long-run rate still holds.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "transport/stream.hpp"

namespace tuv::transport {

class Rate : public std::enable_shared_from_this<Rate> {
 public:
  // bytes_per_second of 0 or less gives a limiter that never makes anyone wait.
  static std::shared_ptr<Rate> NewRate(int64_t bytes_per_second);

  // Starts the refill task on ex (a second call does nothing). The task does not keep the
  // limiter alive: it ends when the limiter goes (a removed client's limiter is freed with
  // it). A started limiter must be destroyed before the io_context of ex, like any I/O
  // object. A RefillTicker refills many limiters with one timer instead.
  void Start(asio::any_io_executor ex);
  // Ends the refills: the task returns once it has taken the stop signal; a ticker
  // drops the limiter at its next look.
  asio::awaitable<void> Stop();

  // Takes n tokens, waiting until they are there.
  asio::awaitable<void> Get(int64_t n);

  // Bytes per second measured at the last refill tick.
  int64_t NowRate() const { return now_rate_.load(std::memory_order_relaxed); }
  int64_t BucketSize() const { return bucket_size_; }
  int64_t BucketAddSize() const { return bucket_add_size_; }
  int64_t Surplus() const { return bucket_surplus_size_.load(); }

  // One refill step (what the task does each second); public for tests.
  void Tick();

  explicit Rate(int64_t bytes_per_second);
  ~Rate();
  Rate(const Rate&) = delete;
  Rate& operator=(const Rate&) = delete;

 private:
  friend class RefillTicker;
  using StopChannel = asio::experimental::concurrent_channel<void(error_code)>;

  // Shared with the refill task, which holds only a weak reference to the limiter.
  static asio::awaitable<void> Refill(std::weak_ptr<Rate> rate, std::shared_ptr<StopChannel> stop);

  const int64_t bucket_size_;
  std::atomic<int64_t> bucket_surplus_size_{0};
  const int64_t bucket_add_size_;
  std::shared_ptr<StopChannel> stop_chan_;
  std::atomic<int64_t> now_rate_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
};

using RatePtr = std::shared_ptr<Rate>;

// The refills of many limiters on one timer: each limiter is refilled once a second, in
// the tenth of a second it was added in, so a fleet's limiters cost ten wake-ups a
// second instead of one each. The ticker holds its limiters weakly: one that is gone or
// stopped leaves at its next look, and the timer stops while no limiter is left.
class RefillTicker : public std::enable_shared_from_this<RefillTicker> {
 public:
  explicit RefillTicker(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Refills rate from now on (nothing for a limiter already started).
  void Add(const RatePtr& rate);
  // Limiters it refills now.
  size_t size() const;

 private:
  static constexpr size_t kSlots = 10;
  asio::awaitable<void> loop();

  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::array<std::vector<std::weak_ptr<Rate>>, kSlots> slots_;
  size_t cursor_ = 0;  // the slot refilled last
  size_t count_ = 0;
  bool running_ = false;
};

// rateConn: a stream whose reads and writes are charged to a Rate after they happen.
// Without a Rate it passes everything through.
class RateStream final : public Stream {
 public:
  RateStream(StreamPtr inner, RatePtr rate) : inner_(std::move(inner)), rate_(std::move(rate)) {}

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<IoResult> read_some(std::span<char> buf) override;
  asio::awaitable<error_code> wait_readable() override { return inner_->wait_readable(); }
  void async_wait_readable(ReadableHandler done) override { inner_->async_wait_readable(std::move(done)); }
  void rehome(const asio::any_io_executor& ex) override { inner_->rehome(ex); }
  std::optional<asio::any_io_executor> home_executor() override { return inner_->home_executor(); }
  asio::awaitable<IoResult> write(std::span<const char> buf) override;
  void close() override { inner_->close(); }
  std::string local_address() const override { return inner_->local_address(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  void set_read_deadline(Deadline d) override { inner_->set_read_deadline(d); }
  void set_write_deadline(Deadline d) override { inner_->set_write_deadline(d); }

  const StreamPtr& inner() const { return inner_; }

 private:
  StreamPtr inner_;
  RatePtr rate_;
};

}  // namespace tuv::transport
