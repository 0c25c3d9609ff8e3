// The server's end of the bridge: a connection's bytes from outside through the
// handshake (lead bytes, protocol version, the device's version, its key, the work
// type) into whatever the work type serves: the signal connection and its health
// reports, the multiplexed connections, the configuration loop with its host
// announcements and status questions, address registration, secret and P2P visitors.
// One device is known (key kDeviceKey), with a P2P tunnel; the task manager's side of
// the channels takes what arrives. Whatever comes, the connection ends and no session
// outlives it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "base/utils.hpp"
#include "engine/bridge.hpp"
#include "engine/registry.hpp"
#include "transport/memory_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace tuv;
constexpr std::string_view kDeviceKey = "0123456789abcdef0123456789abcdef";

struct World {
  asio::io_context io;
  engine::DbUtils registry;
  std::shared_ptr<engine::Bridge> bridge;

  World() {
    static const auto dir = std::filesystem::temp_directory_path() / ("tuv_fuzz_bridge_" + std::to_string(::getpid()));
    if (!registry.PrepareFolder(dir.string())) __builtin_trap();
    // the record files go with the process (libFuzzer ends it with exit)
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    registry.SetDeviceHostSuffix("dev.test");
    auto c = std::make_shared<model::Client>();
    c->Id = 1;
    c->VerifyKey = std::string(kDeviceKey);
    c->Status = true;
    if (!registry.NewClient(c)) __builtin_trap();
    auto t = std::make_shared<model::Tunnel>();
    t->Id = 1;
    t->Client = c;
    t->Mode = "p2p";
    t->Password = "visitor";
    t->Target.SetTargetStr("127.0.0.1:22");
    (void)registry.NewTask(t);
    engine::BridgeOptions o;
    o.device_host_suffix = "dev.test";
    o.p2p_addr = "127.0.0.1:7000";
    o.is_running = [](int64_t) { return true; };
    bridge = std::make_shared<engine::Bridge>(io.get_executor(), registry, o);
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

// The task manager's side: takes closed clients and secret visitors until the input is done.
void drain(engine::Bridge& b) {
  b.CloseClient().async_receive([&b](boost::system::error_code ec, int64_t) {
    if (!ec) drain(b);
  });
}
void drain_secrets(engine::Bridge& b) {
  b.SecretChan().async_receive([&b](boost::system::error_code ec, transport::Secret s) {
    if (ec) return;
    if (s.Password.size() != 32) __builtin_trap();
    if (s.Conn) s.Conn->Close();
    drain_secrets(b);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    log::SetLevel("error");
    return true;
  }();
  (void)quiet;
  World& w = world();
  auto& b = *w.bridge;
  drain(b);
  drain_secrets(b);
  const size_t chunk = size > 0 && data[0] < 128 ? 1 + data[0] % 64 : SIZE_MAX;
  auto ms = std::make_shared<transport::MemoryStream>(w.io.get_executor(),
                                                      std::string(reinterpret_cast<const char*>(data), size), chunk);
  asio::co_spawn(
      w.io,
      [&b, ms]() -> asio::awaitable<void> {
        co_await b.ServeConnection(ms);
        // the device's connection is gone: so is its session and what it carried
        if (auto s = b.GetSession(1)) {
          if (s->tunnel) (void)s->tunnel->Close();
          if (s->file) (void)s->file->Close();
        }
        ms->close();
        co_await b.DelClient(1);
      },
      asio::detached);
  // Runs what is ready until nothing is: the tasks the connection started end in turn
  // (a health reader finds its connection closed, ...). Then the channels' receivers
  // are cancelled, which would otherwise keep the context busy for ever.
  w.io.restart();
  while (w.io.poll() > 0) {
  }
  b.CloseClient().cancel();
  b.SecretChan().cancel();
  w.io.restart();
  while (w.io.poll() > 0) {
  }
  if (b.GetSession(1)) __builtin_trap();
  // the server's answers: its version digest first, once the versions were read
  const std::string written = ms->written();
  if (!written.empty() && written.size() >= 32 && written.substr(0, 32) != EncryptMD5(transport::kProtocolVersion))
    __builtin_trap();
  return 0;
}
