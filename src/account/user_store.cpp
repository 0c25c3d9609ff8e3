#include "account/user_store.hpp"

#include <chrono>
#include <utility>

namespace tuv::account {

using store::Arg;
using store::Args;
using store::Database;
using store::Quote;
using store::Stmt;
using store::Tx;

namespace {

// Added to user lookups, lists and several updates to leave out soft-deleted rows. HasUserID and
// BumpTokenEpoch deliberately work without it.
constexpr std::string_view kLive = "\"deleted_at\" IS NULL";

// ---- users ----

constexpr const char* kUserColumns[] = {
    "id",        "name",  "username", "password",          "role",       "role_id",          "created_at",
    "phone",     "email", "enabled",  "type",              "pid",        "remark",           "last_login_info",
    "first_login_info", "tree", "level", "deleted_at",     "limiter",    "password_attempts", "group_id",
    "group_tree", "grade", "token_epoch"};

std::string column_list(std::span<const char* const> cols) {
  std::string s;
  for (const char* c : cols) {
    if (!s.empty()) s += ',';
    s += Quote(c);
  }
  return s;
}

// The select list comes from kUserColumns, the same array the insert and update statements use, so
// the names cannot drift apart. The string is built once and reused.
const std::string& user_select() {
  static const std::string s = "SELECT " + column_list(kUserColumns) + " FROM \"users\"";
  return s;
}

// Reads typed columns of one row and keeps the first failure.
class RowReader {
 public:
  // Keeps a reference to the statement, so a reader must not outlive the row callback it is made
  // in. Once status holds a failure the later reads do nothing, which lets a caller list its
  // columns and test status once at the end.
  explicit RowReader(Stmt& st) : st_(st) {}

  void time(int i, Time& field) {
    if (!status) return;
    // A required time has no sensible default, so NULL is an error here, while optional_time reads
    // it as no value.
    if (st_.IsNull(i)) {
      status = fail("pkg: can not convert <nil> to timestamptz");
      return;
    }
    take(Time::ParseDb(st_.Text(i)), field);
  }
  void optional_time(int i, std::optional<Time>& field) {
    if (!status) return;
    if (st_.IsNull(i)) {
      field.reset();
      return;
    }
    Time t;
    take(Time::ParseDb(st_.Text(i)), t);
    // t is copied over only after a successful parse, so a bad text leaves the field as it was.
    if (status) field = t;
  }
  // A text column through its parser (sub-records, integer lists).
  template <class T>
  void parsed(int i, T& field, Result<T> (*parse)(std::string_view)) {
    if (status) take(parse(st_.Text(i)), field);
  }

  Result<void> status = ok();

