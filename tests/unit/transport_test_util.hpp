#pragma once
// Helpers of the transport tests: run a coroutine to its end, a loopback TCP pair, and
// test bytes.

#include <exception>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/tcp_stream.hpp"

namespace tuv::transport::test_util {

// Runs the coroutine on a fresh io_context (with `threads` threads) and returns its value.
template <class T>
T RunCo(std::function<asio::awaitable<T>()> f, unsigned threads = 1) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await f()); },
                 [&](std::exception_ptr e) { err = e; });
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < threads; i++) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline void RunVoid(std::function<asio::awaitable<void>()> f, unsigned threads = 1) {
  RunCo<int>([&]() -> asio::awaitable<int> {
    co_await f();
    co_return 0;
  }, threads);
}

// Two connected TCP streams on 127.0.0.1.
inline asio::awaitable<std::pair<StreamPtr, StreamPtr>> LoopbackPair() {
  auto ex = co_await asio::this_coro::executor;
  auto l = TcpListener::Listen(ex, "127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message());
  auto addr = "127.0.0.1:" + std::to_string((*l)->port());
  auto client = co_await TcpStream::Connect(addr);
  if (!client) throw std::runtime_error(client.error().message());
  auto server = co_await (*l)->accept();
  if (!server) throw std::runtime_error(server.error().message());
  co_return std::pair<StreamPtr, StreamPtr>{*server, *client};
}

// n bytes of a seeded generator.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Reads until n bytes arrived or the stream fails.
inline asio::awaitable<std::string> ReadN(Stream& s, size_t n) {
  std::string out(n, '\0');
  auto r = co_await read_full(s, out);
  out.resize(r.n);
  co_return out;
}

}  // namespace tuv::transport::test_util
