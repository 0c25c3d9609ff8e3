#pragma once
// The account core of the web console: built-in accounts, the slide captcha, the login
// check with address limits and lock-out, and the operations on accounts and API apps.
// Every failure is a reason error the API answers with as it stands.
//
// Every operation blocks (database, bcrypt, picture encoding): callers on I/O threads
// go through run_blocking(), e.g.
//   auto user = co_await run_blocking([&] { return core.Login(in); });

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/captcha.hpp"
#include "account/messages.hpp"
#include "account/records.hpp"
#include "account/user_store.hpp"
#include "store/pager.hpp"
#include "store/store.hpp"

namespace tuv::account {

// Ids and values of the built-in records.
inline constexpr int64_t kAdminGroupID = 111;
inline constexpr int64_t kAdminID = 222;
inline constexpr int64_t kDevAccountID = 223;
inline constexpr int64_t kApiCallerID = 224;
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kDevAccountUsername = "administrator";
inline constexpr std::string_view kApiCallerUsername = "api_admin";
inline constexpr std::string_view kAdminUsername = "admin";

inline constexpr int kCaptchaLifetimeSeconds = 180;
// The shortest new password, wherever one is set (creation, change, first reset). The
// console sends the SHA-256 digest of what was typed and checks the typed length itself.
inline constexpr size_t kMinPassword = 12;
// Captcha rows kept at most; issuing one purges used and expired rows first.
inline constexpr int64_t kMaxLiveCaptchas = 10000;
inline constexpr int kCaptchaTolerance = 4;
inline constexpr int64_t kMaxCreatorGrade = 11;

struct LoginInput {
  std::string username;
  std::string password;  // hex SHA-256 of the typed password
  std::string captcha;   // "x,y"
  int64_t captcha_id = 0;
  std::string mac;
  std::string ip;  // the client's address, filled by the server
};

struct CaptchaOutput {
  int64_t captcha_id = 0;
  std::string master;  // data URL of the JPEG
  std::string tile;    // data URL of the PNG
  int w = 0;
  int h = 0;
  int x = 0;  // always 0: the true x is never revealed
  int y = 0;
  int expired = 0;
};

struct CreateUserInput {
  std::string name;
  std::string username;
  std::string password;
  int64_t group_id = 0;
  std::string phone;
  std::string email;
  bool enabled = false;
  std::string remark;
  int64_t role_id = 0;
  std::vector<IPRange> ips;
  std::vector<std::string> macs;
};

struct UpdateUserInput {
  std::string username;  // the target
  std::string name;
  std::string phone;
  std::string password;  // empty keeps the old one
  bool enabled = false;
  std::string email;
  std::string remark;
  int64_t role_id = 0;
};

struct DelUserInput {
  std::string username;
  int64_t group_id = 0;
};

struct ResetUsernameInput {
  std::string username;
  std::string password;
};

struct FindUsersInput : store::PagerFilter {
  std::string username;
  int64_t role_id = 0;  // not used
  std::string enabled;  // a boolean text, or anything else for no filter
  int64_t group_id = 0;
  int64_t level = 0;
};

struct UserPage {
  std::vector<User> items;
  int64_t total = 0;
};

struct AppItem {
  int64_t id = 0;
  std::string app_id;
  std::vector<std::string> ips;  // start address of each range
  Time created_at;
};

struct AppPage {
  std::vector<AppItem> items;
  int64_t total = 0;
};

nlohmann::ordered_json ToJson(const CaptchaOutput& c);
nlohmann::ordered_json ToJson(const AppItem& a);

// Told about every deleted account.
class UserEventer {
 public:
  virtual ~UserEventer() = default;
  virtual void OnDelUser(const std::string& username) = 0;
};

struct CoreOptions {
  // The text the developer account's password is prepared from.
  std::string dev_account_seed;
  // The clock; Time::Now when empty.
  std::function<Time()> now;
  // Where the update after a successful login runs; at once, before the login answers,
  // when empty.
  std::function<void(std::function<void()>)> background;
  std::shared_ptr<UserEventer> eventer;
  SlideCaptcha::Options captcha;
  // Told the id of every account whose token epoch moved on or that was disabled or
  // enabled, after the change is stored (the token check forgets what it kept of it).
  std::function<void(int64_t uid)> on_token_holder_changed;
  // Captcha rows kept at most (kMaxLiveCaptchas when 0).
  int64_t max_live_captchas = 0;
};

class Core {
 public:
  // Completes the account tables and builds the captcha generator; a generator that
  // cannot be built is logged ("NewSlideCaptcha") and every captcha request then fails.
  static Result<std::unique_ptr<Core>> New(store::DB db, CoreOptions opts);

