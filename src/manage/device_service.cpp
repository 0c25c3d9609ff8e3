#include "manage/device_service.hpp"

#include <mutex>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "engine/registry.hpp"
#include "engine/tasks.hpp"
#include "manage/sysinfo.hpp"

namespace tuv::manage {

namespace {

using ojson = nlohmann::ordered_json;

// Closes the device's session when the engine has a bridge.
asio::awaitable<void> close_session(engine::TaskManager& tasks, int64_t id) {
  auto bridge = tasks.bridge();
  if (bridge) co_await bridge->DelClient(id);
}

// Writes a device event that is not a connection change; a failure is logged.
void record_event(store::Database& db, int64_t id, const std::string& remark_text, std::string_view kind) {
  store::DeviceStore st(db);
  store::DeviceLog e;
  e.device_id = id;
  e.event = kind;
  e.date = Time::Now();
  if (auto doc = store::DeviceRemark::Parse(remark_text)) {
    e.remark = doc->remark;
    e.system = doc->system;
    e.version = doc->version;
  }
  if (auto row = st.QueryByID(id)) {
    e.user_id = row->user_id;
    e.is_connect = row->is_connect;
  }
  if (auto s = st.InsertLog(e); !s) log::error("InsertLog", {{"err", s.error().message()}, {"event", std::string(kind)}});
}

}  // namespace

// The JSON library finds this overload by argument type. An ordered_json keeps insertion order, so
// the order of the assignments is the order of the keys in the output, and an empty page gives an
// empty array.
void to_json(ojson& j, const ListResp& r) {
  j = ojson::object();
  j["items"] = r.Items;
  j["total"] = r.Total;
}

void to_json(ojson& j, const HomeResp& r) {
  j = ojson::object();
  j["version"] = r.Version;
  j["device_count"] = r.DeviceCount;
  j["online_device_count"] = r.OnlineDeviceCount;
  j["inlet_flow"] = r.InletFlow;
  j["export_flow"] = r.ExportFlow;
  j["port"] = r.Port;
  j["cpu"] = r.Cpu;
  j["memory"] = r.Memory;
  j["tcp_connect"] = r.TcpConnect;
  j["tcp_tunnel_count"] = r.TcpTunnelCount;
  j["tunnel_count"] = r.TunnelCount;
  j["io_sent"] = r.IoSent;
  j["io_recv"] = r.IoRecv;
  j["device_logs"] = r.DeviceLogs;
  ojson net = ojson::array();
  for (const auto& p : r.NetRates) net.push_back({{"at", p.at}, {"sent", p.sent}, {"recv", p.recv}});
  j["net_history"] = std::move(net);
}

namespace {
// Everything but levels 1 and 2 sees only what it created.
std::optional<int64_t> scope_of(const domain::Caller& caller) {
  if (caller.ManagesAll()) return std::nullopt;
  return caller.uid;
}
}  // namespace

DeviceService::DeviceService(store::DB db, std::shared_ptr<Engine> sync, engine::DbUtils& registry,
                             engine::TaskManager& tasks, std::shared_ptr<const NetHistory> net)
    : db_(std::move(db)), sync_(std::move(sync)), registry_(registry), tasks_(tasks), net_(std::move(net)) {}

Error DeviceService::NoSuchDevice() {
  return domain::ErrBadRequest.With(std::string(engine::kErrClientNotFound));
}

namespace {
// Records the creator on the device's row, inserting the row when no sync pass has yet.
Result<void> record_owner(store::Database& db, const model::Client& c, int64_t owner) {
  store::DeviceStore st(db);
  auto changed = st.SetOwner(c.Id, owner);
  if (!changed) return fail(changed.error());
  if (*changed > 0) return ok();
  store::Device row = store::Device{}.Merge(Snapshot(c));
  row.user_id = owner;
  if (st.Insert(row)) return ok();
  // a pass inserted the row between the two steps
  changed = st.SetOwner(c.Id, owner);
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail("the device row could not be written");
  return ok();
}
}  // namespace

asio::awaitable<Result<void>> DeviceService::New(domain::Caller caller, std::string remark, std::string vkey, bool compress,
                                                 bool crypt) {
  store::DeviceRemark doc;
  doc.remark = std::move(remark);

  auto c = std::make_shared<model::Client>();
  c->Id = registry_.GetClientId();
  c->VerifyKey = std::move(vkey);
  c->Remark = doc.String();
  c->Cnf.Compress = compress;
  c->Cnf.Crypt = crypt;
  c->Status = true;
  c->ConfigConnAllow = true;

  auto add = [c, &reg = registry_, db = db_, owner = caller.uid]() -> Result<void> {
    if (auto s = reg.NewClient(c); !s) return s;
    if (auto s = record_owner(*db, *c, owner); !s) {
      // nobody could reach a device without its creator: it is not kept
      reg.DelClient(c->Id);
      return s;
    }
    // a device the answer acknowledges is in the clients file (the engine otherwise
    // writes it within a second)
    if (auto s = reg.FlushClients(); !s) log::error("FlushClients", {{"err", s.error().message()}});
    return ok();
  };
  Result<void> added = co_await run_blocking(add);
  if (!added) co_return std::unexpected(domain::StoreError(added.error()));
  co_await synchronize(*sync_);
  co_return Result<void>{};
}

asio::awaitable<Result<ListResp>> DeviceService::List(domain::Caller caller, store::PagerFilter pager,
                                                      std::string key) {
  // The list asks for passes, coalesced: a list per request in a busy console would
  // otherwise queue three passes each and answer behind them (55 ms at 5,000 devices).
  sync_->Soon();
  auto read = [db = db_, limit = pager.Limit(), offset = pager.Offset(), key = std::move(key),
               owner = scope_of(caller)]() -> Result<ListResp> {
    store::DeviceStore st(*db);
    auto rows = st.List(limit, offset, key, owner);
    if (!rows) return std::unexpected(domain::StoreError(rows.error()));
    auto total = st.Count(key, owner);
    if (!total) return std::unexpected(domain::StoreError(total.error()));
    ListResp out;
    out.Total = *total;
    const auto now = Time::Now();
    out.Items.reserve(rows->size());
    for (const auto& d : *rows) out.Items.push_back(d.Map(now));
    return out;
  };
  auto answer = co_await run_blocking(read);
  co_return answer;
}

asio::awaitable<Result<store::Device>> DeviceService::Get(int64_t id) {
  auto read = [db = db_, id]() -> Result<store::Device> {
    auto row = store::DeviceStore(*db).QueryByID(id);
    if (!row) return std::unexpected(domain::StoreError(row.error()));
    return std::move(*row);
  };
  auto answer = co_await run_blocking(read);
  co_return answer;
}

asio::awaitable<Result<store::Device>> DeviceService::Owned(domain::Caller caller, int64_t id) {
  auto row = co_await Get(id);
  if (row) {
    if (caller.Manages(row->user_id)) co_return row;
    co_return std::unexpected(NoSuchDevice());
  }
  if (caller.ManagesAll()) {
    if (auto c = registry_.GetClient(id)) co_return store::Device{}.Merge(Snapshot(**c));
  }
  co_return std::unexpected(NoSuchDevice());
}

asio::awaitable<void> DeviceService::ChangeStatus(int64_t id, bool enabled) {
  if (auto c = registry_.GetClient(id)) {
    bool changed = false;
    std::string remark;
    {
      std::unique_lock lock((*c)->mu);
      changed = (*c)->Status != enabled;
      (*c)->Status = enabled;
      remark = (*c)->Remark;
    }
    if (!enabled) co_await close_session(tasks_, id);
    if (changed) {
      // the answer acknowledges the new state: it is in the clients file first, or a
      // restart would bring the old one back (and the next pass would copy it to the row)
      auto record = [db = db_, &reg = registry_, id, remark = std::move(remark), enabled] {
        reg.StoreClientsSoon();
        if (auto s = reg.FlushClients(); !s) log::error("FlushClients", {{"err", s.error().message()}});
        record_event(*db, id, remark, enabled ? store::DeviceLog::kEventEnabled : store::DeviceLog::kEventDisabled);
      };
      co_await run_blocking(std::move(record));
    }
  }
  co_await synchronize(*sync_);
}

void DeviceService::LogUnknown(const std::vector<int64_t>& ids) const {
  for (int64_t id : ids) {
    if (auto c = registry_.GetClient(id); !c) log::error("GetClient", {{"err", c.error().message()}});
  }
}

asio::awaitable<Result<void>> DeviceService::Delete(int64_t id) {
  auto remove = [id, db = db_, &reg = registry_, &tasks = tasks_]() -> Result<void> {
    // an id that names no device is refused, not answered as deleted
    auto c = reg.GetClient(id);
    if (!c) return std::unexpected(domain::ErrBadRequest.With(c.error().message()));
    std::string remark;
    {
      std::shared_lock lock((*c)->mu);
      remark = (*c)->Remark;
    }
    record_event(*db, id, remark, store::DeviceLog::kEventDeleted);  // while the row still names its owner
    reg.DelClient(id);
    if (auto s = reg.FlushClients(); !s) log::error("FlushClients", {{"err", s.error().message()}});
    tasks.DelTunnelAndHostByClientId(id, false);
    if (auto s = store::DeviceStore(*db).DeleteMemberships(id); !s)
      log::error("DeleteMemberships", {{"err", s.error().message()}, {"device_id", id}});
    return {};
  };
  if (auto removed = co_await run_blocking(remove); !removed) co_return removed;
  co_await close_session(tasks_, id);
  co_await synchronize(*sync_);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> DeviceService::UpdateRemark(int64_t id, RemarkChange change) {
  auto c = registry_.GetClient(id);
  if (!c) co_return fail(c.error());
  {
    // one step, so a remark written by a sync pass meanwhile is not lost
    std::unique_lock lock((*c)->mu);
    auto doc = store::DeviceRemark::Parse((*c)->Remark);
    if (!doc) co_return fail(doc.error());
    if (change) change(*doc);
    (*c)->Remark = doc->String();
  }
  auto store_clients = [&reg = registry_] { return reg.StoreClientsToJsonFile(); };
  Result<void> stored = co_await run_blocking(store_clients);
  if (!stored) co_return stored;
  co_await synchronize(*sync_);
  co_return ok();
}

Result<store::DeviceRemark> DeviceService::DeviceRemark(int64_t id) const {
  auto c = registry_.GetClient(id);
  if (!c) return fail(c.error());
  std::string text;
  {
    std::shared_lock lock((*c)->mu);
    text = (*c)->Remark;
  }
  return store::DeviceRemark::Parse(text);
}

asio::awaitable<Result<HomeResp>> DeviceService::Home(domain::Caller caller) {
  const std::optional<int64_t> owner = scope_of(caller);
  // Counts, shares, connections and the first network sample; each failure ends it.
  auto first = [db = db_, &reg = registry_, owner]() -> Result<std::pair<HomeResp, sysinfo::NetCounters>> {
    store::DeviceStore st(*db);
    HomeResp r;
    auto devices = st.Count("", owner);
    if (!devices) return std::unexpected(domain::StoreError(devices.error()));
    r.DeviceCount = *devices;
    auto online = st.Online(owner);
    if (!online) return std::unexpected(domain::StoreError(online.error()));
    r.OnlineDeviceCount = *online;
    auto out = st.TotalExportFlow(owner);
    if (!out) return std::unexpected(domain::StoreError(out.error()));
    r.ExportFlow = *out;
    auto in = st.TotalInletflow(owner);
    if (!in) return std::unexpected(domain::StoreError(in.error()));
    r.InletFlow = *in;
    r.Cpu = sysinfo::CpuPercent();
    r.Memory = sysinfo::MemoryPercent();
    if (!owner) {
      for (const auto& c : reg.db().Clients.Values()) r.TcpConnect += c->NowConn.load();
    } else {
      auto mine = st.List(*devices, 0, "", owner);
      if (!mine) return std::unexpected(domain::StoreError(mine.error()));
      for (const auto& d : *mine) {
        if (auto c = reg.GetClient(d.id)) r.TcpConnect += (*c)->NowConn.load();
      }
    }
    auto tcp = st.ModeCount("tcp", owner);
    if (!tcp) return std::unexpected(domain::StoreError(tcp.error()));
    r.TcpTunnelCount = *tcp;
    auto all = st.TunnelCount(owner);
    if (!all) return std::unexpected(domain::StoreError(all.error()));
    r.TunnelCount = *all;
    return std::pair{std::move(r), sysinfo::ReadNetCounters()};
  };
  auto head = co_await run_blocking(first);
  if (!head) co_return std::unexpected(head.error());
  HomeResp r = std::move(head->first);
  const sysinfo::NetCounters before = head->second;

  // The sampler's last window when it has one; else a window of our own.
  const auto sampled = net_ ? net_->LastWindow() : std::nullopt;
  if (!sampled) {
    asio::steady_timer window(co_await asio::this_coro::executor, kNetWindow);
    co_await window.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto second = [db = db_, owner, own = !sampled]() -> Result<std::pair<sysinfo::NetCounters, std::vector<store::DeviceLog>>> {
    sysinfo::NetCounters net;
    if (own) net = sysinfo::ReadNetCounters();
    auto logs = store::DeviceStore(*db).LogsList(0, kHomeLogs, owner);
    if (!logs) return fail(logs.error());
    return std::pair{net, std::move(*logs)};
  };
  auto tail = co_await run_blocking(second);
  if (!tail) co_return std::unexpected(domain::StoreError(tail.error()));
  if (sampled) {
    r.IoSent = sampled->sent;
    r.IoRecv = sampled->recv;
  } else {
    const auto& after = tail->first;
    r.IoSent = after.sent >= before.sent ? after.sent - before.sent : 0;
    r.IoRecv = after.recv >= before.recv ? after.recv - before.recv : 0;
  }
  const auto now = Time::Now();
  for (const auto& l : tail->second) r.DeviceLogs.push_back(l.Map(now));
  if (net_) r.NetRates = net_->Points();
  co_return r;
}


std::string VersionToStr(std::string_view version) {
  std::string out;
  for (;;) {
    const size_t dot = version.find('.');
    std::string_view piece = version.substr(0, dot);
    piece = piece.substr(0, piece.find('-'));
    if (piece.size() < 3) out.append(3 - piece.size(), '0');
    out.append(piece);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return out;
}

bool CompareVersionFunc(std::string_view left, std::string_view right, const VersionCompare& cmp) {
  const std::string l = VersionToStr(left);
  const std::string r = VersionToStr(right);
  if (l.size() != r.size()) return false;
  return cmp(l, r);
}

}  // namespace tuv::manage
