// The runtime: blocking work goes through the pool of the caller's context and comes back
// to the caller's executor; every context of a runtime shares one pool.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"

namespace tuv {
namespace {

struct Hop {
  std::thread::id before, during, after;
};

asio::awaitable<Hop> hop() {
  Hop h;
  h.before = std::this_thread::get_id();
  h.during = co_await run_blocking([] { return std::this_thread::get_id(); });
  h.after = std::this_thread::get_id();
  co_return h;
}

TEST(Runtime, BlockingWorkRunsOnTheContextsPoolAndComesBack) {
  Runtime rt(2);
  rt.StartThreads(3);
  auto other = rt.next_executor();
  ASSERT_TRUE(other);
  while (*other == asio::any_io_executor(rt.io().get_executor())) other = rt.next_executor();
  for (const auto& ex : {asio::any_io_executor(rt.io().get_executor()), *other}) {
    EXPECT_EQ(&BlockingPoolOf(ex), &rt.blocking()) << "one pool for all the runtime's contexts";
    auto h = asio::co_spawn(ex, hop(), asio::use_future).get();
    EXPECT_EQ(h.after, h.before) << "resumed on the caller's context, which one thread runs";
  }

  // A context of its own gets a pool of its own, which ends with the context.
  asio::io_context own;
  EXPECT_NE(&BlockingPoolOf(own.get_executor()), &rt.blocking());
  auto h = asio::co_spawn(own, hop(), asio::use_future);
  own.run();
  EXPECT_EQ(h.get().after, std::this_thread::get_id());
  rt.Stop();
  rt.Join();
}

}  // namespace
}  // namespace tuv
