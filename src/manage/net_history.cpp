#include "manage/net_history.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"

namespace tuv::manage {

namespace asio = boost::asio;

void NetHistory::Add(int64_t at, sysinfo::NetCounters c) {
  std::lock_guard lock(mu_);
  if (last_ && at > last_->first) {
    const auto seconds = static_cast<uint64_t>(at - last_->first);
    const auto& before = last_->second;
    // counters that went back (an interface gone, a wrap) count as nothing
    const uint64_t sent = c.sent >= before.sent ? c.sent - before.sent : 0;
    const uint64_t recv = c.recv >= before.recv ? c.recv - before.recv : 0;
    points_.push_back({at, sent / seconds, recv / seconds});
    while (points_.size() > kPoints) points_.pop_front();
  }
  if (!last_ || at > last_->first) last_ = {at, c};
}

void NetHistory::AddWindow(std::chrono::steady_clock::time_point when, sysinfo::NetCounters c) {
  std::lock_guard lock(mu_);
  if (window_start_ && when > window_start_->first) {
    const auto& before = window_start_->second;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(when - window_start_->first).count();
    const auto want = std::chrono::duration_cast<std::chrono::microseconds>(kWindow).count();
    auto scaled = [&](uint64_t now, uint64_t then) -> uint64_t {
      if (now < then) return 0;  // an interface gone, a wrap
      const long double bytes = static_cast<long double>(now - then);
      return static_cast<uint64_t>(bytes * want / took + 0.5L);
    };
    window_ = Window{scaled(c.sent, before.sent), scaled(c.recv, before.recv)};
  }
  if (!window_start_ || when > window_start_->first) window_start_ = {when, c};
}

std::optional<NetHistory::Window> NetHistory::LastWindow() const {
  std::lock_guard lock(mu_);
  return window_;
}

std::vector<NetHistory::Point> NetHistory::Points() const {
  std::lock_guard lock(mu_);
  return {points_.begin(), points_.end()};
}

void NetHistory::Start(asio::any_io_executor ex) {
  asio::co_spawn(ex, [self = shared_from_this()] { return self->loop(); }, asio::detached);
}

void NetHistory::Stop() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer = timer_;
  }
  // the timer's own executor runs the cancel, as the loop may be waiting on it there
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

asio::awaitable<void> NetHistory::loop() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (stopped_) co_return;
    timer_ = timer;
  }
  // One reading every kWindow; every kEvery / kWindow of them is also a history point.
  constexpr auto kPerPoint = std::chrono::duration_cast<std::chrono::milliseconds>(kEvery) / kWindow;
  auto next = std::chrono::steady_clock::now();
  for (uint64_t tick = 0;; ++tick) {
    auto read = [] { return sysinfo::ReadNetCounters(); };
    const sysinfo::NetCounters c = co_await run_blocking(std::move(read));
    AddWindow(std::chrono::steady_clock::now(), c);
    if (tick % kPerPoint == 0) {
      const auto now = std::chrono::system_clock::now();
      Add(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(), c);
    }
    next += kWindow;
    // behind (a stalled pool): start again from now instead of catching up in a burst
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + kWindow;
    timer->expires_at(next);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    if (stopped_) co_return;
  }
}

}  // namespace tuv::manage
