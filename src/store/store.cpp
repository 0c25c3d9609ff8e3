#include "store/store.hpp"

#include <charconv>
#include <filesystem>

#include "base/log.hpp"
#include "base/utils.hpp"
#include "store/rowmap.hpp"
#include "store/schema.hpp"

namespace tuv::store {

namespace {

// The key read as a decimal number; 0 when it is not one.
int64_t atoi_or_zero(const std::string& s) {
  std::string_view v = s;
  // from_chars rejects a leading plus, so one is dropped first.
  if (v.starts_with('+')) v.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be consumed: "+42" gives 42, while "42a", an empty key and a number too
  // big for int64_t give 0.
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return 0;
  return n;
}

template <class T>
std::string select_from() {
  return "SELECT " + rows::SelectColumns<T>() + " FROM " + Quote(T::Table().name);
}

Result<int64_t> count_where(Database& db, const std::string& table, const std::string& where, const Args& args) {
  std::string sql = "SELECT count(*) FROM " + Quote(table);
  // The condition goes in as written, so values from callers belong in args, in placeholder order.
  if (!where.empty()) sql += " WHERE" + where;
  return db.QueryInt(sql, args);
}

Result<void> delete_by_id(Database& db, const std::string& table, int64_t id) {
  Args args{id};
  auto r = db.Exec("DELETE FROM " + Quote(table) + " WHERE \"id\"=?", args);
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace

std::string DefaultKeyPath(const std::string& db_path) {
  namespace fs = std::filesystem;
  // "data/app.db" gives "data/.conf.d/db.key", and a bare "app.db" gives ".conf.d/db.key" under
  // the working directory.
  return (fs::path(db_path).parent_path() / ".conf.d" / "db.key").string();
}

Result<DB> OpenDB(const std::string& path, const std::string& key_path) {
  DbOptions opts;
  opts.key_path = key_path.empty() ? DefaultKeyPath(path) : key_path;
  auto db = Database::Open(path, opts);
  if (!db) return fail(db.error());
  // ping: the file answers within the busy time-out (3 s)
  if (auto r = (*db)->QueryInt("SELECT 1"); !r) return fail(r.error());
  static const TableDef* const kTables[] = {&OrganizesTable(), &DevicesTable(),  &TunnelsTable(),
                                            &HostsTable(),     &DeviceLogsTable(), &SysLogsTable(),
                                            &GroupsTable(),    &P2PsTable(),     &UniqueIDsTable()};
  if (auto s = Migrate(**db, kTables); !s) return fail(s.error());
  if (auto s = Migrate(**db, RegisteredTables()); !s) return fail(s.error());
  if (auto s = CreateIndexes(**db); !s) return fail(s.error());
  return *db;
}

Result<void> CreateIndexes(Database& db) {
  // After the migration, which rebuilds a table that lacked columns (and drops its
  // indexes with the old table).
  static constexpr const char* kIndexes[] = {
      // the lists and counts of one device's tunnels and hosts, the tunnel counts by mode
      "CREATE INDEX IF NOT EXISTS idx_tunnels_device_id ON tunnels (device_id, mode)",
      "CREATE INDEX IF NOT EXISTS idx_tunnels_mode ON tunnels (mode)",
      "CREATE INDEX IF NOT EXISTS idx_hosts_device_id ON hosts (device_id)",
      // the devices an account created
      "CREATE INDEX IF NOT EXISTS idx_devices_user_id ON devices (user_id)",
      // a device's newest event, counts and pruning; the newest events; an owner's events
      "CREATE INDEX IF NOT EXISTS idx_device_logs_device_id ON device_logs (device_id, date)",
      "CREATE INDEX IF NOT EXISTS idx_device_logs_created_at ON device_logs (created_at)",
      "CREATE INDEX IF NOT EXISTS idx_device_logs_user_id ON device_logs (user_id)",
      // group members, and a device's memberships
      "CREATE INDEX IF NOT EXISTS idx_p2ps_group_id ON p2ps (group_id)",
      "CREATE INDEX IF NOT EXISTS idx_p2ps_device_id ON p2ps (device_id)",
  };
  for (const char* sql : kIndexes) {
    if (auto r = db.Exec(sql); !r) return fail(r.error());
  }
  return ok();
}

Result<void> InitData(Database& db) { return DetectionPort(db); }

Result<void> DetectionPort(Database& db) {
  auto tunnels = TunnelStore(db).Find();
  if (!tunnels) return fail(tunnels.error());
  for (const auto& t : *tunnels) {
    if (PortUsed(t.mode, t.port)) log::error("mode(%s) port(%d) 已被占用", {{"mode", t.mode}, {"port", t.port}});
  }
  return ok();
}

// ---- devices ----

Result<void> DeviceStore::Insert(Device& row) { return rows::Insert(db_, row); }

Result<void> DeviceStore::Update(Device& row) { return rows::Update(db_, row, {"org_id", "user_id", "offline_time"}); }

Result<void> DeviceStore::UpdateOfflineTime(int64_t id, const Time& t) {
  Args args{t.DbText(), Time::Now().DbText(), id};
  auto r = db_.Exec("UPDATE \"devices\" SET \"offline_time\"=?,\"updated_at\"=? WHERE \"id\"=?", args);
  if (!r) return fail(r.error());
  return ok();
}

Result<void> DeviceStore::Delete(int64_t id) { return delete_by_id(db_, "devices", id); }

Result<std::vector<Device>> DeviceStore::Find() {
  return rows::Select<Device>(db_, select_from<Device>() + " ORDER BY id desc", {});
}

Result<Device> DeviceStore::QueryByID(int64_t id) {
  Args args{id};
  auto list = rows::Select<Device>(db_, select_from<Device>() + " WHERE id=? LIMIT 1", args);
  if (!list) return fail(list.error());
  // Turns an empty list into the shared error text, which IsNotFound recognises.
  if (list->empty()) return fail(std::string(kErrRecordNotFound));
  return std::move(list->front());
}

namespace {
// Appends " AND <cond>" (or the first condition) to where.
void and_condition(std::string& where, std::string_view cond) {
  if (!where.empty()) where += " AND";
  where += cond;
}

void device_key_condition(const std::string& key, std::optional<int64_t> owner, std::string& where, Args& args) {
  where.clear();
  args.clear();
  if (!key.empty()) {
    where = " ( (remark like ?) OR (id=?) OR (verify_key=?) ) ";
    args = {"%" + key + "%", atoi_or_zero(key), key};
  }
  if (owner) {
    and_condition(where, " ( user_id=? ) ");
    args.push_back(*owner);
  }
}
}  // namespace

Result<int64_t> DeviceStore::SetOwner(int64_t id, int64_t user_id) {
  Args args{user_id, id};
  return db_.Exec("UPDATE \"devices\" SET \"user_id\"=? WHERE \"id\"=?", args);
}

Result<std::vector<Device>> DeviceStore::List(int64_t limit, int64_t offset, const std::string& key,
                                              std::optional<int64_t> owner) {
  std::string where;
  Args args;
  device_key_condition(key, owner, where, args);
  std::string sql = select_from<Device>();
  if (!where.empty()) sql += " WHERE" + where;
  sql += " ORDER BY id desc LIMIT ? OFFSET ?";
  args.push_back(limit);
  args.push_back(offset);
  return rows::Select<Device>(db_, sql, args);
}

Result<int64_t> DeviceStore::Count(const std::string& key, std::optional<int64_t> owner) {
  std::string where;
  Args args;
  device_key_condition(key, owner, where, args);
  return count_where(db_, "devices", where, args);
}

Result<int64_t> DeviceStore::Online(std::optional<int64_t> owner) {
  if (!owner) return count_where(db_, "devices", " is_connect", {});
  return count_where(db_, "devices", " is_connect AND user_id=?", {*owner});
}

Result<int64_t> DeviceStore::TotalInletflow(std::optional<int64_t> owner) {
  if (!owner) return db_.QueryInt("SELECT ifnull(sum(inlet_flow),0) FROM devices");
  Args args{*owner};
  return db_.QueryInt("SELECT ifnull(sum(inlet_flow),0) FROM devices WHERE user_id=?", args);
}

Result<int64_t> DeviceStore::TotalExportFlow(std::optional<int64_t> owner) {
  if (!owner) return db_.QueryInt("SELECT ifnull(sum(export_flow),0) FROM devices");
  Args args{*owner};
  return db_.QueryInt("SELECT ifnull(sum(export_flow),0) FROM devices WHERE user_id=?", args);
}

Result<int64_t> DeviceStore::ModeCount(const std::string& mode, std::optional<int64_t> owner) {
  if (!owner) return count_where(db_, "tunnels", " mode=?", {mode});
  return count_where(db_, "tunnels", " mode=? AND device_id IN (SELECT id FROM devices WHERE user_id=?)",
                     {mode, *owner});
}

namespace {
// The connection events among a device's events (rows before kinds were kept have none).
constexpr const char* kConnectionEvents = "AND event IN ('', 'online', 'offline')";
}  // namespace

Result<DeviceLog> DeviceStore::FirstOrCreateLog(DeviceLog row, int64_t device_id, bool state) {
  auto lock = db_.lock();  // the look-up and the insert are one step
  Args args{device_id, state};
  auto list = rows::Select<DeviceLog>(
      db_, select_from<DeviceLog>() + " WHERE device_id = ? and is_connect = ? " + kConnectionEvents +
               " ORDER BY date desc LIMIT 1", args);
  if (!list) return fail(list.error());
  if (!list->empty()) return std::move(list->front());
  if (auto s = rows::Insert(db_, row); !s) return fail(s.error());
  return row;
}

Result<void> DeviceStore::InsertLog(DeviceLog& row) { return rows::Insert(db_, row); }

Result<int64_t> DeviceStore::CountLog(int64_t device_id) {
  return count_where(db_, "device_logs", " device_id=?", {device_id});
}

Result<void> DeviceStore::DeleteLog(int64_t device_id, const std::string& day) {
  Args args{device_id, day};
  auto r = db_.Exec("DELETE FROM \"device_logs\" WHERE device_id=? AND date(\"created_at\")<?", args);
  if (!r) return fail(r.error());
  return ok();
}

Result<int64_t> DeviceStore::DeleteAllLogs(const std::string& day) {
  Args args{day};
  // Same cut-off as DeleteLog but for all devices; answers how many rows went.
  return db_.Exec("DELETE FROM \"device_logs\" WHERE date(\"created_at\")<?", args);
}

Result<std::optional<DeviceLog>> DeviceStore::LastConnectionEvent(int64_t device_id) {
  Args args{device_id};
  auto list = rows::Select<DeviceLog>(
      db_, select_from<DeviceLog>() + " WHERE device_id = ? " + kConnectionEvents + " ORDER BY date desc LIMIT 1", args);
  if (!list) return fail(list.error());
  if (list->empty()) return std::optional<DeviceLog>{};
  return std::optional<DeviceLog>(std::move(list->front()));
}

Result<std::vector<DeviceLog>> DeviceStore::LogsList(int64_t page, int64_t size, std::optional<int64_t> owner) {
  if (!owner) {
    Args args{"2022-10-10", size, page * size};
    return rows::Select<DeviceLog>(
        db_, select_from<DeviceLog>() + " WHERE date(\"date\")>? ORDER BY created_at desc LIMIT ? OFFSET ?", args);
  }
  // the owner's events: those it owned when they happened (a deleted device's too), and
  // older rows without an owner of devices it owns now
  Args args{"2022-10-10", *owner, *owner, size, page * size};
  return rows::Select<DeviceLog>(db_,
                                 select_from<DeviceLog>() +
                                     " WHERE date(\"date\")>? AND (user_id=? OR (user_id=0 AND device_id IN"
                                     " (SELECT id FROM devices WHERE user_id=?)))"
                                     " ORDER BY created_at desc LIMIT ? OFFSET ?",
                                 args);
}

Result<int64_t> DeviceStore::DeleteMemberships(int64_t device_id) {
  Args args{device_id};
  return db_.Exec("DELETE FROM \"p2ps\" WHERE device_id=?", args);
}

Result<int64_t> DeviceStore::TunnelCount(std::optional<int64_t> owner) {
  if (!owner) return count_where(db_, "tunnels", " 1=1", {});
  return count_where(db_, "tunnels", " device_id IN (SELECT id FROM devices WHERE user_id=?)", {*owner});
}

// ---- hosts ----

Result<void> HostStore::Insert(Host& row) { return rows::Insert(db_, row); }
Result<void> HostStore::Update(Host& row) { return rows::Update(db_, row); }
Result<void> HostStore::Delete(int64_t id) { return delete_by_id(db_, "hosts", id); }

Result<std::vector<Host>> HostStore::Find() {
  return rows::Select<Host>(db_, select_from<Host>() + " ORDER BY id asc", {});
}

Result<int64_t> HostStore::Count(int64_t device_id) {
  // visit serves as a truth test, so hosts where it is 0 are left out.
  return count_where(db_, "hosts", " device_id=? AND visit ", {device_id});
}

// ---- tunnels ----

Result<void> TunnelStore::Insert(Tunnel& row) { return rows::Insert(db_, row); }
Result<void> TunnelStore::Update(Tunnel& row) { return rows::Update(db_, row); }
Result<void> TunnelStore::Delete(int64_t id) { return delete_by_id(db_, "tunnels", id); }

Result<std::vector<Tunnel>> TunnelStore::Find() {
  return rows::Select<Tunnel>(db_, select_from<Tunnel>() + " ORDER BY id asc", {});
}

namespace {
void tunnel_condition(int64_t device_id, const std::string& mode, std::string& where, Args& args) {
  where = " ( device_id=? )";
  // Unlike the device filter, this one is never empty, so List can append " WHERE" unchecked.
  args = {device_id};
  // An empty mode means all modes. Text and argument are added together to keep placeholders and
  // values in step: device 7 with mode "x" binds 7, then "x".
  if (!mode.empty()) {
    where += " AND ( mode=? )";
    args.push_back(mode);
  }
}
}  // namespace

Result<std::vector<Tunnel>> TunnelStore::List(int64_t limit, int64_t offset, int64_t device_id,
                                              const std::string& mode) {
  std::string where;
  Args args;
  tunnel_condition(device_id, mode, where, args);
  args.push_back(limit);
  args.push_back(offset);
  return rows::Select<Tunnel>(db_, select_from<Tunnel>() + " WHERE" + where + " ORDER BY id desc LIMIT ? OFFSET ?",
                              args);
}

Result<int64_t> TunnelStore::Count(int64_t device_id, const std::string& mode) {
  std::string where;
  Args args;
  tunnel_condition(device_id, mode, where, args);
  // Gives the total for List when called with the same device and mode, without its limit and
  // offset.
  return count_where(db_, "tunnels", where, args);
}

}  // namespace tuv::store
