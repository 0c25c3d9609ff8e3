#pragma once
// Helpers of the tests that run on the process runtime's I/O threads.

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"

namespace tuv::test_util {

// Runs a coroutine on the runtime and waits for it, at most 10 seconds.
template <class T>
T run(boost::asio::awaitable<T> a) {
  auto f = boost::asio::co_spawn(Runtime::Get().io(), std::move(a), boost::asio::use_future);
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

// Polls cond every 10 ms until it holds or the limit has passed; its last answer.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace tuv::test_util
