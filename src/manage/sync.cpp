#include "manage/sync.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"

namespace tuv::manage {

namespace {

constexpr int64_t kListLength = 99999;  // records beyond it count as missing

// Default follow-up of mirror for the tables whose writes need nothing afterwards.
struct NoFollowUp {
  template <class Rec, class Copy>
  void operator()(const Rec&, const Copy&) const {}
};

// Groups a pass's writes into transactions of at most kBatchRows statements, so that a
// pass over thousands of changed rows commits (and syncs the file) a few times instead
// of once per row, while other statements still get the connection between batches. A
// failed statement is reported by its caller and the batch goes on; a transaction that
// cannot begin leaves the statements to commit one by one.
class WriteBatch {
 public:
  static constexpr int kBatchRows = 256;
  explicit WriteBatch(store::Database& db) : db_(db) {}
  ~WriteBatch() { commit(); }
  // Call before each write.
  void Next() {
    if (tx_ && written_ >= kBatchRows) commit();
    if (!tx_) {
      if (auto tx = store::Tx::Begin(db_)) tx_ = std::move(*tx);
    }
    ++written_;
  }
  // Commits the open transaction, if any.
  void commit() {
    if (tx_) {
      if (auto s = tx_->Commit(); !s) log::error("主从同步提交数据失败", {{"err", s.error().message()}});
    }
    tx_.reset();
    written_ = 0;
  }

 private:
  store::Database& db_;
  std::unique_ptr<store::Tx> tx_;
  int written_ = 0;
};

// Matches engine records to rows by id (one hash look-up per record): a matched row that
// differs is updated, a record without a row is inserted. Matched rows leave
// `unmatched`. written(record, copy) follows each insert and update, after the writes are
// committed.
template <class Row, class Ptr, class Store, class Merge, class Written = NoFollowUp>
void mirror(std::vector<Row>& unmatched, const std::vector<Ptr>& records, Store& st, WriteBatch& batch, Merge merge,
            Written written = {}) {
  std::unordered_map<int64_t, size_t> at;  // row id -> index in unmatched
  at.reserve(unmatched.size());
  for (size_t i = 0; i < unmatched.size(); ++i) at.emplace(unmatched[i].id, i);
  std::vector<bool> taken(unmatched.size(), false);
  std::vector<std::pair<const Ptr*, decltype(Snapshot(*records.front()))>> follow_ups;
  for (const auto& rec : records) {
    if (!rec) continue;
    auto copy = Snapshot(*rec);
    auto it = at.find(copy.Id);
    if (it != at.end() && !taken[it->second]) {
      taken[it->second] = true;
      Row row = std::move(unmatched[it->second]);
      if (row.Compare(copy)) continue;
      Row merged = merge(row, copy);
      batch.Next();
      if (auto s = st.Update(merged); !s) log::error("主从同步更新数据失败", {{"err", s.error().message()}});
    } else {
      Row merged = merge(Row{}, copy);
      batch.Next();
      if (auto s = st.Insert(merged); !s) log::error("主从同步添加数据失败", {{"err", s.error().message()}});
    }
    if constexpr (!std::is_same_v<Written, NoFollowUp>) follow_ups.emplace_back(&rec, std::move(copy));
  }
  // matched rows leave, the others keep their order
  size_t kept = 0;
  for (size_t i = 0; i < unmatched.size(); ++i) {
    if (!taken[i]) {
      if (kept != i) unmatched[kept] = std::move(unmatched[i]);
      ++kept;
    }
  }
  unmatched.resize(kept);
  if (follow_ups.empty()) return;
  batch.commit();  // the follow-ups run without holding the connection
  for (const auto& [rec, copy] : follow_ups) written(**rec, copy);
}

// One pass over a table: read its rows, let match(rows, store, batch) mirror the engine's
// records into it, then delete the rows no record claimed. Only a failed read ends the
// pass early.
template <class Store, class Match>
void pass(store::Database& db, Store st, Match match) {
  auto rows = st.Find();
  if (!rows) {
    log::error("查询数据出现错误 %v", {{"err", rows.error().message()}});
    return;
  }
  WriteBatch batch(db);
  match(*rows, st, batch);
  if (rows->empty()) return;
  log::debug("发现冗余数据，正在删除...");
  for (const auto& row : *rows) {
    batch.Next();
    if (auto s = st.Delete(row.id); !s) log::error("删除数据出现错误 %v", {{"err", s.error().message()}});
  }
}

}  // namespace

namespace detail {
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::duration every,
                                               std::chrono::steady_clock::time_point now) {
  if (due > now) return due;
  // The result is strictly later than now. With due 0, every 3 and now 7, the division gives 2,
  // plus 1 is 3, so the next tick is 9; with now 6 it is also 9.
  return due + ((now - due) / every + 1) * every;
}
}  // namespace detail

