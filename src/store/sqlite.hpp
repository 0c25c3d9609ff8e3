#pragma once
// A thin RAII layer over SQLite: one connection, statements run one after another under
// the connection's lock, typed binds and columns, and a transaction guard.
//
// Blocking by nature: callers on I/O threads go through run_blocking().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tuv::store {

// Error texts shared by every store operation.
inline constexpr std::string_view kErrRecordNotFound = "record not found";
inline constexpr std::string_view kErrDuplicatedKey = "duplicated key not allowed";
inline constexpr std::string_view kErrDatabaseClosed = "sql: database is closed";

bool IsNotFound(const Error& e);
bool IsDuplicatedKey(const Error& e);

// One bound value.
struct Arg {
  std::variant<std::nullptr_t, int64_t, double, std::string> v;

  Arg() : v(nullptr) {}
  Arg(std::nullptr_t) : v(nullptr) {}
  Arg(bool b) : v(int64_t{b ? 1 : 0}) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Arg(T i) : v(static_cast<int64_t>(i)) {}
  Arg(double d) : v(d) {}
  Arg(const char* s) : v(std::string(s)) {}
  Arg(std::string_view s) : v(std::string(s)) {}
  Arg(std::string s) : v(std::move(s)) {}
};
using Args = std::vector<Arg>;

class Database;

// A prepared statement. Only valid while its Database lives and its lock is held.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)), db_(o.db_) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Result<void> Bind(int index, const Arg& a);  // 1-based
  Result<void> BindAll(std::span<const Arg> args);
  // true while a row is available.
  Result<bool> Step();
  Result<void> Reset();

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;
  bool Bool(int col) const { return Int(col) != 0; }
  // -1 when there is no such column.
  int ColumnIndex(std::string_view name) const;

 private:
  friend class Database;
  Stmt(sqlite3_stmt* st, Database* db) : st_(st), db_(db) {}
  sqlite3_stmt* st_ = nullptr;
  Database* db_ = nullptr;
};

struct DbOptions {
  std::chrono::milliseconds busy_timeout{3000};
  bool wal = true;
  // Path of the key that protects secrets at rest; empty: none (secrets stay as given).
  std::string key_path;
};

class Cipher;

class Database {
 public:
  using Lock = std::unique_lock<std::recursive_mutex>;

  static Result<std::shared_ptr<Database>> Open(const std::string& path, const DbOptions& opts = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Statements of one logical unit (a transaction, a read of several rows) run under one
  // lock; every helper below takes it itself, so holding it is only needed across calls.
  Lock lock() { return Lock(mu_); }

  Result<Stmt> Prepare(std::string_view sql);

  // Runs a statement that returns no rows; answers the number of rows changed.
  Result<int64_t> Exec(std::string_view sql, std::span<const Arg> args = {});
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Arg> args) {
    return Exec(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  // Runs several statements without parameters (schema scripts).
  Result<void> ExecScript(std::string_view sql);
  // Runs a query; on_row is called for each row and may stop the loop with an error.
  Result<void> Query(std::string_view sql, std::span<const Arg> args, const std::function<Result<void>(Stmt&)>& on_row);
  Result<int64_t> QueryInt(std::string_view sql, std::span<const Arg> args = {});

  int64_t LastInsertId();
  // Rows inserted, updated or deleted on this connection since it opened.
  int64_t TotalChanges();
  // Closes the connection; every later call fails with "sql: database is closed".
  void Close();
  bool closed() const { return db_ == nullptr; }
  const std::string& path() const { return path_; }

  // Secret protection (see cipher.hpp); null when no key is configured.
  const Cipher* cipher() const { return cipher_.get(); }

  // The text of the last failure on this connection, translated to the store's words.
  Error LastError(int rc) const;

 private:
  friend class Stmt;
  Database() = default;
  void Trace(std::string_view sql, std::chrono::steady_clock::duration elapsed, int64_t rows, const Error* err);

  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
  std::string path_;
  std::unique_ptr<Cipher> cipher_;
};

// A transaction on the one connection; holds the connection's lock while it lives so
// no other statement interleaves. Rolls back unless committed.
class Tx {
 public:
  // immediate: take the write lock at once (rows read inside stay ours until the end).
  static Result<std::unique_ptr<Tx>> Begin(Database& db, bool immediate = true);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<void> Commit();
  Result<void> Rollback();
  Database& db() { return db_; }

 private:
  explicit Tx(Database& db) : db_(db), lock_(db.lock()) {}
  Database& db_;
  Database::Lock lock_;
  bool done_ = false;
};

}  // namespace tuv::store
