#include "store/repo.hpp"

namespace tuv::store {

QueryOption Order(std::string order) {
  return [order = std::move(order)](Query& q) { q.order.push_back(order); };
}

namespace detail {

Query Build(const std::vector<QueryOption>& opts) {
  Query q;
  for (const auto& o : opts) o(q);
  return q;
}

// The parentheses keep an OR inside its own condition: "a=? OR b=?" and "c=?" give " WHERE (a=? OR
// b=?) AND (c=?)".
std::string WhereClause(const Query& q) {
  std::string s;
  for (const auto& w : q.where) {
    s += s.empty() ? " WHERE (" : " AND (";
    s += w + ")";
  }
  return s;
}

std::string OrderClause(const Query& q) {
  std::string s;
  for (const auto& o : q.order) {
    s += s.empty() ? " ORDER BY " : ", ";
    s += o;
  }
  return s;
}

}  // namespace detail

Result<Storer> Storer::New(DB db, Migrate migrate) {
  if (migrate == Migrate::Yes) {
    static const TableDef* const kTables[] = {&DevicesTable(), &DeviceLogsTable(), &HostsTable(),
                                              &TunnelsTable(), &GroupsTable(),     &P2PsTable()};
    if (auto s = store::Migrate(*db, kTables); !s) return fail(s.error());
  }
  return Storer(std::move(db));
}

Result<void> Storer::Session(const std::vector<std::function<Result<void>(Tx&)>>& steps) {
  auto tx = Tx::Begin(*db_);
  if (!tx) return fail(tx.error());
  for (const auto& step : steps) {
    if (auto s = step(**tx); !s) return s;  // the guard rolls back
  }
  return (*tx)->Commit();
}

std::expected<store::Device, Fault> GetDevice(Storer& s, int64_t id) {
  store::Device d;
  auto r = s.Device().Get(d, {Where("id=?", id)});
  if (!r) {
    const Error& e = r.error();
    return std::unexpected(Fault{std::string(IsNotFound(e) ? kReasonNotFound : kReasonStore),
                                 "Get err[" + e.message() + "]"});
  }
  return d;
}

}  // namespace tuv::store
