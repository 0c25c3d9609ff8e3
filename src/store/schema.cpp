#include "store/schema.hpp"

#include <mutex>
#include <set>

namespace tuv::store {

// Doubles an embedded quote, so a"b becomes "a""b". Identifiers cannot be bound as parameters,
// which is why names pass through here before joining a statement.
std::string Quote(std::string_view ident) {
  std::string out = "\"";
  for (char c : ident) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// default_sql is pasted in as SQL, so a text default brings its own quotes. IntColumn("port")
// yields "port" integer NOT NULL DEFAULT 0.
std::string Column::Declaration() const {
  std::string s = Quote(name) + " " + type;
  if (primary_key) {
    s += " PRIMARY KEY";
    if (autoincrement) s += " AUTOINCREMENT";
  }
  if (unique) s += " UNIQUE";
  if (not_null && !primary_key) s += " NOT NULL";
  if (!default_sql.empty()) s += " DEFAULT " + default_sql;
  return s;
}

// The type has to stay "integer": SQLite accepts AUTOINCREMENT only on an INTEGER PRIMARY KEY.
Column IdColumn() { return Column{"id", "integer", false, "", "", true, true, false}; }
Column TextKeyColumn(std::string name, std::string comment) {
  return Column{std::move(name), "text", false, "", std::move(comment), true, false, false};
}
Column IntColumn(std::string name, std::string comment) {
  return Column{std::move(name), "integer", true, "0", std::move(comment)};
}
Column TextColumn(std::string name, std::string comment) {
  return Column{std::move(name), "text", true, "''", std::move(comment)};
}
Column BoolColumn(std::string name, std::string comment) {
  return Column{std::move(name), "numeric", true, "FALSE", std::move(comment)};
}
// The default fills in when a row is inserted without this column, as rows::Values arranges for a
// zero Time that is not a Stamp. Rows carried through a rebuild that adds such a column get the
// time of the migration.
Column TimeColumn(std::string name, std::string comment) {
  return Column{std::move(name), "datetime", true, "CURRENT_TIMESTAMP", std::move(comment)};
}

std::string TableDef::CreateSql(const std::string& as_name) const {
  std::string s = "CREATE TABLE " + Quote(as_name) + " (\n";
  for (size_t i = 0; i < columns.size(); i++) {
    const Column& c = columns[i];
    // The comma goes before the comment because "--" swallows the rest of the line. For the same
    // reason the line break must follow, and a column comment must not contain one.
    s += "  " + c.Declaration();
    if (i + 1 < columns.size()) s += ",";
    if (!c.comment.empty()) s += " -- " + c.comment;
    s += "\n";
  }
  return s + ")";
}

// Matches the exact spelling, case included. The pointer leads into columns and is invalidated
// when that vector grows.
const Column* TableDef::Find(const std::string& column) const {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

namespace {

Column plain(std::string name, std::string type, std::string default_sql = {}) {
  Column c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.default_sql = std::move(default_sql);
  return c;
}

struct ExistingColumn {
  std::string name, type, dflt;
  bool not_null = false;
  bool has_default = false;
};

Result<std::vector<ExistingColumn>> table_info(Database& db, const std::string& table) {
  std::vector<ExistingColumn> cols;
  auto s = db.Query("PRAGMA table_info(" + Quote(table) + ")", {}, [&](Stmt& st) -> Result<void> {
    ExistingColumn c;
    c.name = st.Text(1);
    c.type = st.Text(2);
    c.not_null = st.Int(3) != 0;
    c.has_default = !st.IsNull(4);
    c.dflt = st.Text(4);
    cols.push_back(std::move(c));
    return ok();
  });
  if (!s) return fail(s.error());
  return cols;
}

// Rebuilds the table under the full declaration, carrying the rows over. Columns the
// declaration does not know are kept with their old declaration.
Result<void> rebuild(Database& db, const TableDef& table, const std::vector<ExistingColumn>& existing) {
  TableDef target = table;
  std::string common;
  for (const auto& e : existing) {
    if (!table.Find(e.name)) {
      Column extra = plain(e.name, e.type, e.has_default ? e.dflt : "");
      extra.not_null = e.not_null;
      target.columns.push_back(std::move(extra));
    }
    if (!common.empty()) common += ", ";
    common += Quote(e.name);
  }
  const std::string tmp = table.name + "__migrate";
  // Dropping the old table must not cascade into or trip over tables that refer to it;
  // the switch only takes effect outside a transaction.
  if (auto s = db.ExecScript("PRAGMA foreign_keys=OFF;"); !s) return s;
  struct RestoreForeignKeys {
    Database& db;
    ~RestoreForeignKeys() { (void)db.ExecScript("PRAGMA foreign_keys=ON;"); }
  } restore{db};
  auto tx = Tx::Begin(db);
  if (!tx) return fail(tx.error());
  if (auto r = db.Exec("DROP TABLE IF EXISTS " + Quote(tmp)); !r) return fail(r.error());
  if (auto r = db.Exec(target.CreateSql(tmp)); !r) return fail(r.error());
  if (auto r = db.Exec("INSERT INTO " + Quote(tmp) + " (" + common + ") SELECT " + common + " FROM " +
                       Quote(table.name));
      !r) {
    return fail(r.error());
  }
  // the key counter of an auto-increment table survives the rebuild, so ids of deleted
  // rows are not handed out again
  Args name{table.name};
  Result<int64_t> seq = fail(std::string(kErrRecordNotFound));
  if (db.QueryInt("SELECT count(*) FROM sqlite_master WHERE name='sqlite_sequence'").value_or(0) > 0) {
    seq = db.QueryInt("SELECT seq FROM sqlite_sequence WHERE name=?", name);
  }
  if (auto r = db.Exec("DROP TABLE " + Quote(table.name)); !r) return fail(r.error());
  if (auto r = db.Exec("ALTER TABLE " + Quote(tmp) + " RENAME TO " + Quote(table.name)); !r) return fail(r.error());
  if (seq) {
    Args args{*seq, table.name, *seq};
    if (auto r = db.Exec("UPDATE sqlite_sequence SET seq=? WHERE name=? AND seq<?", args); !r) return fail(r.error());
    auto now = db.QueryInt("SELECT count(*) FROM sqlite_sequence WHERE name=?", name);
    if (now && *now == 0) {
      Args ins{table.name, *seq};
      if (auto r = db.Exec("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", ins); !r) return fail(r.error());
    }
  }
  return (*tx)->Commit();
}

}  // namespace

Result<void> Migrate(Database& db, const TableDef& table) {
  auto lock = db.lock();
  auto existing = table_info(db, table.name);
  if (!existing) return fail(existing.error());
  if (existing->empty()) {
    if (auto r = db.Exec(table.CreateSql()); !r) return fail(r.error());
    return ok();
  }
  std::set<std::string> have;
  for (const auto& e : *existing) have.insert(e.name);
  for (const auto& c : table.columns) {
    if (!have.contains(c.name)) return rebuild(db, table, *existing);
  }
  return ok();
}

namespace {
std::mutex registry_mu;
// Built on first call, so a registration made during static initialization of another source file
// still finds a constructed vector.
std::vector<const TableDef*>& registry() {
  static std::vector<const TableDef*> tables;
  return tables;
}
}  // namespace

// Stores the address, so the definition must outlive the registry. For a repeated name the first
// registration wins.
void RegisterTable(const TableDef& table) {
  std::lock_guard l(registry_mu);
  for (const TableDef* t : registry())
    if (t->name == table.name) return;
  registry().push_back(&table);
}

// Returns a copy, which the caller can walk without holding the mutex.
std::vector<const TableDef*> RegisteredTables() {
  std::lock_guard l(registry_mu);
  return registry();
}

Result<void> Migrate(Database& db, std::span<const TableDef* const> tables) {
  for (const TableDef* t : tables) {
    if (auto s = Migrate(db, *t); !s) return s;
  }
  return ok();
}

const TableDef& OrganizesTable() {
  static const TableDef t{"organizes",
                          {IdColumn(), plain("created_at", "datetime"), plain("updated_at", "datetime"),
                           [] {
                             Column c = plain("name", "text");
                             c.unique = true;
                             return c;
                           }()}};
  return t;
}

// login_time and offline_time are Stamp columns in the record, so an insert writes even their zero
// time and bypasses the default declared here.
const TableDef& DevicesTable() {
  static const TableDef t{"devices",
                          {IdColumn(),
                           TimeColumn("created_at"),
                           TimeColumn("updated_at"),
                           TextColumn("remark", "备注"),
                           TextColumn("eip", "公网 ip 地址"),
                           TextColumn("iip", "内网 IP 地址"),
                           TextColumn("verify_key", "唯一秘钥 (公钥可以为空)，此处不加 unique，唯一性由逻辑处理"),
                           TextColumn("version", "设备版本号"),
                           TextColumn("system", "windows/linux"),
                           IntColumn("inlet_flow", "入口流量"),
                           IntColumn("export_flow", "出口流量"),
                           BoolColumn("is_connect", "是否连接"),
                           BoolColumn("status", "true:开启;false:关闭"),
                           IntColumn("org_id", "属于哪个组织"),
                           IntColumn("user_id", "属于哪个用户"),
                           TimeColumn("login_time", "登录时间"),
                           TextColumn("sshuser", "ssh 用户名"),
                           TextColumn("sshpasswd", "ssh 密码"),
                           TextColumn("sshport", "ssh 端口"),
                           TextColumn("arch", "架构"),
                           TimeColumn("offline_time", "离线时间"),
                           TextColumn("vidmora_api")}};
  return t;
}

const TableDef& TunnelsTable() {
  static const TableDef t{"tunnels",
                          {IdColumn(), TimeColumn("created_at"), TimeColumn("updated_at"),
                           IntColumn("port", "服务端端口"), TextColumn("mode", "tcp/udp"), TextColumn("remark"),
                           TextColumn("target_addr"), IntColumn("device_id"), IntColumn("inlet_flow", "流入流量"),
                           IntColumn("export_flow", "流出流量"), BoolColumn("status", "true:开启;false:关闭"),
                           TextColumn("password", "secret/p2p 模式的密码"),
                           TextColumn("accounts", "代理模式的账号")}};
  return t;
}

const TableDef& HostsTable() {
  static const TableDef t{"hosts",
                          {IdColumn(), TimeColumn("created_at"), TimeColumn("updated_at"),
                           IntColumn("device_id", "设备 ID"), TextColumn("remark", "备注"), TextColumn("host", "域名"),
                           TextColumn("target", "内网目标地址"), TextColumn("location", "请求路径"),
                           BoolColumn("visit", "是否展示给后台")}};
  return t;
}

const TableDef& DeviceLogsTable() {
  static const TableDef t{"device_logs",
                          {IdColumn(), TimeColumn("created_at"), TimeColumn("updated_at"),
                           IntColumn("device_id", "设备 ID"), BoolColumn("is_connect", "true:上线; false:离线"),
                           TextColumn("system", "操作系统"), TextColumn("version", "版本号"),
                           TimeColumn("date", "日期"), TextColumn("event", "online/offline/enabled/disabled/deleted"),
                           TextColumn("remark", "设备名称"), IntColumn("user_id", "所属用户")}};
  return t;
}

// SQLite gives the declared type "jsonb" numeric affinity: JSON objects stay text, while a bare
// number such as 12 is stored as an integer.
const TableDef& SysLogsTable() {
  static const TableDef t{"sys_logs",
                          {IdColumn(), plain("created_at", "datetime"), plain("updated_at", "datetime"),
                           IntColumn("uid"), TextColumn("method"), TextColumn("ip"), IntColumn("duration"),
                           TextColumn("url"), IntColumn("status_code"), plain("data", "jsonb", "''"),
                           TextColumn("trace_id"), TextColumn("remark"), plain("header", "jsonb", "''"),
                           TextColumn("error_msg")}};
  return t;
}

// The key is text, so Insert writes the record's id as given; only integer keys of 0 are left to
// the table.
const TableDef& GroupsTable() {
  static const TableDef t{"groups",
                          {TextKeyColumn("id"), TimeColumn("created_at"), TimeColumn("updated_at"),
                           TextColumn("gateway", "ip网关，采用内网地址"), TextColumn("name", "别称"),
                           TextColumn("username", "所属用户")}};
  return t;
}

// group_id and device_id are ordinary columns without a foreign key, so deleting a group or device
// leaves its rows here.
const TableDef& P2PsTable() {
  static const TableDef t{"p2ps",
                          {IdColumn(), TextColumn("group_id", "所属组"), TimeColumn("created_at"),
                           TimeColumn("updated_at"), IntColumn("device_id"), TextColumn("vip"),
                           TextColumn("networks"), TextColumn("username", "所属用户")}};
  return t;
}

// The primary key makes a second insert of the same id fail.
const TableDef& UniqueIDsTable() {
  static const TableDef t{"unique_ids", {TextKeyColumn("id"), TimeColumn("created_at")}};
  return t;
}

}  // namespace tuv::store
