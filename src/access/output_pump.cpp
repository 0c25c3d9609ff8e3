/*
 * Batches terminal output for a browser on a fixed tick. Push appends to a shared buffer through a
 * UTF-8 stream, under a mutex, and the Run task swaps that buffer out and sends it with the lock
 * released. Producers blocked in WaitForRoom or Room are woken after each swap and again when the
 * task ends, so none is left waiting on a pump that no longer drains.
 */
#include "access/output_pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "web/websocket.hpp"

namespace tuv::access {

std::shared_ptr<OutputPump> OutputPump::Start(asio::any_io_executor ex, std::shared_ptr<web::WebSocket> ws,
                                              size_t limit) {
  auto p = std::make_shared<OutputPump>(ex, std::move(ws), limit);
  asio::co_spawn(ex, p->Run(), asio::detached);
  return p;
}

// A limit of 0 becomes 1, because with 0 even an empty buffer would count as full and no producer
// could go on.
OutputPump::OutputPump(asio::any_io_executor ex, std::shared_ptr<web::WebSocket> ws, size_t limit)
    : ex_(std::move(ex)), ws_(std::move(ws)), limit_(limit ? limit : 1), room_(ex_) {}

void OutputPump::Push(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (ended_ || stopped_) return;
  utf8_.Append(bytes, held_);
}

void OutputPump::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

void OutputPump::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // The timer belongs to the executor, so its cancel is posted there and not called on the
  // stopping thread.
  asio::post(ex_, [self = shared_from_this()] { self->room_.cancel(); });
}

bool OutputPump::WaitForRoom() {
  std::unique_lock lock(mu_);
  // After End this returns true even when the buffer is full, since Push drops the bytes anyway.
  cv_.wait(lock, [this] { return stopped_ || ended_ || !full_locked(); });
  return !stopped_;
}

asio::awaitable<bool> OutputPump::Room() {
  for (;;) {
    bool stopped = false, room = false;
    {
      std::lock_guard lock(mu_);
      stopped = stopped_;
      room = ended_ || !full_locked();
    }
    if (stopped) co_return false;
    if (room) co_return true;
    room_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await room_.async_wait(kTuple);
    (void)ec;
  }
}

asio::awaitable<void> OutputPump::Run() {
  auto self = shared_from_this();
  asio::steady_timer tick(ex_);
  for (;;) {
    tick.expires_after(kPeriod);
    auto [ec] = co_await tick.async_wait(kTuple);
    (void)ec;
    std::string out;
    bool end = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      // the browser has not taken the last batches yet: hold on, producers wait
      if (!ended_ && ws_->Queued() >= limit_) continue;
      out.swap(held_);
      end = ended_;
      if (end) utf8_.Finish(out);
    }
    cv_.notify_all();
    room_.cancel();
    if (!out.empty() && !ws_->Send(std::move(out), true)) {
      log::debug("terminal output: the websocket is closing");
      break;
    }
    if (end) {
      ws_->Close();
      break;
    }
  }
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  room_.cancel();
}

}  // namespace tuv::access