// ---- the engine's records ----

EngineSource RegistrySource(engine::DbUtils& registry) {
  EngineSource s;
  s.clients = [&registry] { return registry.GetClientList(0, kListLength, "", "", "desc", 0).items; };
  s.tunnels = [&registry] {
    std::vector<std::pair<int64_t, model::TunnelPtr>> keyed;
    registry.db().Tasks.Range([&](const int64_t& id, const model::TunnelPtr& t) {
      if (t) keyed.emplace_back(id, t);
      return true;
    });
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (keyed.size() > static_cast<size_t>(kListLength)) keyed.resize(kListLength);
    std::vector<model::TunnelPtr> out;
    out.reserve(keyed.size());
    for (auto& kv : keyed) out.push_back(std::move(kv.second));
    return out;
  };
  s.hosts = [&registry] { return registry.GetHost(0, kListLength, 0, "").items; };
  // announcements come in bursts: the clients file is written once for many of them
  s.store_clients = [&registry] {
    registry.StoreClientsSoon();
    return ok();
  };
  return s;
}

namespace {
store::EngineFlow flow_of(const model::Flow& f) {
  auto c = f.Get();
  return {c.ExportFlow, c.InletFlow};
}
}  // namespace

store::EngineClient Snapshot(const model::Client& c) {
  store::EngineClient out;
  // The counters are read before c.mu is taken, so they may be slightly older than the other
  // fields.
  out.Flow = flow_of(c.Flow);
  std::shared_lock lock(c.mu);
  out.Id = c.Id;
  out.VerifyKey = c.VerifyKey;
  out.Addr = c.Addr;
  out.Remark = c.Remark;
  out.Status = c.Status;
  out.IsConnect = c.IsConnect;
  return out;
}

store::EngineTunnel Snapshot(const model::Tunnel& t) {
  store::EngineTunnel out;
  out.Flow = flow_of(t.Flow);
  out.TargetStr = t.Target.TargetStr();
  std::shared_lock lock(t.mu);
  out.Id = t.Id;
  out.Port = t.Port;
  out.Mode = t.Mode;
  out.Remark = t.Remark;
  out.ClientId = t.Client ? t.Client->Id : 0;
  out.Status = t.Status;
  out.Password = t.Password;
  if (t.MultiAccount) out.Accounts.assign(t.MultiAccount->AccountMap.begin(), t.MultiAccount->AccountMap.end());
  return out;
}

store::EngineHost Snapshot(const model::Host& h) {
  store::EngineHost out;
  out.TargetStr = h.Target.TargetStr();
  std::shared_lock lock(h.mu);
  out.Id = h.Id;
  out.Host = h.HostName;
  out.Remark = h.Remark;
  out.Location = h.Location;
  out.ClientId = h.Client ? h.Client->Id : 0;
  out.Announced = h.Announced;
  return out;
}

// ---- Notice ----

Notice::Notice(asio::any_io_executor ex, Pass pass)
    : pass_(std::move(pass)), sync_(ex, kRunCapacity), cache_(ex, kRequestCapacity) {}

std::shared_ptr<Notice> NewNotice(Notice::Pass pass, asio::any_io_executor ex) {
  auto n = std::make_shared<Notice>(ex, std::move(pass));
  // Each spawned function holds a shared pointer, so the Notice outlives its creator's handle
  // until both loops end. Close is what ends them.
  asio::co_spawn(ex, [n] { return n->run(); }, asio::detached);
  asio::co_spawn(ex, [n] { return n->forward(); }, asio::detached);
  return n;
}

// Resumes when the token has a place in the run queue, not when the pass is done. kAlwaysRun
// exempts the token from the runner's skip, so a writer's pass is not dropped as already covered.
asio::awaitable<void> Notice::Sync() { co_await sync_.async_send(error_code{}, kAlwaysRun, kTuple); }

