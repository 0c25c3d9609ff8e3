#pragma once
// The database operations of the account core over the users, user_groups and vcodes
// tables. Soft-deleted accounts are invisible to every read. Values are always bound.
// A missing row fails with store::kErrRecordNotFound, a taken user name with
// store::kErrDuplicatedKey.
//
// Everything here blocks; callers on I/O threads go through run_blocking().

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/records.hpp"
#include "base/result.hpp"
#include "store/store.hpp"

namespace tuv::account {

// Conditions of an account listing; unset members add no condition.
struct UserFilter {
  std::string username_contains;
  std::optional<bool> enabled;
  int64_t level_above = 0;  // level greater than this, when not 0
  int64_t level = 0;        // level equal to this, when not 0
  std::optional<int64_t> id;  // this account only, when given
};

// What the check of a login token needs of its holder.
struct TokenHolder {
  bool enabled = false;
  int64_t token_epoch = 0;
  bool dev = false;  // a developer account or API app: never holds a login token
};

class UserStore {
 public:
  explicit UserStore(store::DB db) : db_(std::move(db)) {}

  // Creates the three tables, or completes them with missing columns.
  Result<void> Migrate();

  Result<User> GetUserByID(int64_t id);
  Result<User> GetUserByUsername(std::string_view username);
  // The live account with the lowest id.
  Result<User> GetFirstUser();
  // Whether any row, deleted or not, carries the id.
  Result<bool> HasUserID(int64_t id);

  // Inserts the account as given (a built-in account keeps its id).
  Result<void> InsertUser(User& u);
  // Inserts the account and adds one to its group's user_count, in one transaction.
  Result<void> CreateUser(User& u);

  // In one transaction: read the live account, apply the change, write the whole row
  // back. A failing change writes nothing. The changed row is left in *out when given.
  using Change = std::function<Result<void>(User&)>;
  Result<void> EditUserByID(int64_t id, const Change& change, User* out = nullptr);
  Result<void> EditUserByUsername(std::string_view username, const Change& change, User* out = nullptr);

  // In one transaction: rename the account to del_<name>_<unix seconds of now>, set
  // deleted_at, move its token epoch on and subtract one from the user_count of group_id. The deleted account
  // (under its old name) is left in *out when given.
  Result<void> DelUserByID(int64_t id, int64_t group_id, const Time& now, User* out = nullptr);

  // Adds one to password_attempts (inside the database) and stores limited_at into
  // the last-login record.
  Result<void> UpdatePasswordAttempts(int64_t id, int64_t limited_at);

  // Counts the matching accounts and, when there are any, reads one page, newest id
  // first. Answers the count.
  Result<int64_t> FindUsers(const UserFilter& filter, int64_t limit, int64_t offset, std::vector<User>& out);
  // The same over the API apps (type "dev"), only those the creator made when given.
  Result<int64_t> FindApps(std::optional<int64_t> creator, int64_t limit, int64_t offset, std::vector<User>& out);
  // Soft-deletes the app with that id; other accounts are left untouched. Answers
  // whether an app was deleted.
  Result<bool> DeleteApp(int64_t id, const Time& now);

  // The live account's enabled flag and token epoch; nullopt when there is none.
  Result<std::optional<TokenHolder>> GetTokenHolder(int64_t id);
  // Moves the account's token epoch on by one (inside the database), so every login
  // token issued before stops working.
  Result<void> BumpTokenEpoch(int64_t id);

  Result<UserGroup> GetGroupByID(int64_t id);
  Result<void> InsertGroup(UserGroup& g);

  Result<Vcode> GetVcodeByID(int64_t id);
  Result<void> InsertVcode(Vcode& v);
  // Reads and deletes the captcha in one step: whoever takes it is its only user.
  // nullopt when there is no such row (never issued, used or purged).
  Result<std::optional<Vcode>> TakeVcode(int64_t id);
  // Deletes used and expired captchas, then all but the newest `keep`. Answers how
  // many rows went.
  Result<int64_t> PurgeVcodes(const Time& now, int64_t keep);

  store::Database& db() { return *db_; }

 private:
  Result<User> get_user(std::string_view column, const store::Arg& value);
  Result<void> edit_user(std::string_view column, const store::Arg& value, const Change& change, User* out);
  Result<void> del_user(std::string_view column, const store::Arg& value, int64_t group_id, const Time& now, User* out);
  Result<int64_t> find(const std::vector<std::string>& where, const store::Args& args, int64_t limit,
                       int64_t offset, std::vector<User>& out);

  store::DB db_;
};

}  // namespace tuv::account
