#include "proxy/relay.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tuv::proxy {

// ---- WorkerPool ----

WorkerPool::Lease& WorkerPool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The workers held so far go back first; overwriting pool_ without this would lose them to the
    // pool for good.
    reset();
    pool_ = std::exchange(o.pool_, nullptr);
    n_ = o.n_;
  }
  return *this;
}

void WorkerPool::Lease::reset() {
  // Clearing pool_ in the same step makes a second reset, or the destructor after it, do nothing.
  if (auto* p = std::exchange(pool_, nullptr)) p->release(n_);
}

WorkerPool::WorkerPool(size_t workers) : capacity_(std::max<size_t>(workers, 1)), free_(capacity_) {}

size_t WorkerPool::free() const {
  std::lock_guard lock(mu_);
  return free_;
}

size_t WorkerPool::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

asio::awaitable<WorkerPool::Lease> WorkerPool::Acquire(size_t n) {
  // A request above the capacity could never be met, so it is cut down: in a pool of 1, asking for
  // 2 takes 1.
  n = std::clamp<size_t>(n, 1, capacity_);
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty() && free_ >= n) {
      free_ -= n;
      taken = true;
    }
  }
  if (!taken) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, n, ex](auto handler) {
          std::unique_lock lock(mu_);
          // A release may have come since the first check; without looking again under the lock,
          // the caller could queue although enough workers are free and nobody is left to wake it.
          if (waiters_.empty() && free_ >= n) {
            free_ -= n;
            lock.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          waiters_.push_back(Waiter{n, std::move(handler), ex});
        },
        asio::use_awaitable);
  }
  co_return Lease(this, n);
}

void WorkerPool::release(size_t n) {
  std::vector<Waiter> ready;
  {
    std::lock_guard lock(mu_);
    free_ += n;
    // First come, first served: a large request at the head holds back later small ones.
    while (!waiters_.empty() && waiters_.front().n <= free_) {
      // Workers are taken on the waiter's behalf before it resumes, so a newcomer cannot grab
      // them. With 1 free, 1 given back and waiters for 3 and 1, free_ is 2 and neither starts.
      free_ -= waiters_.front().n;
      ready.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
  }
  for (auto& w : ready) asio::post(w.ex, std::move(w.handler));
}

// ---- copy jobs ----

namespace {

// The workers of one pair: a connection worker, then both direction workers together -
// a pair never holds one while it waits for the other, so pairs cannot starve each other
// when the pool runs dry.
struct PairWorkers {
  WorkerPool::Lease job, directions;
};

asio::awaitable<PairWorkers> take_workers(CopyPools& pools) {
  PairWorkers w;
  w.job = co_await pools.conns().Acquire(1);
  w.directions = co_await pools.directions().Acquire(2);
  co_return w;
}

}  // namespace

asio::awaitable<CopyCounts> CopyConns(StreamPtr device, StreamPtr user, FlowCharge flow, CopyPools& pools) {
  auto workers = co_await take_workers(pools);
  auto both = co_await transport::CopyBothWays(user, device);  // user to device is the inlet
  workers.directions.reset();
  CopyCounts counts{both.first.written, both.second.written};
  if (flow) flow(counts.inlet, counts.exported);
  co_return counts;
}

asio::awaitable<void> StartCopyConns(StreamPtr device, StreamPtr user, FlowCharge flow, std::shared_ptr<void> hold,
                                     CopyPools& pools) {
  auto workers = co_await take_workers(pools);
  const auto ex = co_await asio::this_coro::executor;
  // Runs where the last direction ends; nothing in it needs a particular thread.
  transport::CopyDone done([w = std::move(workers), flow = std::move(flow), hold = std::move(hold)](
                               transport::CopyResult inlet, transport::CopyResult exported) mutable {
    w.directions.reset();
    if (flow) flow(inlet.written, exported.written);
    w.job.reset();
    hold.reset();
  });
  transport::StartCopyBothWays(std::move(user), std::move(device), ex, std::move(done));  // user to device: inlet
}

}  // namespace tuv::proxy
