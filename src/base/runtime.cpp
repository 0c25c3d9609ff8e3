#include "base/runtime.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tuv {

asio::execution_context::id BlockingPool::id;

asio::thread_pool& BlockingThreads::pool() {
  std::call_once(once_, [this] { pool_ = std::make_unique<asio::thread_pool>(n_); });
  return *pool_;
}

void BlockingThreads::Join() {
  if (pool_) pool_->join();
}

BlockingPool::BlockingPool(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), own_(true), threads_(std::make_shared<BlockingThreads>(4)) {}

BlockingPool::BlockingPool(asio::execution_context& ctx, std::shared_ptr<BlockingThreads> shared)
    : asio::execution_context::service(ctx), own_(false), threads_(std::move(shared)) {}

void BlockingPool::shutdown() {
  // Threads of its own end with their context; the runtime's end with the runtime.
  if (own_) threads_->Join();
}

asio::thread_pool& BlockingPoolOf(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<BlockingPool>(ctx).pool();
}

Runtime::Runtime(unsigned blocking_threads)
    : blocking_(std::make_shared<BlockingThreads>(blocking_threads)), io_() {
  asio::make_service<BlockingPool>(io_, blocking_);
}

Runtime::~Runtime() {
  Stop();
  Join();
  blocking_->Join();
}

asio::thread_pool& Runtime::blocking() { return blocking_->pool(); }

void Runtime::StartThreads(unsigned n) {
  if (!threads_.empty()) return;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  // One thread per context: a context's handlers never race each other, and posting
  // within a context wakes no other thread.
  guards_.push_back(asio::make_work_guard(io_));
  for (unsigned i = 1; i < n; i++) {
    more_.push_back(std::make_unique<asio::io_context>(1));
    asio::make_service<BlockingPool>(*more_.back(), blocking_);
    guards_.push_back(asio::make_work_guard(*more_.back()));
  }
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
  guards_.clear();
  io_.stop();
  for (auto& ctx : more_) ctx->stop();
}

void Runtime::Join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace tuv
