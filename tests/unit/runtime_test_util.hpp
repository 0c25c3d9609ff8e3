#pragma once
// Helpers of the tests that run on the process runtime's I/O threads.

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "eventually.hpp"

namespace tuv::test_util {

// Runs a coroutine on the runtime and waits for it, at most 10 seconds.
template <class T>
T run(boost::asio::awaitable<T> a) {
  auto f = boost::asio::co_spawn(Runtime::Get().io(), std::move(a), boost::asio::use_future);
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

}  // namespace tuv::test_util