asio::awaitable<void> Notice::SyncAndWait() {
  // any pass that starts from now on reads the engine after the caller's change
  const uint64_t until = started_.load() + 1;
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(waiters_mu_);
    if (closed_.load() || finished_.load() >= until) co_return;
    waiters_.push_back({until, wake});
  }
  auto [ec] = co_await sync_.async_send(error_code{}, kAlwaysRun, kTuple);
  if (ec) co_return;  // closed: Close woke every waiter
  auto [woken] = co_await wake->async_receive(kTuple);
  (void)woken;
}

void Notice::wake_waiters() {
  std::lock_guard lock(waiters_mu_);
  const uint64_t done = finished_.load();
  const bool all = closed_.load();
  std::erase_if(waiters_, [&](const Waiter& w) {
    if (!all && w.until > done) return false;
    w.wake->try_send(error_code{});
    return true;
  });
}

void Notice::Add(int n) {
  // Read once, so all n tokens carry the same count. With 5 passes started, Add(2) sends 5 and 5:
  // the first starts pass 6, and the second is skipped if it reaches the runner, because 6 is
  // above 5.
  const uint64_t requested = started_.load();
  for (int i = 0; i < n; i++) cache_.try_send(error_code{}, requested);
}

void Notice::Soon() {
  if (closed_.load() || soon_armed_.exchange(true)) return;
  auto wait_then_ask = [self = shared_from_this()]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, kSoonDelay);
    co_await t.async_wait(kTuple);
    // disarmed before the request: a change from now on arms the next one, and the pass
    // asked for here starts after this moment, so it reads every change before it
    self->soon_armed_.store(false);
    if (!self->closed_.load()) self->Add(1);
  };
  asio::co_spawn(sync_.get_executor(), std::move(wait_then_ask), asio::detached);
}

void Notice::Close() {
  closed_.store(true);
  sync_.close();
  cache_.close();
  wake_waiters();
}

asio::awaitable<void> Notice::run() {
  for (;;) {
    auto [ec, requested] = co_await sync_.async_receive(kTuple);
    if (ec || closed_.load()) co_return;
    if (requested != kAlwaysRun && started_.load() > requested) continue;  // a later pass covered it
    started_.fetch_add(1);
    try {
      co_await run_blocking([this] { pass_(); });
    } catch (const std::exception& x) {
      log::error("sync pass failed", {{"err", x.what()}});
    }
    finished_.fetch_add(1);
    wake_waiters();
  }
}

asio::awaitable<void> Notice::forward() {
  using namespace asio::experimental::awaitable_operators;
  using clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer ticker(ex);
  auto next_tick = clock::now() + kDropTick;
  for (;;) {
    auto [ec, requested] = co_await cache_.async_receive(kTuple);
    if (ec || closed_.load()) co_return;
    // Succeeds when the run queue has room; only a full queue brings the ticker into play.
    if (sync_.try_send(error_code{}, requested)) continue;
    const auto now = clock::now();
    if (next_tick <= now) {  // a tick came while the forwarder was idle: it drops this token
      next_tick = detail::NextTick(next_tick, kDropTick, now);
      continue;
    }
    ticker.expires_at(next_tick);
    // Whichever finishes first cancels the other: index 0 is the send, index 1 the ticker. Both
    // report errors as values, so a send refused by a closed channel also arrives as index 0 and
    // is checked below.
    auto r = co_await (sync_.async_send(error_code{}, requested, kTuple) || ticker.async_wait(kTuple));
    if (r.index() == 1) {
      next_tick += kDropTick;  // the token is dropped
    } else if (std::get<0>(std::get<0>(r))) {
      co_return;  // closed
    }
  }
}

// ---- Engine ----

Engine::Engine(store::DB db, EngineSource source, std::string device_host_suffix)
    : db_(std::move(db)), source_(std::move(source)), device_host_suffix_(std::move(device_host_suffix)) {}

Engine::~Engine() { Close(); }

