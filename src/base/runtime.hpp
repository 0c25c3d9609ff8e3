#pragma once
// The process's I/O runtime: one io_context run by several threads, and a separate
// pool for blocking work (database, hashing, archives) so I/O threads never block. The
// pool's threads start with the first blocking job.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tuv {

namespace asio = boost::asio;

class Runtime {
 public:
  static Runtime& Get();
  ~Runtime();

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking();
  // Threads of the blocking pool (4 unless set); takes effect only before the first
  // blocking job.
  void SetBlockingThreads(unsigned n) { blocking_threads_ = n ? n : 1; }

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
  Runtime();
  asio::io_context io_;
  std::vector<std::unique_ptr<asio::io_context>> more_;
  std::atomic<unsigned> turn_{0};
  unsigned blocking_threads_ = 4;
  std::once_flag blocking_once_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::thread> threads_;
};

// Runs fn on the blocking pool and resumes the caller on its own executor.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(Runtime::Get().blocking(), asio::use_awaitable);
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
