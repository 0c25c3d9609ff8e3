#pragma once
// Helpers of the tunnel and host services' tests: their refusals, a free port, and a
// started task manager with two devices.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/config.hpp"
#include "base/runtime.hpp"
#include "engine/registry.hpp"
#include "engine/tasks.hpp"
#include "eventually.hpp"
#include "free_port.hpp"
#include "manage/tunnel_service.hpp"

namespace tuv::manage::tunnel_util {

namespace fs = std::filesystem;
using tuv::test_util::eventually;

struct Refusal {
  std::string msg;  // "" when accepted
  std::vector<std::string> details;
};

template <class T>
Refusal refusal(const Result<T>& a) {
  if (a) return {};
  EXPECT_EQ(a.error().GetReason(), "ErrBadRequest");
  return {a.error().GetMessage(), a.error().GetDetails()};
}

const std::string kBad = "请求参数有误";

// A port that is free now on 127.0.0.1 (below the ephemeral range).
inline int free_port() { return test_util::free_listen_port(); }

// The engine side: a started task manager with one device, the services without a
// table to refresh.
class TunnelEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.StartThreads(2);
    dir_ = fs::temp_directory_path() / ("tuv_tunnels_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / ".conf.d");
    VardeConfig cfg;
    cfg.BridgePort = free_port();
    cfg.BridgeIP = "127.0.0.1";
    cfg.FlowStoreInterval = 0;
    ASSERT_TRUE(tm_.Start(rt_.io().get_executor(), (dir_ / ".conf.d" / "cache.conf").string(), cfg));
    ASSERT_TRUE(eventually([&] { return tm_.bridge() != nullptr && tm_.IsRunning(0); }));
    device_ = add_client("key-one");
    other_ = add_client("key-two");
    const int first = free_port();
    ports_ = std::make_shared<PortAllocator>(PortRange{first, first + 50});
  }
  void TearDown() override {
    tm_.Shutdown();
    rt_.Stop();
    rt_.Join();
    fs::remove_all(dir_);
  }
  int64_t add_client(std::string key) {
    auto c = std::make_shared<model::Client>();
    c->Id = registry_.GetClientId();
    c->VerifyKey = std::move(key);
    c->Status = true;
    EXPECT_TRUE(registry_.NewClient(c));
    return c->Id;
  }

  // The engine's threads: they stop in TearDown, before the task manager goes.
  Runtime rt_;
  engine::DbUtils registry_;
  engine::TaskManager tm_{registry_};
  fs::path dir_;
  std::shared_ptr<PortAllocator> ports_;
  int64_t device_ = 0;
  int64_t other_ = 0;
};

}  // namespace tuv::manage::tunnel_util
