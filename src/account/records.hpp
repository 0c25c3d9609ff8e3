#pragma once
// The account records: users, user groups and captcha rows, the JSON sub-records an
// account keeps in its columns, and the declarations of their three tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "store/schema.hpp"
#include "base/time.hpp"

namespace tuv::account {

// One login address range, both ends inclusive.
struct IPRange {
  std::string start;
  std::string end;
  friend bool operator==(const IPRange&, const IPRange&) = default;
};

// Login address limits; empty lists mean no limit.
struct Limiter {
  std::vector<std::string> macs;  // upper case
  std::vector<IPRange> ips;
};

struct LastLoginInfo {
  std::string ip;
  std::string mac;
  int64_t limited_at = 0;  // Unix seconds until which the account is locked; 0 none
  std::string time;        // YYYY-MM-DD of the last successful login
};

struct FirstLoginInfo {
  std::string ip;
  std::string mac;
  std::string time;
  bool reset_pw = false;  // the initial name and password must still be replaced
};

struct User {
  int64_t id = 0;
  std::string name;
  std::string username;  // for an API app, its app id
  std::string password;  // bcrypt hash; never shown
  std::string role;
  int64_t role_id = 0;
  Time created_at;
  std::string phone;
  std::string email;
  bool enabled = true;
  std::string type;  // "dev": developer accounts and API apps
  int64_t pid = 0;   // the creator (of an account or an API app)
  std::string remark;
  LastLoginInfo last_login_info;
  FirstLoginInfo first_login_info;
  std::vector<int64_t> tree;  // creator chain, oldest first
  int64_t level = 0;          // 1 highest, larger weaker, 0 none
  std::optional<Time> deleted_at;
  Limiter limiter;
  int64_t password_attempts = 0;
  int64_t group_id = 0;
  std::vector<int64_t> group_tree;
  int64_t grade = 0;
  // Login tokens issued under an older epoch no longer count; moved on by logout,
  // password changes, disabling and deletion.
  int64_t token_epoch = 0;

  bool IsDev() const { return type == kTypeDev; }
  static constexpr std::string_view kTypeDev = "dev";
};

struct UserGroup {
  int64_t id = 0;
  int64_t pid = 0;
  std::string name;
  int64_t level = 0;
  std::vector<int64_t> tree;
  int64_t sort = 0;
  int64_t child_count = 0;
  int64_t user_count = 0;
  int64_t uid = 0;
  Time created_at;
  Time updated_at;
};

// One captcha issued.
struct Vcode {
  int64_t id = 0;
  std::string question;  // always empty
  std::string answer;    // "x,y"
  Time created_at;
  Time expires_at;
  std::optional<Time> used_at;
  std::string remark;
  std::string ip;
  std::string key;  // user name given when asked, then the one that used it
};

// Integer lists in their text form: "{1,2,3}", "{}" when empty. Reading accepts
// surrounding spaces; other text fails.
std::string IntListText(const std::vector<int64_t>& list);
Result<std::vector<int64_t>> ParseIntList(std::string_view text);

// The JSON sub-records. Parsing an empty text gives the empty record; text that is not
// a JSON object of the right shape fails.
nlohmann::ordered_json ToJson(const LastLoginInfo& v);
nlohmann::ordered_json ToJson(const FirstLoginInfo& v);
nlohmann::ordered_json ToJson(const Limiter& v);
Result<LastLoginInfo> ParseLastLoginInfo(std::string_view text);
Result<FirstLoginInfo> ParseFirstLoginInfo(std::string_view text);
Result<Limiter> ParseLimiter(std::string_view text);

// The account as the API shows it (no password, no internal records).
nlohmann::ordered_json ToJson(const User& u);

// The table declarations; RegisterTables hands them to the database opener so they are
// migrated with the others.
const store::TableDef& UsersTable();
const store::TableDef& UserGroupsTable();
const store::TableDef& VcodesTable();
void RegisterTables();

}  // namespace tuv::account
