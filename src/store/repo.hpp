#pragma once
// The generic store: Add, Get, Find, Edit, Del and Session over any record type, with
// query options that add conditions (texts written in code, values always bound) and
// orderings. A Storer bundles one store per table.

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/pager.hpp"
#include "store/records.hpp"
#include "store/rowmap.hpp"
#include "store/store.hpp"

namespace tuv::store {

inline constexpr std::string_view kErrWhereEmpty = "where is empty";

struct Query {
  std::vector<std::string> where;  // joined by AND
  Args args;
  std::vector<std::string> order;
};
using QueryOption = std::function<void(Query&)>;

// A condition text with ? for each value, e.g. Where("group_id=? AND device_id=?", gid, id).
template <class... A>
QueryOption Where(std::string cond, A&&... values) {
  Args args{Arg(std::forward<A>(values))...};
  return [cond = std::move(cond), args = std::move(args)](Query& q) {
    q.where.push_back(cond);
    q.args.insert(q.args.end(), args.begin(), args.end());
  };
}
// An ORDER BY term written in code, e.g. Order("created_at DESC").
QueryOption Order(std::string order);

template <class P>
concept Pager = requires(const P& p) {
  { p.Limit() } -> std::convertible_to<int64_t>;
  { p.Offset() } -> std::convertible_to<int64_t>;
};

namespace detail {
Query Build(const std::vector<QueryOption>& opts);
std::string WhereClause(const Query& q);  // " WHERE (a) AND (b)" or ""
std::string OrderClause(const Query& q);  // " ORDER BY x, y" or ""
}  // namespace detail

template <class T>
class Repo {
 public:
  explicit Repo(Database& db) : db_(&db) {}

  Result<void> Add(T& rec) { return rows::Insert(*db_, rec); }

  // The first matching row.
  Result<void> Get(T& rec, const std::vector<QueryOption>& opts) {
    if (opts.empty()) return fail(std::string(kErrWhereEmpty));
    return first(detail::Build(opts), rec, false);
  }

  // Counts the matching rows and reads one page of them; answers the count.
  template <Pager P>
  Result<int64_t> Find(std::vector<T>& out, const P& pager, const std::vector<QueryOption>& opts = {}) {
    Query q = detail::Build(opts);
    const std::string where = detail::WhereClause(q);
    auto total = db_->QueryInt("SELECT count(*) FROM " + Quote(T::Table().name) + where, q.args);
    if (!total || *total == 0) return total;
    Args args = q.args;
    args.push_back(static_cast<int64_t>(pager.Limit()));
    args.push_back(static_cast<int64_t>(pager.Offset()));
    auto rows = rows::Select<T>(*db_, select() + where + detail::OrderClause(q) + " LIMIT ? OFFSET ?", args);
    if (!rows) return fail(rows.error());
    out = std::move(*rows);
    return total;
  }

  // In one transaction: read the first matching row (locked), change it, save it whole.
  Result<void> Edit(T& rec, const std::function<void(T&)>& change, const std::vector<QueryOption>& opts) {
    if (opts.empty()) return fail(std::string(kErrWhereEmpty));
    auto tx = Tx::Begin(*db_);
    if (!tx) return fail(tx.error());
    auto s = EditWithSession(**tx, rec,
                             [&](T& r) -> Result<void> {
                               change(r);
                               return ok();
                             },
                             opts);
    if (!s) return s;
    return (*tx)->Commit();
  }

  // The same steps inside the caller's transaction; a failing change saves nothing.
  Result<void> EditWithSession(Tx& tx, T& rec, const std::function<Result<void>(T&)>& change,
                               const std::vector<QueryOption>& opts) {
    if (opts.empty()) return fail(std::string(kErrWhereEmpty));
    Database& db = tx.db();
    if (auto s = Repo<T>(db).first(detail::Build(opts), rec, true); !s) return s;
    if (auto s = change(rec); !s) return s;
    return rows::Update(db, rec);
  }

  // Deletes the matching rows; the deleted row is read back into rec.
  Result<void> Del(T& rec, const std::vector<QueryOption>& opts) {
    if (opts.empty()) return fail(std::string(kErrWhereEmpty));
    Query q = detail::Build(opts);
    Result<void> inner = ok();
    bool read = false;
    auto s = db_->Query("DELETE FROM " + Quote(T::Table().name) + detail::WhereClause(q) + " RETURNING " +
                            rows::SelectColumns<T>(),
                        q.args, [&](Stmt& st) -> Result<void> {
                          if (!read) inner = rows::Read(*db_, st, rec);
                          read = true;
                          return ok();
                        });
    if (!s) return s;
    return inner;
  }

 private:
  std::string select() const { return "SELECT " + rows::SelectColumns<T>() + " FROM " + Quote(T::Table().name); }

  Result<void> first(const Query& q, T& rec, bool /*locked: the caller's transaction holds the write lock*/) {
    auto rows = rows::Select<T>(*db_, select() + detail::WhereClause(q) + detail::OrderClause(q) + " LIMIT 1", q.args);
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail(std::string(kErrRecordNotFound));
    rec = std::move(rows->front());
    return ok();
  }

  Database* db_;
};

class Storer {
 public:
  enum class Migrate { No, Yes };
  // With Migrate::Yes, first migrates the tables of its stores. A failure there must
  // stop the process; the caller does so.
  static Result<Storer> New(DB db, Migrate migrate = Migrate::No);

  Repo<store::Device> Device() { return Repo<store::Device>(*db_); }
  Repo<store::DeviceLog> DeviceLog() { return Repo<store::DeviceLog>(*db_); }
  Repo<store::Host> Host() { return Repo<store::Host>(*db_); }
  Repo<store::Tunnel> Tunnel() { return Repo<store::Tunnel>(*db_); }
  Repo<store::Group> Group() { return Repo<store::Group>(*db_); }
  Repo<store::P2P> P2P() { return Repo<store::P2P>(*db_); }

  // One transaction running the steps in order; the first failure rolls it back and is
  // returned.
  Result<void> Session(const std::vector<std::function<Result<void>(Tx&)>>& steps);

  Database& db() { return *db_; }

 private:
  explicit Storer(DB db) : db_(std::move(db)) {}
  DB db_;
};

// A failure to be answered as the API's reason error of that code, with one detail.
struct Fault {
  std::string reason;  // "ErrNotFound", "ErrStore"
  std::string detail;
};
inline constexpr std::string_view kReasonStore = "ErrStore";
inline constexpr std::string_view kReasonNotFound = "ErrNotFound";

// The device row with that id: a missing row is "ErrNotFound", any other failure
// "ErrStore", each with the detail "Get err[<error>]".
std::expected<store::Device, Fault> GetDevice(Storer& s, int64_t id);

}  // namespace tuv::store
