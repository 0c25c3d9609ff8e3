#pragma once
// The sync engine: copies the tunnel engine's clients, tunnels and hosts into the
// devices, tunnels and hosts tables. The engine is the master, each table its mirror:
// new records are inserted, changed ones updated, rows without a record deleted.
//
// One Notice per table triggers its pass. Web requests ask for passes without waiting
// (Add), write operations wait until their pass is queued (Sync, synchronize). Passes
// run on the blocking pool, one at a time per table.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/metrics.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "model/records.hpp"
#include "engine/registry.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace tuv::manage {

using error_code = boost::system::error_code;

// What the passes read from the tunnel engine. Every list is the live records, empty
// (never a failure) when there is nothing to list.
struct EngineSource {
  std::function<std::vector<model::ClientPtr>()> clients;                         // all clients
  std::function<std::vector<model::TunnelPtr>()> tunnels;                         // of every mode, id order
  std::function<std::vector<model::HostPtr>()> hosts;                             // all hosts
  std::function<Result<void>()> store_clients;  // writes the clients file (or marks it due)
};

// The source read from the registry alone: clients and hosts by its listings, tunnels in
// id order.
EngineSource RegistrySource(engine::DbUtils& registry);

// Plain copies of an engine record, taken under the record's locks.
store::EngineClient Snapshot(const model::Client& c);
store::EngineTunnel Snapshot(const model::Tunnel& t);
store::EngineHost Snapshot(const model::Host& h);

// The trigger of one kind of pass: a run queue of capacity 1 (each token taken runs the
// pass once, so at most one pass is pending while one runs) and a request queue of
// capacity 100 that a forwarder moves into the run queue, dropping a token it could not
// place before its 3-second ticker fired.
//
// A request made before a pass started is covered by that pass: the runner skips a
// forwarded token when a pass has started since it was requested, so a burst of
// requests during a pass yields at most one further pass.
//
// Passes are numbered in the order they start; a write that must be readable when its
// answer goes out waits (SyncAndWait) until a pass that started after the call has
// finished, which therefore read the engine after the write.
class Notice : public std::enable_shared_from_this<Notice> {
 public:
  using Pass = std::function<void()>;  // blocking; runs on the blocking pool

  static constexpr size_t kRunCapacity = 1;
  static constexpr size_t kRequestCapacity = 100;
  static constexpr std::chrono::seconds kDropTick{3};
  // How long Soon gathers changes before it asks for their pass.
  static constexpr std::chrono::milliseconds kSoonDelay{500};

  Notice(asio::any_io_executor ex, Pass pass);

  // Queues one pass, waiting while a pass is already pending.
  asio::awaitable<void> Sync();
  // Queues one pass and waits until a pass that started after this call has finished
  // (or the notice is closed).
  asio::awaitable<void> SyncAndWait();
  // The number of passes finished so far.
  uint64_t Finished() const { return finished_.load(); }
  // Makes n requests without waiting; a request that does not fit is dropped.
  void Add(int n);
  // Asks for a pass within about kSoonDelay without waiting, from any thread: the first
  // call arms a timer and the calls until it fires ride along, so a burst of engine
  // changes (thousands of devices connecting) costs one request, not one each.
  void Soon();
  // Ends the runner and the forwarder; a pass already running finishes.
  void Close();

 private:
  friend std::shared_ptr<Notice> NewNotice(Notice::Pass pass, asio::any_io_executor ex);
  // A token carries the number of passes started when it was requested.
  using Queue = asio::experimental::concurrent_channel<void(error_code, uint64_t)>;
  static constexpr uint64_t kAlwaysRun = UINT64_MAX;

  asio::awaitable<void> run();
  asio::awaitable<void> forward();

  using Wake = asio::experimental::concurrent_channel<void(error_code)>;
  struct Waiter {
    uint64_t until;  // woken once this many passes have finished
    std::shared_ptr<Wake> wake;
  };
  // Wakes the waiters whose pass has finished (all of them once closed).
  void wake_waiters();

  Pass pass_;
  Queue sync_;   // run queue
  Queue cache_;  // request queue
  std::atomic<uint64_t> started_{0};
  std::atomic<uint64_t> finished_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> soon_armed_{false};
  std::mutex waiters_mu_;
  std::vector<Waiter> waiters_;
};

namespace detail {
// The first tick of a ticker due at `due` with period `every` that is still to come at
// `now` (ticks missed meanwhile are dropped, as a ticker that nobody read drops them).
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::duration every,
                                               std::chrono::steady_clock::time_point now);
}  // namespace detail

// Builds a Notice and starts its runner and forwarder on ex.
std::shared_ptr<Notice> NewNotice(Notice::Pass pass, asio::any_io_executor ex);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  ~Engine();

  std::shared_ptr<Notice> Tunnels;
  std::shared_ptr<Notice> Devices;
  std::shared_ptr<Notice> Hosts;

  // Sync on Tunnels, Devices, Hosts, in this order.
  asio::awaitable<void> Sync();
  // SyncAndWait on Tunnels, Devices, Hosts: the three tables have caught up with every
  // engine change made before the call.
  asio::awaitable<void> SyncAndWait();
  // Add(n) on Tunnels, Devices, Hosts, in this order.
  void Add(int n);
  // Soon() on Tunnels, Devices, Hosts: one coalesced pass of each for a burst of asks.
  void Soon();
  // Ends the background tasks of the three notices.
  void Close();
  // The engine's word that something changed: the pass of that table follows soon
  // (Notice::Soon). This is what the server hands the registry as its change hook.
  void EngineChanged(engine::Change what);

  // The passes (blocking). Each logs its failures and goes on; only a failure to read
  // the table ends it early.
  void SyncDevices();
  void SyncTasks();
  void SyncHosts();

  // Carries the facts a device reports in a host mapping's remark into its client's
  // remark document, then stores the clients file. Nothing happens unless both
  // remarks are remark documents.
  void SetDeviceRemark(const model::ClientPtr& client, std::string_view host_remark);

  const EngineSource& source() const { return source_; }
  store::Database& db() { return *db_; }

 private:
  friend std::shared_ptr<Engine> NewEngine(store::DB, EngineSource, std::string, asio::any_io_executor,
                                           metrics::Registry*);
  Engine(store::DB db, EngineSource source, std::string device_host_suffix);

  store::DB db_;
  EngineSource source_;
  std::string device_host_suffix_;
};

// Builds the engine and starts the background tasks of its notices on ex.
// device_host_suffix: the suffix of the host names devices register for themselves.
// With a metrics registry, every pass is timed there, by table.
std::shared_ptr<Engine> NewEngine(store::DB db, EngineSource source, std::string device_host_suffix,
                                  asio::any_io_executor ex, metrics::Registry* metrics = nullptr);

// The engine's SyncAndWait: ends every write operation, so the tables have caught up
// when the answer goes out and the next read shows the write.
asio::awaitable<void> synchronize(Engine& e);

}  // namespace tuv::manage
