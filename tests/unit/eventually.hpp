#pragma once
// Waiting for a condition instead of for a fixed time. Every wait is bounded: the limit
// only decides how long a broken build takes to fail, never whether a working one passes.
//
//   eventually(cond)          polls from the test's own thread
//   co_eventually(cond)       polls from a coroutine, yielding to the executor in between
//   run_until(io, cond)       runs a test's private io_context until cond holds

#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tuv::test_util {

inline constexpr std::chrono::milliseconds kWaitLimit{5000};

// Polls cond every 10 ms until it holds or the limit has passed; its last answer.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = kWaitLimit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The same from inside a coroutine: the wait is a timer, so the executor's other
// handlers (those that make cond come true) run meanwhile, even on one thread.
template <class F>
boost::asio::awaitable<bool> co_eventually(F cond, std::chrono::milliseconds limit = kWaitLimit) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (cond()) co_return true;
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return cond();
}

// Runs io one handler at a time until cond holds or the limit has passed. Returns early
// with cond's answer when io runs out of work (nothing could change it any more).
template <class F>
bool run_until(boost::asio::io_context& io, F cond, std::chrono::milliseconds limit = kWaitLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (io.stopped()) io.restart();
    if (io.run_one_until(until) == 0 && (io.stopped() || std::chrono::steady_clock::now() >= until)) return cond();
  }
  return true;
}

}  // namespace tuv::test_util
