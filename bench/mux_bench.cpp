// Multiplexer throughput against the raw loopback TCP connection it runs on, measured in
// the same run: one TCP connection, one stream, 64 concurrent streams, and the memory an
// idle stream costs.

#include <malloc.h>

#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "transport/mux.hpp"
#include "transport/tcp_stream.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tuv::transport::Stream;
using tuv::transport::StreamPtr;
using tuv::transport::TcpStream;
using namespace tuv::transport::mux;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kBytesPerIteration = 64u << 20;

// Two contexts with one thread each for the whole run, as the server and the daemon run
// theirs: the first end of every pair lives on `io`, the second on `peer`.
struct Loop {
  asio::io_context io{1}, peer{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()}, peer_work{peer.get_executor()};
  std::vector<std::thread> threads;
  Loop() {
    threads.emplace_back([this] { io.run(); });
    threads.emplace_back([this] { peer.run(); });
  }
  ~Loop() {
    work.reset();
    peer_work.reset();
    io.stop();
    peer.stop();
    for (auto& t : threads) t.join();
  }
};

Loop& GetLoop() {
  static Loop loop;
  return loop;
}

std::pair<std::shared_ptr<TcpStream>, std::shared_ptr<TcpStream>> TcpPair() {
  auto& io = GetLoop().io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket b(GetLoop().peer);
  b.connect(acc.local_endpoint());
  tcp::socket a = acc.accept();
  return {TcpStream::Create(std::move(a)), TcpStream::Create(std::move(b))};
}

asio::awaitable<void> Send(StreamPtr s, size_t bytes) {
  std::vector<char> buf(kChunk, 'x');
  for (size_t sent = 0; sent < bytes;) {
    size_t n = std::min(kChunk, bytes - sent);
    auto r = co_await s->write(std::span<const char>(buf.data(), n));
    if (r.ec) co_return;
    sent += n;
  }
}

asio::awaitable<size_t> Receive(StreamPtr s, size_t bytes) {
  std::vector<char> buf(kChunk);
  size_t got = 0;
  while (got < bytes) {
    auto r = co_await s->read_some(std::span<char>(buf.data(), buf.size()));
    if (r.ec) break;
    got += r.n;
  }
  co_return got;
}

// Moves `bytes` over each pair (sender, receiver) at the same time.
void Transfer(benchmark::State& state, const std::vector<std::pair<StreamPtr, StreamPtr>>& pairs, size_t bytes) {
  std::vector<std::future<size_t>> done;
  // Each side runs on its stream's own executor (a multiplexer's strand), as the relays
  // of the tunnels do.
  for (auto& [tx, rx] : pairs) {
    asio::co_spawn(tx->get_executor(), Send(tx, bytes), asio::detached);
    done.push_back(asio::co_spawn(rx->get_executor(), Receive(rx, bytes), asio::use_future));
  }
  for (auto& f : done) {
    if (f.get() != bytes) state.SkipWithError("short transfer");
  }
}

void BM_RawTcp(benchmark::State& state) {
  auto [a, b] = TcpPair();
  std::vector<std::pair<StreamPtr, StreamPtr>> pairs{{a, b}};
  for (auto _ : state) Transfer(state, pairs, kBytesPerIteration);
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytesPerIteration);
  a->close();
  b->close();
}

struct MuxPair {
  MuxPtr server, device;
  MuxPair() {
    auto [a, b] = TcpPair();
    MuxOptions opts;
    opts.own_thread = true;  // each end's context runs on one thread
    opts.socket_fd = a->socket().native_handle();
    server = Mux::NewMux(a, "tcp", 0, opts);
    opts.socket_fd = b->socket().native_handle();
    device = Mux::NewMux(b, "tcp", 0, opts);
  }
  ~MuxPair() {
    (void)server->Close();
    (void)device->Close();
  }
  // n streams opened by the server and accepted by the device.
  std::vector<std::pair<StreamPtr, StreamPtr>> Open(int n) {
    auto& io = GetLoop().io;
    std::vector<std::pair<StreamPtr, StreamPtr>> out;
    for (int i = 0; i < n; ++i) {
      auto accepted = asio::co_spawn(io, device->Accept(), asio::use_future);
      auto opened = asio::co_spawn(io, server->NewConn(), asio::use_future).get();
      auto taken = accepted.get();
      if (!opened || !taken) throw std::runtime_error("stream set-up failed");
      out.emplace_back(*opened, *taken);
    }
    return out;
  }
};

void BM_MuxStreams(benchmark::State& state) {
  const int streams = int(state.range(0));
  MuxPair mp;
  auto pairs = mp.Open(streams);
  const size_t per_stream = kBytesPerIteration / size_t(streams);
  for (auto _ : state) Transfer(state, pairs, per_stream);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(per_stream) * streams);
  for (auto& [tx, rx] : pairs) {
    tx->close();
    rx->close();
  }
}

// Heap bytes held per open, idle stream (both ends of it, one per multiplexer).
void BM_MuxStreamMemory(benchmark::State& state) {
  MuxPair mp;
  constexpr int kStreams = 1000;
  double per_stream = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    auto pairs = mp.Open(kStreams);
    size_t after = mallinfo2().uordblks;
    per_stream = double(after - before) / kStreams;
    state.PauseTiming();
    for (auto& [tx, rx] : pairs) {
      tx->close();
      rx->close();
    }
    pairs.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
  }
  state.counters["bytes_per_stream_pair"] = per_stream;
}

BENCHMARK(BM_RawTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MuxStreams)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MuxStreamMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
