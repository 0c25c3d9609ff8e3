#pragma once
// The I/O threads the tests run their coroutines on: one runtime for the test program,
// started with two contexts on first use. It holds no service; each test builds the
// registry, task manager or server it needs on top of it.

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "eventually.hpp"

namespace tuv::test_util {

inline Runtime& TestRuntime() {
  static Runtime* rt = [] {
    auto* r = new Runtime();  // lives as long as the test program; its threads too
    r->StartThreads(2);
    return r;
  }();
  return *rt;
}

// The runtime's first context.
inline boost::asio::io_context& TestIo() { return TestRuntime().io(); }

// Runs a coroutine on io and waits for it, at most 10 seconds.
template <class T>
T RunOn(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

// Runs a coroutine on the test runtime and waits for it, at most 10 seconds.
template <class T>
T run(boost::asio::awaitable<T> a) {
  return RunOn(TestIo(), std::move(a));
}

}  // namespace tuv::test_util