 private:
  template <class T>
  void take(Result<T> r, T& field) {
    if (!r) {
      status = fail(r.error());
      return;
    }
    field = std::move(*r);
  }
  Stmt& st_;
};

// Reads a row selected with kUserColumns, in that order.
Result<User> read_user(Stmt& st) {
  // The numbers are positions in kUserColumns, for example 6 for "created_at" and 23 for
  // "token_epoch". A column inserted in the middle shifts all the numbers after it. One malformed
  // sub-record or list makes the whole user unreadable instead of passing on a half-filled record.
  User u;
  RowReader r(st);
  u.id = st.Int(0);
  u.name = st.Text(1);
  u.username = st.Text(2);
  u.password = st.Text(3);
  u.role = st.Text(4);
  u.role_id = st.Int(5);
  r.time(6, u.created_at);
  u.phone = st.Text(7);
  u.email = st.Text(8);
  u.enabled = st.Bool(9);
  u.type = st.Text(10);
  u.pid = st.Int(11);
  u.remark = st.Text(12);
  r.parsed(13, u.last_login_info, ParseLastLoginInfo);
  r.parsed(14, u.first_login_info, ParseFirstLoginInfo);
  r.parsed(15, u.tree, ParseIntList);
  u.level = st.Int(16);
  r.optional_time(17, u.deleted_at);
  r.parsed(18, u.limiter, ParseLimiter);
  u.password_attempts = st.Int(19);
  u.group_id = st.Int(20);
  r.parsed(21, u.group_tree, ParseIntList);
  u.grade = st.Int(22);
  u.token_epoch = st.Int(23);
  if (!r.status) return fail(r.status.error());
  return u;
}

// The values of every column but id, in kUserColumns order (from "name" on).
Args user_values(const User& u) {
  // The 23 values must line up with user_value_columns(), because the statements bind them by
  // position only. A zero created_at is written as the current time, and a missing deleted_at is
  // bound as NULL.
  return Args{u.name,
              u.username,
              u.password,
              u.role,
              u.role_id,
              (u.created_at.IsZero() ? Time::Now() : u.created_at).DbText(),
              u.phone,
              u.email,
              u.enabled,
              u.type,
              u.pid,
              u.remark,
              ToJson(u.last_login_info).dump(),
              ToJson(u.first_login_info).dump(),
              IntListText(u.tree),
              u.level,
              u.deleted_at ? Arg(u.deleted_at->DbText()) : Arg(nullptr),
              ToJson(u.limiter).dump(),
              u.password_attempts,
              u.group_id,
              IntListText(u.group_tree),
              u.grade,
              u.token_epoch};
}

std::span<const char* const> user_value_columns() { return std::span(kUserColumns).subspan(1); }

Result<std::vector<User>> select_users(Database& db, const std::string& sql, std::span<const Arg> args) {
  std::vector<User> out;
  auto s = db.Query(sql, args, [&](Stmt& st) -> Result<void> {
    auto u = read_user(st);
    if (!u) return fail(u.error());
    out.push_back(std::move(*u));
    return ok();
  });
  if (!s) return fail(s.error());
  return out;
}

// No match becomes the "record not found" error, so a caller can tell it from a database failure
// by the message.
Result<User> select_one_user(Database& db, const std::string& sql, std::span<const Arg> args) {
  auto rows = select_users(db, sql, args);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(std::string(store::kErrRecordNotFound));
  return std::move(rows->front());
}

Result<void> insert_user(Database& db, User& u) {
  auto lock = db.lock();  // the new id is read on the same turn of the connection
  if (u.created_at.IsZero()) u.created_at = Time::Now();
  Args args = user_values(u);
  std::string cols = column_list(user_value_columns());
  std::string marks(args.size() * 2 - 1, ',');
  for (size_t i = 0; i < marks.size(); i += 2) marks[i] = '?';
  if (u.id != 0) {
    cols = "\"id\"," + cols;
    marks = "?," + marks;
    args.insert(args.begin(), Arg(u.id));
  }
  auto r = db.Exec("INSERT INTO \"users\" (" + cols + ") VALUES (" + marks + ")", args);
  if (!r) return fail(r.error());
  u.id = db.LastInsertId();
  return ok();
}

Result<void> update_user(Database& db, const User& u) {
  std::string sets;
  for (const char* c : user_value_columns()) {
    if (!sets.empty()) sets += ',';
    sets += Quote(c) + "=?";
  }
  Args args = user_values(u);
  args.push_back(u.id);
  auto r = db.Exec("UPDATE \"users\" SET " + sets + " WHERE \"id\"=?", args);
  if (!r) return fail(r.error());
  return ok();
}

Result<void> add_user_count(Database& db, int64_t group_id, int delta) {
  auto r = db.Exec("UPDATE \"user_groups\" SET \"user_count\"=\"user_count\"+?, \"updated_at\"=? WHERE \"id\"=?",
                   {delta, Time::Now().DbText(), group_id});
  if (!r) return fail(r.error());
  return ok();
}

// ---- groups and captchas ----

constexpr std::string_view kGroupSelect =
    "SELECT \"id\",\"pid\",\"name\",\"level\",\"tree\",\"sort\",\"child_count\",\"user_count\",\"uid\","
    "\"created_at\",\"updated_at\" FROM \"user_groups\"";

// Positions follow kGroupSelect, so the select list and these numbers have to change together.
Result<UserGroup> read_group(Stmt& st) {
  UserGroup g;
  RowReader r(st);
  g.id = st.Int(0);
  g.pid = st.Int(1);
  g.name = st.Text(2);
  g.level = st.Int(3);
  r.parsed(4, g.tree, ParseIntList);
  g.sort = st.Int(5);
  g.child_count = st.Int(6);
  g.user_count = st.Int(7);
  g.uid = st.Int(8);
  r.time(9, g.created_at);
  r.time(10, g.updated_at);
  if (!r.status) return fail(r.status.error());
  return g;
}

constexpr std::string_view kVcodeSelect =
    "SELECT \"id\",\"question\",\"answer\",\"created_at\",\"expires_at\",\"used_at\",\"remark\",\"ip\",\"key\" "
    "FROM \"vcodes\"";

// Positions follow kVcodeSelect. Only used_at may be NULL; a missing creation or expiry time fails
// the read.
Result<Vcode> read_vcode(Stmt& st) {
  Vcode v;
  RowReader r(st);
  v.id = st.Int(0);
  v.question = st.Text(1);
  v.answer = st.Text(2);
  r.time(3, v.created_at);
  r.time(4, v.expires_at);
  r.optional_time(5, v.used_at);
  v.remark = st.Text(6);
  v.ip = st.Text(7);
  v.key = st.Text(8);
  if (!r.status) return fail(r.status.error());
  return v;
}

// One row read by id with a reader; a missing row is "record not found".
template <class R>
auto get_by_id(Database& db, std::string_view select, int64_t id, R read) -> decltype(read(std::declval<Stmt&>())) {
  decltype(read(std::declval<Stmt&>())) out = fail(std::string(store::kErrRecordNotFound));
  Args args{id};
  auto s = db.Query(std::string(select) + " WHERE \"id\"=? LIMIT 1", args, [&](Stmt& st) -> Result<void> {
    out = read(st);
    return ok();
  });
  if (!s) return fail(s.error());
  return out;
}

// LIKE pattern for a text contained anywhere, its own wildcards taken literally.
std::string contains_pattern(std::string_view text) {
  // Turns "a_b" into "%a\_b%". The backslash has this meaning only if the query names it in an
  // ESCAPE clause, as FindUsers does.
  std::string p = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

}  // namespace

Result<void> UserStore::Migrate() {
  static const store::TableDef* const kTables[] = {&UsersTable(), &UserGroupsTable(), &VcodesTable()};
  return store::Migrate(*db_, kTables);
}

// The value is bound, but the column name becomes part of the SQL text. The callers here pass the
// fixed names "id" and "username".
Result<User> UserStore::get_user(std::string_view column, const Arg& value) {
  Args args{value};
  return select_one_user(*db_, user_select() + " WHERE " + Quote(column) + "=? AND " + std::string(kLive) + " LIMIT 1",
                         args);
}

Result<User> UserStore::GetUserByID(int64_t id) { return get_user("id", Arg(id)); }

Result<User> UserStore::GetUserByUsername(std::string_view username) { return get_user("username", Arg(username)); }

// First means the lowest id among the rows that are not deleted.
Result<User> UserStore::GetFirstUser() {
  return select_one_user(*db_, user_select() + " WHERE " + std::string(kLive) + " ORDER BY \"id\" LIMIT 1", {});
}

// Counts soft-deleted rows as well, since their ids are still taken in the table.
Result<bool> UserStore::HasUserID(int64_t id) {
  Args args{id};
  auto n = db_->QueryInt("SELECT count(*) FROM \"users\" WHERE \"id\"=?", args);
  if (!n) return fail(n.error());
  return *n > 0;
}

Result<void> UserStore::InsertUser(User& u) { return insert_user(*db_, u); }

Result<void> UserStore::CreateUser(User& u) {
  auto tx = Tx::Begin(*db_);
  if (!tx) return fail(tx.error());
  if (auto s = insert_user(*db_, u); !s) return s;
  if (auto s = add_user_count(*db_, u.group_id, 1); !s) return s;
  return (*tx)->Commit();
}

Result<void> UserStore::edit_user(std::string_view column, const Arg& value, const Change& change, User* out) {
  // The immediate transaction holds the write lock from the read on, so concurrent
  // changes of one account are serialised.
  auto tx = Tx::Begin(*db_);
  if (!tx) return fail(tx.error());
  auto u = get_user(column, value);
  if (!u) return fail(u.error());
  if (auto s = change(*u); !s) return s;
  if (auto s = update_user(*db_, *u); !s) return s;
  if (auto s = (*tx)->Commit(); !s) return s;
  if (out) *out = std::move(*u);
  return ok();
}

Result<void> UserStore::EditUserByID(int64_t id, const Change& change, User* out) {
  return edit_user("id", Arg(id), change, out);
}

Result<void> UserStore::EditUserByUsername(std::string_view username, const Change& change, User* out) {
  return edit_user("username", Arg(username), change, out);
}

Result<void> UserStore::del_user(std::string_view column, const Arg& value, int64_t group_id, const Time& now, User* out) {
  auto tx = Tx::Begin(*db_);
  if (!tx) return fail(tx.error());
  auto u = get_user(column, value);
  if (!u) return fail(u.error());
  const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(now.instant().time_since_epoch()).count();
  const std::string renamed = "del_" + u->username + "_" + std::to_string(unix);
  auto r = db_->Exec(
      "UPDATE \"users\" SET \"username\"=?, \"deleted_at\"=?, \"token_epoch\"=\"token_epoch\"+1 WHERE \"id\"=?",
      {renamed, now.DbText(), u->id});
  if (!r) return fail(r.error());
  if (auto s = add_user_count(*db_, group_id, -1); !s) return s;
  if (auto s = (*tx)->Commit(); !s) return s;
  if (out) {
    u->deleted_at = now;
    u->token_epoch++;
    *out = std::move(*u);
  }
  return ok();
}

Result<void> UserStore::DelUserByID(int64_t id, int64_t group_id, const Time& now, User* out) {
  return del_user("id", Arg(id), group_id, now, out);
}

Result<void> UserStore::UpdatePasswordAttempts(int64_t id, int64_t limited_at) {
  auto r = db_->Exec(
      "UPDATE \"users\" SET \"password_attempts\"=\"password_attempts\"+1, "
      "\"last_login_info\"=json_set(coalesce(nullif(\"last_login_info\",''),'{}'),'$.limited_at',?) "
      "WHERE \"id\"=? AND " + std::string(kLive),
      {limited_at, id});
  if (!r) return fail(r.error());
  return ok();
}

// Each condition in where must have its values in args in the same order. The result is the number
// of all matches, not the size of the page: with 25 matches, limit 10 and offset 20 it returns 25
// and puts 5 users in out.
Result<int64_t> UserStore::find(const std::vector<std::string>& where, const Args& args, int64_t limit,
                                int64_t offset, std::vector<User>& out) {
  std::string cond = " WHERE " + std::string(kLive);
  for (const auto& w : where) cond += " AND " + w;
  auto lock = db_->lock();  // count and page from one state of the table
  auto total = db_->QueryInt("SELECT count(*) FROM \"users\"" + cond, args);
  // Covers both a failed count and no matches. In either case out is left as the caller passed it.
  if (!total || *total == 0) return total;
  Args page = args;
  // Limit and offset go into a copy, behind the filter values, because their marks stand last in
  // the page query; the count query must not receive them.
  page.push_back(limit);
  page.push_back(offset);
  auto rows = select_users(*db_, user_select() + cond + " ORDER BY \"id\" DESC LIMIT ? OFFSET ?", page);
  if (!rows) return fail(rows.error());
  out = std::move(*rows);
  return total;
}

Result<int64_t> UserStore::FindUsers(const UserFilter& filter, int64_t limit, int64_t offset, std::vector<User>& out) {
  std::vector<std::string> where;
  Args args;
  if (!filter.username_contains.empty()) {
    where.push_back("\"username\" LIKE ? ESCAPE '\\'");
    args.push_back(contains_pattern(filter.username_contains));
  }
  if (filter.enabled) {
    where.push_back("\"enabled\"=?");
    args.push_back(*filter.enabled);
  }
  if (filter.level_above != 0) {
    where.push_back("\"level\">?");
    args.push_back(filter.level_above);
  }
  if (filter.level != 0) {
    where.push_back("\"level\"=?");
    args.push_back(filter.level);
  }
  if (filter.id) {
    where.push_back("\"id\"=?");
    args.push_back(*filter.id);
  }
  return find(where, args, limit, offset, out);
}

// Without a creator the apps of all creators are listed. The condition on type comes first, so its
// value must be first in args.
Result<int64_t> UserStore::FindApps(std::optional<int64_t> creator, int64_t limit, int64_t offset,
                                   std::vector<User>& out) {
  std::vector<std::string> where{"\"type\"=?"};
  Args args{std::string(User::kTypeDev)};
  if (creator) {
    where.push_back("\"pid\"=?");
    args.push_back(*creator);
  }
  return find(where, args, limit, offset, out);
}

// The condition on type keeps this call from deleting an ordinary account. The result is false if
// no live row of that type has the id, so a second call returns false and does not move the epoch
// again. The username is not changed, so the app id stays taken.
Result<bool> UserStore::DeleteApp(int64_t id, const Time& now) {
  auto r = db_->Exec("UPDATE \"users\" SET \"deleted_at\"=?, \"token_epoch\"=\"token_epoch\"+1 WHERE \"id\"=? AND "
                     "\"type\"=? AND " + std::string(kLive),
                     {now.DbText(), id, std::string(User::kTypeDev)});
  if (!r) return fail(r.error());
  return *r > 0;
}

Result<UserGroup> UserStore::GetGroupByID(int64_t id) { return get_by_id(*db_, kGroupSelect, id, read_group); }

Result<void> UserStore::InsertGroup(UserGroup& g) {
  const Time now = Time::Now();
  if (g.created_at.IsZero()) g.created_at = now;
  if (g.updated_at.IsZero()) g.updated_at = now;
  Args args{g.pid,         g.name,       g.level, IntListText(g.tree), g.sort, g.child_count, g.user_count,
            g.uid,         g.created_at.DbText(), g.updated_at.DbText()};
  std::string cols =
      "\"pid\",\"name\",\"level\",\"tree\",\"sort\",\"child_count\",\"user_count\",\"uid\",\"created_at\","
      "\"updated_at\"";
  std::string marks = "?,?,?,?,?,?,?,?,?,?";
  if (g.id != 0) {
    cols = "\"id\"," + cols;
    marks = "?," + marks;
    args.insert(args.begin(), Arg(g.id));
  }
  auto lock = db_->lock();
  auto r = db_->Exec("INSERT INTO \"user_groups\" (" + cols + ") VALUES (" + marks + ")", args);
  if (!r) return fail(r.error());
  g.id = db_->LastInsertId();
  return ok();
}

Result<Vcode> UserStore::GetVcodeByID(int64_t id) { return get_by_id(*db_, kVcodeSelect, id, read_vcode); }

Result<void> UserStore::InsertVcode(Vcode& v) {
  auto lock = db_->lock();  // the new id is read on the same turn of the connection
  auto r = db_->Exec(
      "INSERT INTO \"vcodes\" (\"question\",\"answer\",\"created_at\",\"expires_at\",\"remark\",\"ip\",\"key\") "
      "VALUES (?,?,?,?,?,?,?)",
      {v.question, v.answer, v.created_at.DbText(), v.expires_at.DbText(), v.remark, v.ip, v.key});
  if (!r) return fail(r.error());
  v.id = db_->LastInsertId();
  return ok();
}

// Hands out a captcha at most once: the row is deleted as it is read, so a later call for the same
// id finds nothing. No value means there was no such row; an error means the database failed or
// the row could not be read.
Result<std::optional<Vcode>> UserStore::TakeVcode(int64_t id) {
  auto lock = db_->lock();
  auto v = GetVcodeByID(id);
  if (!v) {
    if (store::IsNotFound(v.error())) return std::optional<Vcode>();
    return fail(v.error());
  }
  auto r = db_->Exec("DELETE FROM \"vcodes\" WHERE \"id\"=?", {id});
  if (!r) return fail(r.error());
  if (*r == 0) return std::optional<Vcode>();  // taken by someone else in between
  return std::optional<Vcode>(std::move(*v));
}

// Works in two passes and returns the sum of the rows removed. julianday gives NULL for text it
// cannot read, and a comparison with NULL is never true, so such rows need the separate IS NULL
// test or they would outlast this pass.
Result<int64_t> UserStore::PurgeVcodes(const Time& now, int64_t keep) {
  auto lock = db_->lock();
  auto gone = db_->Exec(
      "DELETE FROM \"vcodes\" WHERE \"used_at\" IS NOT NULL OR julianday(\"expires_at\") IS NULL OR "
      "julianday(\"expires_at\") < julianday(?)",
      {now.DbText()});
  if (!gone) return fail(gone.error());
  // the newest `keep` rows stay whatever their age
  auto over = db_->Exec(
      "DELETE FROM \"vcodes\" WHERE \"id\" <= (SELECT \"id\" FROM \"vcodes\" ORDER BY \"id\" DESC LIMIT 1 OFFSET ?)",
      {keep});
  if (!over) return fail(over.error());
  return *gone + *over;
}

Result<std::optional<TokenHolder>> UserStore::GetTokenHolder(int64_t id) {
  std::optional<TokenHolder> out;
  Args args{id};
  auto s = db_->Query("SELECT \"enabled\", \"token_epoch\", \"type\" FROM \"users\" WHERE \"id\"=? AND " +
                          std::string(kLive) + " LIMIT 1",
                      args, [&](Stmt& st) -> Result<void> {
                        out = TokenHolder{st.Bool(0), st.Int(1), st.Text(2) == User::kTypeDev};
                        return ok();
                      });
  if (!s) return fail(s.error());
  return out;
}

Result<void> UserStore::BumpTokenEpoch(int64_t id) {
  auto r = db_->Exec("UPDATE \"users\" SET \"token_epoch\"=\"token_epoch\"+1 WHERE \"id\"=?", {id});
  if (!r) return fail(r.error());
  return ok();
}

}  // namespace tuv::account
