#include "transport/rate.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"

namespace tuv::transport {

namespace {
constexpr std::chrono::milliseconds kCheckInterval{100};
constexpr std::chrono::seconds kRefillInterval{1};
}  // namespace

Rate::Rate(int64_t bytes_per_second)
    : bucket_size_(bytes_per_second > 0 ? bytes_per_second * 2 : 0),
      bucket_add_size_(bytes_per_second > 0 ? bytes_per_second : 0) {}

Rate::~Rate() {
  // wakes the refill task, which then finds the limiter gone
  if (stop_chan_) stop_chan_->close();
}

std::shared_ptr<Rate> Rate::NewRate(int64_t bytes_per_second) { return std::make_shared<Rate>(bytes_per_second); }

void Rate::Tick() {
  int64_t surplus = bucket_surplus_size_.load();
  // At a rate of 1000 and a level of 300, 700 is measured as used and 1000 is added, giving 1300.
  // A level of one second's worth or more would measure zero or less, so usage is then taken
  // against the full bucket.
  int64_t measured = bucket_add_size_ - surplus;
  if (measured <= 0) measured = bucket_size_ - surplus;
  now_rate_.store(measured, std::memory_order_relaxed);
  // Chargers only take tokens away, so the room measured here can only grow meanwhile.
  int64_t room = bucket_size_ - surplus;
  if (room > 0) bucket_surplus_size_.fetch_add(std::min(room, bucket_add_size_));
}

void Rate::Start(asio::any_io_executor ex) {
  if (started_.exchange(true)) return;
  stop_chan_ = std::make_shared<StopChannel>(ex, 0);
  asio::co_spawn(ex, Refill(weak_from_this(), stop_chan_), asio::detached);
}

asio::awaitable<void> Rate::Refill(std::weak_ptr<Rate> rate, std::shared_ptr<StopChannel> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer ticker(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += kRefillInterval;
    ticker.expires_at(next);
    auto r = co_await (ticker.async_wait(kTuple) || stop->async_receive(kTuple));
    if (r.index() == 1) co_return;
    auto self = rate.lock();
    if (!self) co_return;
    self->Tick();
  }
}

asio::awaitable<void> Rate::Stop() {
  stopped_.store(true);
  if (!stop_chan_) co_return;
  co_await stop_chan_->async_send(error_code{}, kTuple);
}

asio::awaitable<void> Rate::Get(int64_t n) {
  if (bucket_add_size_ <= 0 || n <= 0) co_return;
  // The level a charge waits for: n itself, or a full bucket for an oversized charge.
  const int64_t need = std::min(n, bucket_size_);
  if (bucket_surplus_size_.load() >= need) {
    bucket_surplus_size_.fetch_sub(n);
    co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(kCheckInterval);
    auto [ec] = co_await t.async_wait(kTuple);
    (void)ec;
    if (bucket_surplus_size_.load() >= need) {
      // At a rate of 1000, a charge of 5000 waits for 2000 and leaves -3000, which three refills
      // bring back to 0.
      bucket_surplus_size_.fetch_sub(n);
      co_return;
    }
  }
}

void RefillTicker::Add(const RatePtr& rate) {
  if (!rate || rate->started_.exchange(true)) return;
  std::lock_guard lock(mu_);
  // the slot just refilled comes round again in a second
  slots_[cursor_].push_back(rate);
  ++count_;
  if (running_) return;
  running_ = true;
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->loop(); }, asio::detached);
}

size_t RefillTicker::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

asio::awaitable<void> RefillTicker::loop() {
  asio::steady_timer timer(ex_);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::milliseconds(kRefillInterval) / kSlots;
    timer.expires_at(next);
    co_await timer.async_wait(kTuple);
    std::lock_guard lock(mu_);
    cursor_ = (cursor_ + 1) % kSlots;
    auto& slot = slots_[cursor_];
    std::erase_if(slot, [this](const std::weak_ptr<Rate>& w) {
      auto rate = w.lock();
      if (rate && !rate->stopped_.load()) {
        rate->Tick();
        return false;
      }
      --count_;
      return true;
    });
    if (count_ == 0) {
      running_ = false;
      co_return;
    }
  }
}

asio::awaitable<IoResult> RateStream::read_some(std::span<char> buf) {
  auto r = co_await inner_->read_some(buf);
  if (rate_ && r.n > 0) co_await rate_->Get(static_cast<int64_t>(r.n));
  co_return r;
}

asio::awaitable<IoResult> RateStream::write(std::span<const char> buf) {
  auto r = co_await inner_->write(buf);
  if (rate_ && r.n > 0) co_await rate_->Get(static_cast<int64_t>(r.n));
  co_return r;
}

}  // namespace tuv::transport