std::shared_ptr<Engine> NewEngine(store::DB db, EngineSource source, std::string device_host_suffix,
                                  asio::any_io_executor ex, metrics::Registry* metrics) {
  std::shared_ptr<Engine> e(new Engine(std::move(db), std::move(source), std::move(device_host_suffix)));
  metrics::HistogramFamily* passes = nullptr;
  if (metrics) {
    passes = &metrics->AddHistogram("tuvaris_sync_pass_duration_seconds",
                                    "Time of one pass mirroring an engine table into the database, by table.",
                                    {"table"}, metrics::LatencyBuckets());
  }
  // The notices hold the engine weakly, so dropping the engine ends them.
  auto run = [w = std::weak_ptr<Engine>(e), passes](void (Engine::*sync_table)(), const char* table) {
    metrics::Histogram* timed = passes ? &passes->With({table}) : nullptr;
    return [w, sync_table, timed] {
      auto self = w.lock();
      if (!self) return;
      const auto start = std::chrono::steady_clock::now();
      (self.get()->*sync_table)();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (timed) timed->Observe(took.count());
    };
  };
  e->Tunnels = NewNotice(run(&Engine::SyncTasks, "tunnels"), ex);
  e->Devices = NewNotice(run(&Engine::SyncDevices, "devices"), ex);
  e->Hosts = NewNotice(run(&Engine::SyncHosts, "hosts"), ex);
  return e;
}

asio::awaitable<void> Engine::Sync() {
  co_await Tunnels->Sync();
  co_await Devices->Sync();
  co_await Hosts->Sync();
}

void Engine::Add(int n) {
  Tunnels->Add(n);
  Devices->Add(n);
  Hosts->Add(n);
}

void Engine::Close() {
  for (auto* n : {&Tunnels, &Devices, &Hosts}) {
    // A notice is still null if NewEngine fails before assigning it, and the destructor then runs
    // Close.
    if (*n) (*n)->Close();
  }
}

void Engine::Soon() {
  Tunnels->Soon();
  Devices->Soon();
  Hosts->Soon();
}

void Engine::EngineChanged(engine::Change what) {
  switch (what) {
    case engine::Change::Clients: Devices->Soon(); break;
    case engine::Change::Tasks: Tunnels->Soon(); break;
    case engine::Change::Hosts: Hosts->Soon(); break;
  }
}

asio::awaitable<void> Engine::SyncAndWait() {
  co_await Tunnels->SyncAndWait();
  co_await Devices->SyncAndWait();
  co_await Hosts->SyncAndWait();
}

asio::awaitable<void> synchronize(Engine& e) { co_await e.SyncAndWait(); }

void Engine::SyncDevices() {
  pass(*db_, store::DeviceStore(*db_), [&](auto& rows, auto& st, WriteBatch& batch) {
    mirror(rows, source_.clients(), st, batch, [](const auto& row, const auto& c) { return row.Merge(c); });
  });
}

void Engine::SyncTasks() {
  pass(*db_, store::TunnelStore(*db_), [&](auto& rows, auto& st, WriteBatch& batch) {
    // every mode: a tunnel the console cannot list, it cannot change or remove either
    mirror(rows, source_.tunnels(), st, batch, [](const auto& row, const auto& t) { return row.Merge(t); });
  });
}

void Engine::SyncHosts() {
  pass(*db_, store::HostStore(*db_), [&](auto& rows, auto& st, WriteBatch& batch) {
    mirror(
        rows, source_.hosts(), st, batch,
        [&](const auto& row, const auto& h) { return row.Merge(h, device_host_suffix_); },
        [&](const model::Host& h, const store::EngineHost& copy) {
          model::ClientPtr client;
          {
            std::shared_lock lock(h.mu);
            client = h.Client;
          }
          SetDeviceRemark(client, copy.Remark);
        });
  });
}

void Engine::SetDeviceRemark(const model::ClientPtr& client, std::string_view host_remark) {
  if (!client) return;
  auto facts = store::DeviceRemark::Parse(host_remark);
  if (!facts) return;
  {
    std::unique_lock lock(client->mu);
    auto doc = store::DeviceRemark::Parse(client->Remark);
    if (!doc) return;
    doc->system = facts->system;
    doc->version = facts->version;
    doc->eip = facts->eip;
    doc->iip = facts->iip;
    doc->login_time = facts->login_time;
    doc->arch = facts->arch;
    doc->vidmora_api = facts->vidmora_api;
    if (doc->remark.empty()) doc->remark = facts->remark;
    std::string text = doc->String();
    if (text == client->Remark) return;  // nothing new: nothing to store
    client->Remark = std::move(text);
  }
  if (Devices) Devices->Soon();  // the device's row shows the facts
  // A failed write is logged by the writer; the record keeps the new remark either way.
  (void)source_.store_clients();
}

}  // namespace tuv::manage
