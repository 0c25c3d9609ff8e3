// Times the sync engine's device, tunnel and host passes over a large engine in a temporary
// database: the first pass (every row inserted), a pass with nothing changed, and a pass
// after every traffic counter changed; then one write of the clients file and the
// handshake's key lookups. The clients are read through the task manager's
// listing, which refreshes their live state first, as the server's passes do.
//
//   sync_pass_bench [devices] [tunnels]      (10000 and 10000 by default)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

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
  if (auto s = registry.PrepareFolder((dir / "engine").string()); !s) return 1;
  // the clients file is written by a flusher, as while the engine runs
  registry.DeferClientStores(true);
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

  // every device's own announced host, whose remark carries the device's facts
  for (int64_t id = 1; id <= devices; ++id) {
    auto h = std::make_shared<model::Host>();
    h->Id = id;
    h->HostName = "key" + std::to_string(id) + ".dev.example.internal";
    h->Announced = true;
    h->NoStore = true;
    h->Scheme = "all";
    h->Remark = R"({"system":"linux","arch":"arm64","version":"v3.0.4","eip":"198.51.100.8","iip":"10.0.0.3"})";
    h->Client = registry.db().Clients.Load(id).first;
    h->Target.SetTargetStr("127.0.0.1:80");
    registry.db().Hosts.Store(id, h);
  }

  engine::TaskManager tasks(registry);
  manage::EngineSource source = manage::RegistrySource(registry);
  source.clients = [&tasks] { return tasks.GetClientList(0, 99999, "", "", "desc", 0).items; };
  boost::asio::io_context io;  // the notices' tasks are never run: the passes are called directly
  auto sync = manage::NewEngine(*db, source, "dev.example.internal", io.get_executor());

  auto both = [&] {
    sync->SyncDevices();
    sync->SyncTasks();
    sync->SyncHosts();
  };
  int64_t changes = (*db)->TotalChanges();
  auto rows_written = [&] {
    const int64_t now = (*db)->TotalChanges();
    return static_cast<long long>(now - std::exchange(changes, now));
  };
  const double first = seconds_of(both);
  const long long first_rows = rows_written();
  // the host pass carried the reported facts into the clients: the next device pass
  // writes them
  const double facts = seconds_of(both);
  const long long facts_rows = rows_written();
  const double idle = seconds_of(both);
  const long long idle_rows = rows_written();
  for (const auto& c : registry.db().Clients.Values()) c->Flow.SetCounters(1, 2);
  for (const auto& t : registry.db().Tasks.Values()) t->Flow.SetCounters(3, 4);
  const double flows = seconds_of(both);
  const long long flow_rows = rows_written();
  const double clients = seconds_of([&] { (void)source.clients(); });
  const double flush = seconds_of([&] { (void)registry.FlushClients(); });
  // the handshake's key lookup: the first walks (and digests) every key, as each lookup
  // once did; then every device's own key
  const double first_lookup = seconds_of([&] { (void)registry.GetIdByVerifyKey("key" + std::to_string(devices), "x"); });
  const double lookups = seconds_of([&] {
    for (int64_t id = 1; id <= devices; ++id) (void)registry.GetIdByVerifyKey("key" + std::to_string(id), "x");
  });

  std::printf("devices %lld (each with its announced host), tunnels %lld\n", static_cast<long long>(devices),
              static_cast<long long>(tunnels));
  std::printf("first passes (all rows inserted)   %8.3f s, %lld rows written\n", first, first_rows);
  std::printf("passes carrying the devices' facts  %8.3f s, %lld rows written\n", facts, facts_rows);
  std::printf("passes with nothing changed        %8.3f s, %lld rows written\n", idle, idle_rows);
  std::printf("passes after every counter changed %8.3f s, %lld rows written\n", flows, flow_rows);
  std::printf("client listing alone               %8.3f s\n", clients);
  std::printf("one write of the clients file      %8.3f s\n", flush);
  std::printf("first key lookup (every key digested) %8.6f s\n", first_lookup);
  std::printf("key lookup of every device          %8.3f s\n", lookups);

  sync->Close();
  sync.reset();
  registry.Clear();
  db->reset();
  fs::remove_all(dir);
  return 0;
}
