#include "store/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "store/cipher.hpp"

namespace tuv::store {

// Matches on the message text alone, so the shared constants must be returned unchanged; a prefix
// added on the way up would break both tests.
bool IsNotFound(const Error& e) { return e.message() == kErrRecordNotFound; }
bool IsDuplicatedKey(const Error& e) { return e.message() == kErrDuplicatedKey; }

// ---- Stmt ----

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  // A self-move would finalize the handle and then store the dead pointer back.
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    st_ = std::exchange(o.st_, nullptr);
    db_ = o.db_;
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Result<void> Stmt::Bind(int index, const Arg& a) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          return sqlite3_bind_null(st_, index);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return sqlite3_bind_int64(st_, index, v);
        } else if constexpr (std::is_same_v<V, double>) {
          return sqlite3_bind_double(st_, index, v);
        } else {
          return sqlite3_bind_text(st_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        }
      },
      a.v);
  if (rc != SQLITE_OK) return fail(db_->LastError(rc));
  return ok();
}

Result<void> Stmt::BindAll(std::span<const Arg> args) {
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(st_)) {
    return fail("sql: expected " + std::to_string(sqlite3_bind_parameter_count(st_)) + " arguments, got " +
                std::to_string(args.size()));
  }
  for (size_t i = 0; i < args.size(); i++) {
    if (auto s = Bind(static_cast<int>(i + 1), args[i]); !s) return s;
  }
  return ok();
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_->LastError(rc));
}

Result<void> Stmt::Reset() {
  sqlite3_clear_bindings(st_);
  int rc = sqlite3_reset(st_);
  if (rc != SQLITE_OK) return fail(db_->LastError(rc));
  return ok();
}

int Stmt::ColumnCount() const { return sqlite3_column_count(st_); }
std::string Stmt::ColumnName(int col) const {
  const char* n = sqlite3_column_name(st_, col);
  return n ? n : "";
}
// Ask this before reading the value: once a read has converted the column, SQLite leaves the
// reported type undefined.
bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::Real(int col) const { return sqlite3_column_double(st_, col); }
std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (!p) return {};
  // The length is asked for after the text pointer, so it counts the bytes of the converted text,
  // embedded NULs included.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}
int Stmt::ColumnIndex(std::string_view name) const {
  const int n = ColumnCount();
  for (int i = 0; i < n; i++) {
    const char* c = sqlite3_column_name(st_, i);
    // Case-sensitive; with duplicate names the leftmost column wins.
    if (c && name == c) return i;
  }
  return -1;
}

// ---- Database ----

namespace {
// The database and its WAL files are the owner's alone. SQLite gives the WAL files the
// database file's mode, so the file is made (or narrowed) to 0600 before it opens it.
void restrict_to_owner(const std::string& path) {
  // These names are not plain paths; opening them here would create a stray file of that name.
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  // The mode given here applies only to a newly created file; one that exists is narrowed by the
  // fchmod.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // sqlite3_open_v2 reports the problem
  (void)::fchmod(fd, 0600);
  ::close(fd);
  // Covers WAL files left by an earlier run. Usually there are none, and the failed chmod is
  // ignored.
  for (const char* tail : {"-wal", "-shm"}) (void)::chmod((path + tail).c_str(), 0600);
}
}  // namespace

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, const DbOptions& opts) {
  std::shared_ptr<Database> db(new Database());
  db->path_ = path;
  restrict_to_owner(path);
  int rc = sqlite3_open_v2(path.c_str(), &db->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db->db_ ? sqlite3_errmsg(db->db_) : sqlite3_errstr(rc);
    if (db->db_) sqlite3_close_v2(db->db_);
    db->db_ = nullptr;
    return fail("unable to open database file " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db->db_, 1);
  sqlite3_busy_timeout(db->db_, static_cast<int>(opts.busy_timeout.count()));
  if (opts.wal) {
    if (auto s = db->ExecScript("PRAGMA journal_mode=WAL;"); !s) return fail(s.error());
    // Every commit syncs the log: a write the API answered survives a power cut too
    // (with NORMAL, the last commits before one may be rolled back). Set here rather than
    // left to the library's build-time default.
    if (auto s = db->ExecScript("PRAGMA synchronous=FULL;"); !s) return fail(s.error());
  }
  // Nothing of ours declares foreign keys; enforcing them costs nothing and guards
  // tables that may declare them later.
  if (auto s = db->ExecScript("PRAGMA foreign_keys=ON;"); !s) return fail(s.error());
  if (!opts.key_path.empty()) {
    auto c = Cipher::LoadOrCreate(opts.key_path);
    if (!c) return fail(c.error());
    db->cipher_ = std::move(*c);
  }
  return db;
}

Database::~Database() { Close(); }

void Database::Close() {
  Lock l(mu_);
  // With close_v2, a connection that still has open statements lingers until the last one is
  // finalized. The null db_ makes a second Close harmless.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Error Database::LastError(int rc) const {
  if (!db_) return Error(kErrDatabaseClosed);
  const int ext = sqlite3_extended_errcode(db_);
  // Other constraint failures, such as NOT NULL, keep SQLite's own text.
  if (ext == SQLITE_CONSTRAINT_PRIMARYKEY || ext == SQLITE_CONSTRAINT_UNIQUE) return Error(kErrDuplicatedKey);
  const char* m = sqlite3_errmsg(db_);
  return Error(std::string(m && *m ? m : sqlite3_errstr(rc)));
}

Result<Stmt> Database::Prepare(std::string_view sql) {
  Lock l(mu_);
  if (!db_) return fail(std::string(kErrDatabaseClosed));
  sqlite3_stmt* st = nullptr;
  // The tail pointer is null, so just the first statement in sql is compiled; scripts belong in
  // ExecScript.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    Error e = LastError(rc);
    if (st) sqlite3_finalize(st);
    return fail(e);
  }
  return Stmt(st, this);
}

