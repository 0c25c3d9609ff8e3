#pragma once
// The I/O runtime: one io_context per thread, and a separate pool for blocking work
// (database, hashing, archives) so I/O threads never block. The composition root of each
// program builds one and hands its contexts to what it builds; nothing reaches it from
// anywhere else.
//
// run_blocking() finds the blocking pool through the caller's execution context: the
// runtime installs its pool in every context it owns (BlockingPool, an Asio service),
// and a context of its own (a test's io_context) gets a pool of its own on first use.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tuv {

namespace asio = boost::asio;

// Threads for blocking work, started with the first job.
class BlockingThreads {
 public:
  explicit BlockingThreads(unsigned n) : n_(n ? n : 1) {}
  ~BlockingThreads() { Join(); }
  asio::thread_pool& pool();
  // Waits for the jobs in flight and ends the threads.
  void Join();

 private:
  unsigned n_;
  std::once_flag once_;
  std::unique_ptr<asio::thread_pool> pool_;
};

// The blocking threads attached to an execution context (an Asio service).
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static asio::execution_context::id id;

  // Threads of its own (a context the runtime does not own, such as a test's).
  explicit BlockingPool(asio::execution_context& ctx);
  // The runtime's threads, shared by all its contexts.
  BlockingPool(asio::execution_context& ctx, std::shared_ptr<BlockingThreads> shared);

  asio::thread_pool& pool() { return threads_->pool(); }

 private:
  void shutdown() override;
  bool own_;
  std::shared_ptr<BlockingThreads> threads_;
};

// The blocking pool of the context that runs `ex`.
asio::thread_pool& BlockingPoolOf(const asio::any_io_executor& ex);

class Runtime {
 public:
  // blocking_threads: threads of the blocking pool (at least 1), started with its first job.
  explicit Runtime(unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking();

  // Runs n contexts (0: one per core, at least 2), each on a thread of its own, until
  // Stop(); returns at once. Later calls while running do nothing. io() is the first;
  // the others carry the connections that next_executor() places there.
  void StartThreads(unsigned n = 0);
  // Where a new long-lived connection (a device's bridge connection) and the work it
  // carries go: the contexts take turns. Nothing while only one context runs.
  std::optional<asio::any_io_executor> next_executor();
  void Stop();
  void Join();

 private:
  std::shared_ptr<BlockingThreads> blocking_;
  asio::io_context io_;
  std::vector<std::unique_ptr<asio::io_context>> more_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<unsigned> turn_{0};
  std::vector<std::thread> threads_;
};

// Runs fn on the blocking pool and resumes the caller on its own executor.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(BlockingPoolOf(ex), asio::use_awaitable);
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    fn();
    co_await asio::post(ex, asio::use_awaitable);
  } else {
    auto r = fn();
    co_await asio::post(ex, asio::use_awaitable);
    co_return r;
  }
}

}  // namespace tuv
