// The thread a public connection is served on: its device's, when the device has one and
// the connection can move there; else where it is.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/relay.hpp"
#include "proxy/device_thread.hpp"
#include "transport/memory_stream.hpp"

#include "eventually.hpp"
#include "transport_test_util.hpp"

namespace tuv::proxy {
namespace {

namespace tr = transport;

class HomeBridge final : public NetBridge {
 public:
  asio::awaitable<Result<tr::StreamPtr>> SendLinkInfo(int64_t, tr::Link&, model::TunnelPtr) override {
    co_return fail("no streams here");
  }
  std::optional<asio::any_io_executor> HomeExecutor(int64_t) override { return home; }
  std::optional<asio::any_io_executor> home;
  proxy::CopyPools& copy_pools() override { return pools_; }
  proxy::CopyPools pools_{64, 128};
  transport::TlsServerConfigPtr link_tls() const override { return nullptr; }  // links without TLS
};

// Notes where it ran.
asio::awaitable<void> NoteWhere(std::atomic<asio::execution_context*>& ran_on) {
  auto ex = co_await asio::this_coro::executor;
  ran_on = &asio::query(ex, asio::execution::context);
}

TEST(ServeAtDevice, MovesTheConnectionToItsDevicesThreadOnlyWhenItCanGoThere) {
  asio::io_context device_io;
  auto guard = asio::make_work_guard(device_io);
  std::thread device_thread([&] { device_io.run(); });
  enum class Home { None, Device, Caller };
  struct Case {
    const char* name;
    Home home;
    bool socket;     // a TCP socket (else a stream that has none to move)
    bool on_device;  // served on the device's thread (else inline, where the caller runs)
  };
  const Case cases[] = {
      {"a socket goes to the device's thread", Home::Device, true, true},
      {"a device without a thread of its own", Home::None, true, false},
      {"a caller already on the device's thread", Home::Caller, true, false},
      {"a stream that keeps its socket", Home::Device, false, false},
  };
  for (const auto& k : cases) {
    tr::test_util::RunVoid([&]() -> asio::awaitable<void> {
      const auto here = co_await asio::this_coro::executor;
      HomeBridge bridge;
      if (k.home == Home::Device) bridge.home = device_io.get_executor();
      if (k.home == Home::Caller) bridge.home = here;
      tr::StreamPtr c, peer;
      if (k.socket) std::tie(c, peer) = co_await tr::test_util::LoopbackPair();
      else c = std::make_shared<tr::MemoryStream>(here, "");
      std::atomic<asio::execution_context*> ran_on{nullptr};
      auto serve = NoteWhere(ran_on);
      co_await ServeAtDevice(bridge, 7, *c, std::move(serve));
      if (!k.on_device) {
        EXPECT_EQ(ran_on.load(), &asio::query(here, asio::execution::context)) << k.name << ": inline";
      }
      EXPECT_TRUE(co_await test_util::co_eventually([&] { return ran_on.load() != nullptr; })) << k.name;
      asio::execution_context* want = k.on_device ? &device_io : &asio::query(here, asio::execution::context);
      EXPECT_EQ(ran_on.load(), want) << k.name;
      EXPECT_EQ(&asio::query(c->get_executor(), asio::execution::context), want) << k.name << ": the socket";
    });
  }
  guard.reset();
  device_thread.join();
}

}  // namespace
}  // namespace tuv::proxy