  // Creates group 111 and accounts 222, 223 and 224 when their ids are missing.
  Result<void> Init(std::string_view group_name, std::string_view admin_username, std::string_view admin_password);

  // Issues a captcha; used and expired rows are purged first, so the table stays small.
  Result<CaptchaOutput> CreateCaptcha(std::string_view username, std::string_view ip);
  // Takes the captcha and checks the answer: a captcha is used up by its first check,
  // whatever the outcome.
  Result<void> CheckCaptcha(int64_t id, std::string_view answer);

  // A failed login answers "ErrNameOrPasswd" alike for an unknown account, a disabled
  // one and a wrong password; address limits and a lock are told only to a caller who
  // gave the right password.
  Result<User> Login(const LoginInput& in);
  // Ends every login of the account: its token epoch moves on.
  Result<void> Logout(int64_t uid);

  Result<User> CreateUser(const CreateUserInput& in, int64_t caller_id);
  Result<void> UpdateUser(int64_t caller_id, const UpdateUserInput& in, int64_t caller_level);
  Result<void> DelUser(int64_t caller_id, const DelUserInput& in);
  // The caller changes its own password, or, at level 1 or 2, that of a weaker
  // account; the old password must be given either way.
  Result<void> ResetPassword(int64_t caller_id, std::string_view username, std::string_view old_password,
                             std::string_view new_password);
  Result<void> ResetUsername(int64_t caller_id, const ResetUsernameInput& in);
  Result<UserPage> FindUsers(int64_t caller_id, const FindUsersInput& in);

  // API apps belong to the account that created them. Callers at level 1 or 2 see and
  // change every app; anyone else only their own.
  // The app's secret, shown this once.
  Result<std::string> CreateApp(int64_t caller_id, std::string_view app_id, const std::vector<std::string>& ips);
  Result<void> EditApp(int64_t caller_id, int64_t app_id, const std::vector<std::string>& ips);
  Result<std::string> ResetSecret(int64_t app_id, int64_t caller_id);
  Result<void> DeleteApp(int64_t app_id, int64_t caller_id);
  Result<AppPage> FindApps(int64_t caller_id, int64_t limit, int64_t offset);

  // Captchas are required unless disabled (shared with the router).
  void SetCaptchaDisabled(bool disabled) { captcha_disabled_.store(disabled); }
  bool CaptchaDisabled() const { return captcha_disabled_.load(); }

  UserStore& store() { return store_; }

 private:
  Core(store::DB db, CoreOptions opts);
  Time now() const { return opts_.now ? opts_.now() : Time::Now(); }
  // Refuses a locked account, checks the password and counts a wrong one.
  Result<void> check_password(const User& u, std::string_view password);
  bool is_locked(const User& u) const;
  // The one answer of a failed login, whatever the reason (which is logged).
  static Error login_refused(const LoginInput& in, std::string_view why);
  // A hash that no password matches, checked for unknown accounts.
  static const std::string& unknown_account_hash();
  Error wrong_password(const User& u, const std::string& check_message);
  Result<User> app_caller(int64_t caller_id);
  Result<void> edit_app(const User& caller, int64_t app_id, const std::function<void(User&)>& change);
  void token_holder_changed(int64_t uid) const;

  UserStore store_;
  CoreOptions opts_;
  std::optional<SlideCaptcha> captcha_;
  std::string captcha_error_;
  std::atomic<bool> captcha_disabled_{false};
};

// The forgot-password reset: the live account with the lowest id (created as the
// built-in administrator when there is none) gets the user name "admin" and the
// password prepared from admin_password, and its login tokens stop working. Attempts
// and lock time stay as they are.
Result<void> ResetAdministrator(store::DB db, std::string_view admin_password);

}  // namespace tuv::account
