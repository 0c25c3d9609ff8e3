/*
 * Runs one io_context per thread and hands out their executors in turn, while blocking jobs go to
 * a pool created on first use. Work guards keep idle contexts running until Stop, and Join then
 * waits for the threads.
 */
#include "base/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>

namespace tuv {

Runtime& Runtime::Get() {
  static Runtime rt;
  return rt;
}

Runtime::Runtime() : io_() {}

Runtime::~Runtime() {
  // Stop must come first, or Join would wait forever on the guarded contexts.
  Stop();
  Join();
  if (blocking_) blocking_->join();
}

asio::thread_pool& Runtime::blocking() {
  std::call_once(blocking_once_, [this] { blocking_ = std::make_unique<asio::thread_pool>(blocking_threads_); });
  return *blocking_;
}

void Runtime::StartThreads(unsigned n) {
  if (!threads_.empty()) return;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  // One thread per context: a context's handlers never race each other, and posting
  // within a context wakes no other thread.
  static auto guard = asio::make_work_guard(io_);
  for (unsigned i = 1; i < n; i++) more_.push_back(std::make_unique<asio::io_context>(1));
  static std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& ctx : more_) guards.push_back(asio::make_work_guard(*ctx));
  threads_.emplace_back([this] { io_.run(); });
  for (auto& ctx : more_) threads_.emplace_back([c = ctx.get()] { c->run(); });
}

std::optional<asio::any_io_executor> Runtime::next_executor() {
  if (more_.empty()) return std::nullopt;
  // With two extra contexts the turns go 0, 1, 2, 0; unsigned overflow merely wraps the counter.
  const unsigned i = turn_.fetch_add(1, std::memory_order_relaxed) % unsigned(more_.size() + 1);
  if (i == 0) return io_.get_executor();
  return more_[i - 1]->get_executor();
}

void Runtime::Stop() {
  io_.stop();
  for (auto& ctx : more_) ctx->stop();
}

void Runtime::Join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace tuv