void Database::Trace(std::string_view sql, std::chrono::steady_clock::duration elapsed, int64_t rows,
                     const Error* err) {
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (err) {
    // Callers treat these two as ordinary answers, so they leave no log line, not even a slow one.
    if (!IsNotFound(*err) && !IsDuplicatedKey(*err)) {
      log::error("sql error", {{"err", err->message()}, {"elapsed", ms}, {"sql", sql}, {"rows", rows}});
    }
    return;
  }
  if (elapsed > std::chrono::seconds(1)) {
    log::warn("slow sql >= 1s", {{"elapsed", ms}, {"sql", sql}, {"rows", rows}});
  } else {
    log::debug("sql", {{"elapsed", ms}, {"sql", sql}, {"rows", rows}});
  }
}

Result<int64_t> Database::Exec(std::string_view sql, std::span<const Arg> args) {
  Lock l(mu_);
  const auto start = std::chrono::steady_clock::now();
  // The lambda funnels each early return into one result, so failures in prepare, bind and step
  // are all traced.
  auto run = [&]() -> Result<int64_t> {
    auto st = Prepare(sql);
    if (!st) return fail(st.error());
    if (auto s = st->BindAll(args); !s) return fail(s.error());
    for (;;) {
      auto r = st->Step();
      if (!r) return fail(r.error());
      if (!*r) break;
    }
    // Meaningful after INSERT, UPDATE or DELETE; SQLite leaves this count untouched by statements
    // such as BEGIN.
    return static_cast<int64_t>(sqlite3_changes64(db_));
  };
  auto r = run();
  Trace(sql, std::chrono::steady_clock::now() - start, r ? *r : 0, r ? nullptr : &r.error());
  return r;
}

Result<void> Database::ExecScript(std::string_view sql) {
  Lock l(mu_);
  if (!db_) return fail(std::string(kErrDatabaseClosed));
  const auto start = std::chrono::steady_clock::now();
  char* msg = nullptr;
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  Result<void> s = ok();
  if (rc != SQLITE_OK) {
    s = fail(msg ? std::string(msg) : LastError(rc).message());
  }
  sqlite3_free(msg);
  Trace(sql, std::chrono::steady_clock::now() - start, 0, s ? nullptr : &s.error());
  return s;
}

Result<void> Database::Query(std::string_view sql, std::span<const Arg> args,
                             const std::function<Result<void>(Stmt&)>& on_row) {
  Lock l(mu_);
  const auto start = std::chrono::steady_clock::now();
  int64_t rows = 0;
  auto run = [&]() -> Result<void> {
    auto st = Prepare(sql);
    if (!st) return fail(st.error());
    if (auto s = st->BindAll(args); !s) return s;
    for (;;) {
      auto r = st->Step();
      if (!r) return fail(r.error());
      if (!*r) return ok();
      rows++;
      if (auto s = on_row(*st); !s) return s;
    }
  };
  auto s = run();
  Trace(sql, std::chrono::steady_clock::now() - start, rows, s ? nullptr : &s.error());
  return s;
}

Result<int64_t> Database::QueryInt(std::string_view sql, std::span<const Arg> args) {
  int64_t v = 0;
  bool found = false;
  auto s = Query(sql, args, [&](Stmt& st) -> Result<void> {
    if (!found) v = st.Int(0);
    found = true;
    return ok();
  });
  if (!s) return fail(s.error());
  if (!found) return fail(std::string(kErrRecordNotFound));
  return v;
}

int64_t Database::LastInsertId() {
  Lock l(mu_);
  // The value belongs to the connection, so hold lock() across the insert and this call, or
  // another thread's insert may slip between.
  return db_ ? sqlite3_last_insert_rowid(db_) : 0;
}

int64_t Database::TotalChanges() {
  Lock l(mu_);
  return db_ ? static_cast<int64_t>(sqlite3_total_changes64(db_)) : 0;
}

// ---- Tx ----

Result<std::unique_ptr<Tx>> Tx::Begin(Database& db, bool immediate) {
  std::unique_ptr<Tx> tx(new Tx(db));
  if (auto r = db.Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !r) {
    // Keeps the destructor from sending ROLLBACK. If BEGIN failed because this thread already has
    // a transaction open, that ROLLBACK would undo the outer one.
    tx->done_ = true;
    return fail(r.error());
  }
  return tx;
}

Tx::~Tx() {
  // lock_ is released after this body, so the rollback finishes before another thread gets in.
  if (!done_) (void)Rollback();
}

Result<void> Tx::Commit() {
  if (done_) return fail("sql: transaction has already been committed or rolled back");
  done_ = true;
  auto r = db_.Exec("COMMIT");
  if (!r) {
    (void)db_.Exec("ROLLBACK");
    return fail(r.error());
  }
  return ok();
}

Result<void> Tx::Rollback() {
  if (done_) return fail("sql: transaction has already been committed or rolled back");
  done_ = true;
  auto r = db_.Exec("ROLLBACK");
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace tuv::store
