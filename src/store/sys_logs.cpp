#include "store/sys_logs.hpp"

#include "store/rowmap.hpp"

namespace tuv::store {

namespace {

// The stored times carry their zone offset; julianday() compares them as instants.
struct Condition {
  std::string sql;
  Args args;
};

Condition where_of(const SysLogFilter& f) {
  Condition w;
  auto add = [&w](std::string cond) { w.sql += (w.sql.empty() ? " WHERE " : " AND ") + std::move(cond); };
  if (f.uid) {
    add("uid=?");
    w.args.emplace_back(*f.uid);
  }
  if (!f.url_prefix.empty()) {
    // a prefix match without LIKE's wildcards
    add("substr(url,1,?)=?");
    w.args.emplace_back(static_cast<int64_t>(f.url_prefix.size()));
    w.args.emplace_back(f.url_prefix);
  }
  if (!f.from.IsZero()) {
    add("julianday(created_at)>=julianday(?)");
    w.args.emplace_back(f.from.DbText());
  }
  if (!f.to.IsZero()) {
    add("julianday(created_at)<julianday(?)");
    w.args.emplace_back(f.to.DbText());
  }
  return w;
}

}  // namespace

Result<void> InsertSysLogs(Database& db, std::vector<SysLog>& rows) {
  if (rows.empty()) return ok();
  auto tx = Tx::Begin(db);
  if (!tx) return fail(tx.error());
  for (auto& row : rows) {
    if (auto s = rows::Insert(db, row); !s) return s;
  }
  return (*tx)->Commit();
}

Result<std::pair<std::vector<SysLog>, int64_t>> ListSysLogs(Database& db, const SysLogFilter& f) {
  const Condition w = where_of(f);
  auto lock = db.lock();  // the count and the page see the same rows
  auto total = db.QueryInt("SELECT count(*) FROM \"sys_logs\"" + w.sql, w.args);
  if (!total) return fail(total.error());
  std::vector<SysLog> page;
  if (*total > 0) {
    Args args = w.args;
    args.emplace_back(f.limit);
    args.emplace_back(f.offset);
    auto rows = rows::Select<SysLog>(
        db, "SELECT " + rows::SelectColumns<SysLog>() + " FROM \"sys_logs\"" + w.sql + " ORDER BY id DESC LIMIT ? OFFSET ?",
        args);
    if (!rows) return fail(rows.error());
    page = std::move(*rows);
  }
  return std::pair{std::move(page), *total};
}

Result<int64_t> PruneSysLogs(Database& db, const Time& before) {
  Args args{before.DbText()};
  return db.Exec("DELETE FROM \"sys_logs\" WHERE julianday(created_at)<julianday(?)", args);
}

}  // namespace tuv::store
