// Times the sync engine's device and tunnel passes over a large engine in a temporary
// database: the first pass (every row inserted), a pass with nothing changed, and a pass
// after every traffic counter changed. The clients are read through the task manager's
// listing, which refreshes their live state first, as the server's passes do.
//
//   sync_pass_bench [devices] [tunnels]      (10000 and 10000 by default)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>

#include "engine/registry.hpp"
#include "engine/tasks.hpp"
#include "manage/sync.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& f) {
  const auto t0 = clock_type::now();
  f();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tuv;
  const int64_t devices = argc > 1 ? std::atoll(argv[1]) : 10000;
  const int64_t tunnels = argc > 2 ? std::atoll(argv[2]) : 10000;
  const fs::path dir = fs::temp_directory_path() / ("tuv_sync_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  auto db = store::OpenDB((dir / "data.db").string());
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    return 1;
  }
  engine::DbUtils registry;
  registry.SetFolder((dir / "engine").string());
  // straight into the maps: the record files play no part in a pass
  for (int64_t id = 1; id <= devices; ++id) {
    auto c = std::make_shared<model::Client>();
    c->Id = id;
    c->VerifyKey = "key" + std::to_string(id);
    c->Status = true;
    c->Remark = R"({"remark":"device )" + std::to_string(id) +
                R"(","system":"linux","arch":"amd64","version":"v3.0.3","eip":"198.51.100.7","iip":"10.0.0.2"})";
    registry.db().Clients.Store(id, c);
  }
  for (int64_t id = 1; id <= tunnels; ++id) {
    auto t = std::make_shared<model::Tunnel>();
    t->Id = id;
    t->Mode = id % 2 ? "tcp" : "udp";
    t->Port = 20000 + id % 40000;
    t->Status = true;
    t->Remark = "tunnel " + std::to_string(id);
    t->Client = registry.db().Clients.Load(1 + (id - 1) % std::max<int64_t>(devices, 1)).first;
    t->Target.SetTargetStr("127.0.0.1:" + std::to_string(1 + id % 65535));
    registry.db().Tasks.Store(id, t);
  }

  engine::TaskManager tasks(registry);
  manage::EngineSource source = manage::RegistrySource(registry);
  source.clients = [&tasks] { return tasks.GetClientList(0, 99999, "", "", "desc", 0).items; };
  boost::asio::io_context io;  // the notices' tasks are never run: the passes are called directly
  auto sync = manage::NewEngine(*db, source, "dev.example.internal", io.get_executor());

  auto both = [&] {
    sync->SyncDevices();
    sync->SyncTasks();
  };
  const double first = seconds_of(both);
  const double idle = seconds_of(both);
  for (const auto& c : registry.db().Clients.Values()) c->Flow.SetCounters(1, 2);
  for (const auto& t : registry.db().Tasks.Values()) t->Flow.SetCounters(3, 4);
  const double flows = seconds_of(both);
  const double clients = seconds_of([&] { (void)source.clients(); });

  std::printf("devices %lld, tunnels %lld\n", static_cast<long long>(devices), static_cast<long long>(tunnels));
  std::printf("first pass (all rows inserted)   %8.3f s\n", first);
  std::printf("pass with nothing changed        %8.3f s\n", idle);
  std::printf("pass after every counter changed %8.3f s\n", flows);
  std::printf("client listing alone             %8.3f s\n", clients);

  sync->Close();
  sync.reset();
  registry.Clear();
  db->reset();
  fs::remove_all(dir);
  return 0;
}
