#pragma once
// Helpers of the proxies' coroutine tests: an assertion that ends the coroutine, a hang
// guard, coroutines started now and joined later, and a stream read to its end.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/awaitable.hpp"
#include "proxy/net_bridge.hpp"
#include "proxy/relay.hpp"

// ASSERT_* returns, which a coroutine cannot: this one ends the coroutine instead.
// (SCOPED_TRACE is kept out of coroutines that run on several threads: gtest's traces
// belong to the thread that pushed them.)
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

namespace tuv::proxy::proxy_util {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// The operation's value, or nothing when it took longer than `limit` (a hang guard).
template <class T>
asio::awaitable<std::optional<T>> Within(asio::awaitable<T> op, std::chrono::milliseconds limit = 3000ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || t.async_wait(kTuple));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

inline asio::awaitable<bool> Done(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

[[maybe_unused]] inline asio::awaitable<std::optional<bool>> Within(asio::awaitable<void> op, std::chrono::milliseconds limit = 3000ms) {
  co_return co_await Within(Done(std::move(op)), limit);
}

// Starts a coroutine now; Join waits for its value.
template <class T>
struct Spawned {
  std::shared_ptr<asio::experimental::concurrent_channel<void(error_code, T)>> ch;
};

template <class T>
Spawned<T> Start(asio::any_io_executor ex, asio::awaitable<T> op) {
  auto ch = std::make_shared<asio::experimental::concurrent_channel<void(error_code, T)>>(ex, 1);
  asio::co_spawn(ex, std::move(op), [ch](std::exception_ptr, T v) { ch->try_send(error_code{}, std::move(v)); });
  return Spawned<T>{ch};
}

template <class T>
asio::awaitable<T> Join(Spawned<T> s) {
  auto got = co_await s.ch->async_receive(kTuple);
  co_return std::move(std::get<1>(got));
}

// A device collapsed into one loopback pair: SendLinkInfo hands out the near end (once)
// and keeps the links it was given.
class PairBridge final : public NetBridge {
 public:
  asio::awaitable<Result<StreamPtr>> SendLinkInfo(int64_t client_id, transport::Link& link, model::TunnelPtr) override {
    links.push_back(link);
    if (!device) co_return fail("the client " + std::to_string(client_id) + " is not connect");
    co_return std::exchange(device, nullptr);
  }
  StreamPtr device;
  std::vector<transport::Link> links;
  CopyPools& copy_pools() override { return pools_; }
  CopyPools pools_{64, 128};
  transport::TlsServerConfigPtr link_tls() const override { return nullptr; }  // links without TLS
};

// Everything the stream delivers until it ends.
inline asio::awaitable<std::string> ReadAll(Stream& s) {
  std::string out;
  char buf[1024];
  for (;;) {
    auto r = co_await s.read_some(buf);
    out.append(buf, r.n);
    if (r.ec) co_return out;
  }
}

}  // namespace tuv::proxy::proxy_util
