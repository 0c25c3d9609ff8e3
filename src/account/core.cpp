#include "account/core.hpp"

#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include <boost/asio/post.hpp>

#include "account/captcha_answer.hpp"
#include "account/password.hpp"
#include "account/validate.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace tuv::account {

namespace chr = std::chrono;

namespace {

// The attribute makes the compiler check the arguments against literal format strings.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The first vsnprintf only measures and uses up ap, so the second pass needs its own copy taken
  // beforehand.
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size passed is one more than the text because vsnprintf also writes a terminator, which
  // lands on the string's own closing zero. A measuring result of zero or below gives an empty
  // string.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

// Rounds down, so the result is at or before t; wrong_password relies on this when it stores a
// limit that must not lock.
int64_t unix_seconds(const Time& t) {
  return chr::floor<chr::seconds>(t.instant()).time_since_epoch().count();
}

Time::Instant from_unix(int64_t seconds) { return Time::Instant(chr::seconds(seconds)); }

// Characters of UTF-8 text (bytes that do not continue a sequence).
size_t char_count(std::string_view s) {
  size_t n = 0;
  // Continuation bytes look like 10xxxxxx and are skipped. The bytes C3 A9, one accented letter,
  // therefore count as 1 while size() says 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// 1, t, T, true, True, TRUE and the matching false forms.
std::optional<bool> parse_bool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"})
    if (s == f) return false;
  // Other text, the empty string included, is neither true nor false; FindUsers passes this on as
  // "no filter on enabled".
  return std::nullopt;
}


// The fields every built-in account shares.
User builtin_account(int64_t id, std::string_view username, std::string_view name) {
  User u;
  u.id = id;
  u.username = username;
  u.name = name;
  u.role = kRoleAdmin;
  u.role_id = 1;
  u.level = 1;
  u.grade = 1;
  u.enabled = true;
  u.remark = msg::kBuiltinRemark;
  u.group_id = kAdminGroupID;
  u.group_tree = {1};
  return u;
}

// Levels 1 and 2 administer the accounts weaker than themselves and every API app.
bool administers_others(const User& u) { return u.level >= 1 && u.level <= 2; }

// Shared by Init and ResetAdministrator, so an administrator made by either starts with the same
// fields and with the first-login reset flag raised. ResetUsername lowers that flag.
User builtin_admin(std::string_view username) {
  User u = builtin_account(kAdminID, username, msg::kAdminName);
  u.first_login_info.reset_pw = true;
  return u;
}

}  // namespace

// ordered_json keeps the insertion order, so the keys are written out in the order listed here.
nlohmann::ordered_json ToJson(const CaptchaOutput& c) {
  return {{"captcha_id", c.captcha_id}, {"master", c.master}, {"tile", c.tile}, {"w", c.w},
          {"h", c.h},                   {"x", c.x},           {"y", c.y},       {"expired", c.expired}};
}

nlohmann::ordered_json ToJson(const AppItem& a) {
  return {{"id", a.id}, {"app_id", a.app_id}, {"ips", a.ips}, {"created_at", a.created_at}};
}

Core::Core(store::DB db, CoreOptions opts) : store_(std::move(db)), opts_(std::move(opts)) {}

Result<std::unique_ptr<Core>> Core::New(store::DB db, CoreOptions opts) {
  // The constructor is private, which rules out make_unique. From here on opts has been moved
  // from, so the code below reads c->opts_.
  std::unique_ptr<Core> c(new Core(std::move(db), std::move(opts)));
  // Failing to complete the tables is fatal, unlike a captcha generator that cannot be built: in
  // that case the core still starts, captcha_ stays empty and CreateCaptcha answers with the kept
  // message.
  if (auto s = c->store_.Migrate(); !s) return fail(s.error());
  auto gen = SlideCaptcha::New(c->opts_.captcha);
  if (gen) {
    c->captcha_.emplace(*gen);
  } else {
    c->captcha_error_ = gen.error().message();
    log::error("NewSlideCaptcha", {{"err", c->captcha_error_}});
  }
  return c;
}

// ---- built-in records ----

Result<void> Core::Init(std::string_view group_name, std::string_view admin_username, std::string_view admin_password) {
  auto group = store_.GetGroupByID(kAdminGroupID);
  if (!group) {
    if (!store::IsNotFound(group.error())) return fail(domain::StoreError(group.error()));
    UserGroup g;
    g.id = kAdminGroupID;
    g.name = group_name;
    g.level = 1;
    g.tree = {kAdminGroupID};
    g.sort = 1;
    g.user_count = 1;
    g.uid = 1;
    if (auto s = store_.InsertGroup(g); !s) return fail(domain::StoreError(s.error()));
  }

  struct Builtin {
    User user;
    std::string password;  // the text the stored hash is prepared from
  };
  Builtin dev{builtin_account(kDevAccountID, kDevAccountUsername, "ozt"), opts_.dev_account_seed};
  dev.user.type = User::kTypeDev;
  dev.user.limiter.ips = {{"127.0.0.1", "127.0.0.1"}};
  Builtin records[] = {
      {builtin_admin(admin_username), std::string(admin_password)},
      std::move(dev),
      {builtin_account(kApiCallerID, kApiCallerUsername, msg::kApiCallerName), RandomAlnum(20)},
  };
  for (auto& b : records) {
    auto has = store_.HasUserID(b.user.id);
    if (!has) return fail(domain::StoreError(has.error()));
    if (*has) continue;
    auto hash = HashDefaultPassword(b.password);
    if (!hash) return fail(domain::ErrServer.With(hash.error().message()));
    b.user.password = std::move(*hash);
    b.user.created_at = now();
    if (auto s = store_.InsertUser(b.user); !s) return fail(domain::StoreError(s.error()));
  }
  return {};
}

// ---- captcha ----

Result<CaptchaOutput> Core::CreateCaptcha(std::string_view username, std::string_view ip) {
  if (CaptchaDisabled()) return CaptchaOutput{};
  if (!captcha_) return fail(domain::ErrServer.With(captcha_error_));
  const int64_t keep = opts_.max_live_captchas > 0 ? opts_.max_live_captchas : kMaxLiveCaptchas;
  if (auto purged = store_.PurgeVcodes(now(), keep - 1); !purged) {
    log::error("PurgeVcodes", {{"err", purged.error().message()}});
  }
  auto puzzle = captcha_->Generate();
  if (!puzzle) return fail(domain::ErrServer.With(puzzle.error().message()));
  Vcode v;
  v.answer = std::to_string(puzzle->x) + "," + std::to_string(puzzle->y);
  if (v.answer.empty()) return fail(domain::ErrServer.With(msg::kCaptchaEmptyQA, msg::kCaptchaMakeFailed));
  v.created_at = now();
  v.expires_at = v.created_at.Add(chr::seconds(kCaptchaLifetimeSeconds));
  v.remark = msg::kCaptchaRemarkLogin;
  v.ip = ip;
  v.key = username;
  if (auto s = store_.InsertVcode(v); !s) {
    return fail(domain::ErrStore.Withf(msg::kCaptchaInsert, s.error().what()));
  }
  CaptchaOutput out;
  out.captcha_id = v.id;
  out.master = DataURL("image/jpeg", puzzle->master_jpeg);
  out.tile = DataURL("image/png", puzzle->tile_png);
  out.w = puzzle->w;
  out.h = puzzle->h;
  out.x = 0;
  out.y = puzzle->y;
  out.expired = kCaptchaLifetimeSeconds;
  return out;
}

Result<void> Core::CheckCaptcha(int64_t id, std::string_view answer) {
  // Taken before the answer is looked at: a wrong answer spends the captcha as well, so
  // its position cannot be found by trying.
  auto taken = store_.TakeVcode(id);
  if (!taken) return fail(domain::ErrStore.With(msg::kCaptchaSpendFailed, taken.error().message()));
  if (!*taken) return fail(domain::ErrCaptchaWrong.SetMsg(msg::kCaptchaUnknown));
  const Vcode* v = &**taken;
  if (v->used_at) return fail(domain::ErrCaptchaWrong.SetMsg(msg::kCaptchaUsed));
  if (now() > v->expires_at) return fail(domain::ErrCaptchaWrong.SetMsg(msg::kCaptchaExpired));
  switch (CompareCaptchaAnswer(answer, v->answer, kCaptchaTolerance)) {
    case AnswerFault::kNone: return {};
    case AnswerFault::kLength: return fail(domain::ErrCaptchaWrong.SetMsg(msg::kCaptchaLength));
    case AnswerFault::kUnsupported: return fail(domain::ErrCaptchaWrong.SetMsg(msg::kCaptchaUnsupported));
    case AnswerFault::kMismatch: break;
  }
  return fail(domain::ErrCaptchaWrong.SetMsg(msg::kCaptchaMismatch));
}

// ---- login ----

Result<User> Core::Login(const LoginInput& in) {
  if (!CaptchaDisabled()) {
    if (in.captcha_id < 1) return fail(domain::ErrBadRequest.With(msg::kCaptchaRequired));
    // taken by one login only, whatever the outcome
    if (auto c = CheckCaptcha(in.captcha_id, in.captcha); !c) return fail(c.error());
  }
  // An unknown account, a disabled one and a wrong password answer alike (the reason is
  // logged); address limits and a lock are told only to a caller who gave the right
  // password. Each path checks one password, so none answers faster than the others.
  auto u = store_.GetUserByUsername(in.username);
  if (!u) {
    if (!store::IsNotFound(u.error())) return fail(domain::StoreError(u.error()));
    (void)CheckPassword(unknown_account_hash(), in.password);
    return fail(login_refused(in, msg::kNoAccount));
  }
  if (!u->enabled) {
    (void)CheckPassword(u->password, in.password);
    return fail(login_refused(in, msg::kAccountStopped));
  }
  if (u->IsDev()) return fail(domain::ErrAccountDisabled.SetMsg(msg::kDevNoLogin));
  const bool mac_ok = MacAllowed(u->limiter, in.mac), ip_ok = IPAllowed(u->limiter, in.ip);
  if (!mac_ok || !ip_ok) {
    const char* limit = mac_ok ? msg::kIPLimit : msg::kMacLimit;
    // not counted as a wrong password: a caller from elsewhere cannot lock the account
    if (!CheckPassword(u->password, in.password)) return fail(login_refused(in, limit));
    return fail(domain::ErrAccountDisabled.With(limit));
  }
  if (auto c = check_password(*u, in.password); !c) {
    // the lock's own answer, to the right password only; while locked, wrong passwords
    // are not counted (as before)
    if (is_locked(*u)) {
      if (CheckPassword(u->password, in.password)) return fail(c.error());
      return fail(login_refused(in, msg::kTooManyWrong));
    }
    return fail(login_refused(in, c.error().Text()));
  }

  LastLoginInfo info{in.ip, in.mac, 0, Time::Local(now().instant()).Format().substr(0, 10)};
  auto update = [st = store_, uid = u->id, info]() mutable {
    auto s = st.EditUserByID(uid, [&](User& x) -> Result<void> {
      x.last_login_info = info;
      x.password_attempts = 0;
      return ok();
    });
    if (!s) log::error("UpdateUser", {{"err", s.error().message()}, {"uid", uid}});
  };
  if (opts_.background) {
    opts_.background(std::move(update));
  } else {
    update();
  }
  return u;
}

Result<void> Core::Logout(int64_t uid) {
  if (auto s = store_.BumpTokenEpoch(uid); !s) return fail(domain::StoreError(s.error()));
  token_holder_changed(uid);
  return {};
}

// Call this only after the store write has succeeded. A listener that reloads the account on this
// call would otherwise pick up the old epoch or enabled state again.
void Core::token_holder_changed(int64_t uid) const {
  if (opts_.on_token_holder_changed) opts_.on_token_holder_changed(uid);
}

bool Core::is_locked(const User& u) const {
  const int64_t limited_at = u.last_login_info.limited_at;
  return limited_at != 0 && now().instant() < from_unix(limited_at);
}

Error Core::login_refused(const LoginInput& in, std::string_view why) {
  log::warn("login refused", {{"username", in.username}, {"ip", in.ip}, {"reason", std::string(why)}});
  return domain::ErrNameOrPasswd;
}

const std::string& Core::unknown_account_hash() {
  static const std::string hash = HashPassword(RandomAlnum(24)).value_or("");
  return hash;
}

Result<void> Core::check_password(const User& u, std::string_view password) {
  const int64_t limited_at = u.last_login_info.limited_at;
  if (is_locked(u)) {
    const std::string until = Time::Local(from_unix(limited_at)).Format();
    return fail(domain::ErrAccountDisabled.SetMsg(format(msg::kLockedUntil, until.c_str())).With(msg::kTooManyWrong));
  }
  if (auto c = CheckPassword(u.password, password); !c) return fail(wrong_password(u, c.error().message()));
  return {};
}

Error Core::wrong_password(const User& u, const std::string& check_message) {
  const int64_t n = u.password_attempts;
  chr::minutes lock{0};
  if (n == 2) {
    lock = chr::minutes(1);
  } else if (n == 5) {
    lock = chr::minutes(10);
  } else if (n >= 8) {
    lock = chr::minutes(60);
  }
  const Time t = now();
  const int64_t limited_at = unix_seconds(t) + chr::duration_cast<chr::seconds>(lock).count();
  if (auto s = store_.UpdatePasswordAttempts(u.id, limited_at); !s) {
    log::error("UpdatePasswordAttempts", {{"err", s.error().message()}, {"uid", u.id}});
  }
  if (t.instant() < from_unix(limited_at - 1)) {
    return domain::ErrAccountDisabled.SetMsg(format(msg::kLockedMinutes, static_cast<double>(lock.count())))
        .With(msg::kTooManyWrong);
  }
  if (n == 0) return domain::ErrNameOrPasswd.With(check_message);
  return domain::ErrNameOrPasswd.SetMsg(format(msg::kRemaining, static_cast<int>(2 - n % 3))).With(check_message);
}

// ---- accounts ----

Result<User> Core::CreateUser(const CreateUserInput& in, int64_t caller_id) {
  if (in.username.size() < 5) {
    return fail(domain::ErrBadRequest.SetMsg(msg::kUsernameShort).Withf(msg::kUserDetail, in.username.c_str()));
  }
  auto username = CheckName(in.username);
  if (!username) return fail(username.error());
  if (in.password.empty()) return fail(domain::ErrBadRequest.SetMsg(msg::kPasswordInvalid));
  if (char_count(in.password) < kMinPassword) return fail(domain::ErrBadRequest.SetMsg(msg::kPasswordTooSimple));
  auto macs = VaildMacs(in.macs);
  if (!macs) return fail(macs.error());
  auto ips = VaildIPs(in.ips);
  if (!ips) return fail(ips.error());

  auto group = store_.GetGroupByID(in.group_id);
  if (!group) {
    return fail(domain::ErrBadRequest.SetMsg(msg::kGroupMissing)
                    .Withf(msg::kGroupMissingDetail, static_cast<long long>(in.group_id))
                    .With(group.error().message()));
  }
  auto caller = store_.GetUserByID(caller_id);
  if (!caller) {
    return fail(domain::ErrUsedLogic.With(caller.error().message())
                    .Withf(msg::kCallerLookup, static_cast<long long>(caller_id)));
  }
  if (!caller->enabled) return fail(domain::ErrUnauthorizedToken.SetMsg(msg::kUserDisabled).SetHTTPStatus(401));
  if (caller->grade > kMaxCreatorGrade) return fail(domain::ErrUsedLogic.SetMsg(msg::kTooDeep));
  // the new account's level comes from role_id: never stronger than its creator's
  if (in.role_id != 0 && (caller->level == 0 || in.role_id < caller->level)) {
    return fail(domain::ErrPermissionDenied);
  }
  auto hash = HashPassword(in.password);
  if (!hash) return fail(domain::ErrServer.With(hash.error().message()));

  User u;
  u.name = in.name;
  u.username = *username;
  u.password = std::move(*hash);
  u.phone = in.phone;
  u.email = in.email;
  u.enabled = in.enabled;
  u.remark = in.remark;
  u.role_id = in.role_id;
  u.limiter = {std::move(*macs), std::move(*ips)};
  u.created_at = now();
  u.group_id = in.group_id;
  u.first_login_info.reset_pw = true;
  u.group_tree = group->tree;
  u.grade = caller->grade + 1;
  u.pid = caller->id;
  u.level = in.role_id;
  u.tree = caller->tree;
  u.tree.push_back(caller->id);
  if (auto s = store_.CreateUser(u); !s) {
    if (store::IsDuplicatedKey(s.error())) {
      return fail(domain::ErrBadRequest.SetMsg(msg::kUsernameTaken).Withf(msg::kUsernameDetail, u.username.c_str()));
    }
    return fail(domain::ErrStore.Withf(msg::kCreateUserFailed, s.error().what()));
  }
  return u;
}

Result<void> Core::UpdateUser(int64_t caller_id, const UpdateUserInput& in, int64_t caller_level) {
  auto caller = store_.GetUserByID(caller_id);
  if (!caller) {
    return fail(domain::ErrUsedLogic.With(caller.error().message())
                    .Withf(msg::kCallerLookup, static_cast<long long>(caller_id)));
  }
  if (caller->role_id > 2) return fail(domain::ErrPermissionDenied);
  std::string hash;
  if (!in.password.empty()) {
    if (char_count(in.password) < kMinPassword) return fail(domain::ErrBadRequest.SetMsg(msg::kPasswordTooSimple));
    auto h = HashPassword(in.password);
    if (!h) return fail(domain::ErrServer.With(h.error().message()));
    hash = std::move(*h);
  }
  bool denied = false;
  bool revoked = false, changed = false;
  int64_t target = 0;
  auto s = store_.EditUserByUsername(in.username, [&](User& u) -> Result<void> {
    const bool self = u.id == caller->id;
    // an account changes itself or one weaker than itself
    if (!self && (caller->level == 0 || (u.level != 0 && u.level <= caller->level))) {
      denied = true;
      return fail("permission denied");
    }
    target = u.id;
    const bool was_enabled = u.enabled;
    const bool disabled = was_enabled && !in.enabled;
    const int64_t old_role = u.role_id;
    u.name = in.name;
    u.phone = in.phone;
    u.email = in.email;
    u.enabled = in.enabled;
    u.remark = in.remark;
    if (!self && caller_level >= 1 && caller_level <= 2) u.role_id = in.role_id;
    if (!hash.empty()) u.password = hash;
    // a new password, a disabled account or another role ends the account's logins
    revoked = disabled || !hash.empty() || u.role_id != old_role;
    if (revoked) u.token_epoch++;
    changed = revoked || u.enabled != was_enabled;
    return ok();
  });
  if (denied) return fail(domain::ErrPermissionDenied);
  if (!s) return fail(domain::StoreError(s.error()));
  if (changed) token_holder_changed(target);
  return {};
}

Result<void> Core::DelUser(int64_t caller_id, const DelUserInput& in) {
  auto caller = store_.GetUserByID(caller_id);
  if (!caller) {
    return fail(domain::ErrUsedLogic.With(caller.error().message())
                    .Withf(msg::kCallerLookup, static_cast<long long>(caller_id)));
  }
  auto target = store_.GetUserByUsername(in.username);
  if (!target) {
    return fail(domain::ErrUsedLogic.SetMsg(msg::kUserMissing)
                    .Withf(msg::kDelTargetLookup, target.error().what(), in.username.c_str()));
  }
  if (caller->role != kRoleAdmin || !(caller->level < target->level)) return fail(domain::ErrPermissionDenied);
  if (auto s = store_.DelUserByID(target->id, in.group_id, now()); !s) return fail(domain::StoreError(s.error()));
  token_holder_changed(target->id);
  if (opts_.eventer) opts_.eventer->OnDelUser(target->username);
  return {};
}

Result<void> Core::ResetPassword(int64_t caller_id, std::string_view username, std::string_view old_password,
                                 std::string_view new_password) {
  if (char_count(new_password) < kMinPassword) return fail(domain::ErrBadRequest.SetMsg(msg::kPasswordTooSimple));
  auto caller = store_.GetUserByID(caller_id);
  if (!caller) {
    return fail(domain::ErrUsedLogic.With(caller.error().message())
                    .Withf(msg::kCallerLookup, static_cast<long long>(caller_id)));
  }
  // Only the caller's own account, or at level 1 or 2 a weaker one. Checked before the
  // old password, so nobody else can count wrong passwords against (and lock) it.
  if (username != caller->username && !administers_others(*caller)) return fail(domain::ErrPermissionDenied);
  auto u = store_.GetUserByUsername(username);
  if (!u) return fail(domain::ErrStore.SetMsg(msg::kUserMissing).Withf(msg::kResetLookup, u.error().what()));
  if (u->id != caller->id && u->level != 0 && u->level <= caller->level) return fail(domain::ErrPermissionDenied);
  if (!u->enabled) return fail(domain::ErrUnauthorizedToken);
  // the old password is the proof: a locked account is refused and wrong ones count
  if (auto c = check_password(*u, old_password); !c) return c;
  auto hash = HashPassword(new_password);
  if (!hash) return fail(domain::ErrServer.With(hash.error().message()));
  auto s = store_.EditUserByID(u->id, [&](User& x) -> Result<void> {
    x.password = *hash;
    x.password_attempts = 0;
    x.last_login_info.limited_at = 0;
    x.token_epoch++;
    return ok();
  });
  if (!s) return fail(domain::StoreError(s.error()));
  token_holder_changed(u->id);
  return {};
}

Result<void> Core::ResetUsername(int64_t caller_id, const ResetUsernameInput& in) {
  if (in.username.size() < 5) {
    return fail(domain::ErrBadRequest.SetMsg(msg::kUsernameShort).Withf(msg::kUserDetail, in.username.c_str()));
  }
  if (char_count(in.password) < kMinPassword) return fail(domain::ErrBadRequest.SetMsg(msg::kPasswordTooSimple));
  auto hash = HashPassword(in.password);
  if (!hash) return fail(domain::ErrServer.With(hash.error().message()));
  auto s = store_.EditUserByID(caller_id, [&](User& x) -> Result<void> {
    x.password = *hash;
    x.username = in.username;
    x.password_attempts = 0;
    x.last_login_info.limited_at = 0;
    x.first_login_info.reset_pw = false;
    x.token_epoch++;  // a new password ends the logins made with the old one
    return ok();
  });
  if (!s) {
    if (store::IsNotFound(s.error())) return fail(domain::ErrNotFound.With(msg::kUserMissing));
    return fail(domain::ErrStore.Withf(msg::kResetUsernameFailed, s.error().what()));
  }
  token_holder_changed(caller_id);
  return {};
}

Result<UserPage> Core::FindUsers(int64_t caller_id, const FindUsersInput& in) {
  auto group = store_.GetGroupByID(in.group_id);
  if (!group) {
    if (store::IsNotFound(group.error())) return fail(domain::ErrNotFound.SetMsg(msg::kGroupMissing));
    return fail(domain::StoreError(group.error()));
  }
  auto caller = store_.GetUserByID(caller_id);
  if (!caller) return fail(domain::StoreError(caller.error()));
  if (in.level != 0 && !(caller->level < in.level)) return fail(domain::ErrPermissionDenied);
  UserFilter f;
  f.username_contains = in.username;
  f.enabled = parse_bool(in.enabled);
  f.level_above = caller->level;
  f.level = in.level;
  // an account without a level sees itself only
  if (caller->level == 0) f.id = caller->id;
  UserPage page;
  auto total = store_.FindUsers(f, in.Limit(), in.Offset(), page.items);
  if (!total) return fail(domain::StoreError(total.error()));
  page.total = *total;
  return page;
}

// ---- API apps ----

Result<std::string> Core::CreateApp(int64_t caller_id, std::string_view app_id, const std::vector<std::string>& ips) {
  auto caller = app_caller(caller_id);
  if (!caller) return fail(caller.error());
  auto name = CheckName(app_id);
  if (!name) return fail(name.error());
  auto ranges = VaildIPs(SingleAddressRanges(ips));
  if (!ranges) return fail(ranges.error());
  const std::string secret = RandomAlnum(24);
  auto hash = HashPassword(secret);
  if (!hash) return fail(domain::ErrServer.With(hash.error().message()));
  User u;
  u.username = *name;
  u.enabled = true;
  u.remark = msg::kAppRemark;
  u.level = 1;
  u.type = User::kTypeDev;
  u.pid = caller->id;
  u.limiter.ips = std::move(*ranges);
  u.password = std::move(*hash);
  u.created_at = now();
  if (auto s = store_.InsertUser(u); !s) {
    if (store::IsDuplicatedKey(s.error())) return fail(domain::ErrBadRequest.SetMsg(msg::kAppTaken));
    return fail(domain::StoreError(s.error()));
  }
  return secret;
}

Result<User> Core::app_caller(int64_t caller_id) {
  auto caller = store_.GetUserByID(caller_id);
  if (!caller) {
    if (store::IsNotFound(caller.error())) return fail(domain::ErrNotFound.With(msg::kUserMissing));
    return fail(domain::ErrStore.With(msg::kCallerLookupApp, caller.error().message()));
  }
  if (caller->IsDev()) return fail(domain::ErrPermissionDenied.With(msg::kDevNotAllowed));
  return caller;
}

namespace {

// Level 1 and 2 manage every API app; anyone else only the apps it created.
bool may_manage_app(const User& caller, const User& app) {
  // The test for 0 keeps an app without a recorded creator, such as the built-in developer
  // account, from matching by a zero id.
  return administers_others(caller) || (app.pid != 0 && app.pid == caller.id);
}

}  // namespace

// Edits an app account; any other account answers "ErrNotFound", an app of someone
// else "ErrPermissionDenied".
Result<void> Core::edit_app(const User& caller, int64_t app_id, const std::function<void(User&)>& change) {
  bool denied = false;
  auto s = store_.EditUserByID(app_id, [&](User& u) -> Result<void> {
    if (!u.IsDev()) return fail(std::string(store::kErrRecordNotFound));
    if (!may_manage_app(caller, u)) {
      denied = true;
      return fail("permission denied");
    }
    change(u);
    return ok();
  });
  if (denied) return fail(domain::ErrPermissionDenied.With(msg::kAppNotYours));
  if (!s) {
    if (store::IsNotFound(s.error())) return fail(domain::ErrNotFound.With(msg::kUserMissing));
    return fail(domain::StoreError(s.error()));
  }
  return {};
}

Result<void> Core::EditApp(int64_t caller_id, int64_t app_id, const std::vector<std::string>& ips) {
  auto caller = app_caller(caller_id);
  if (!caller) return fail(caller.error());
  auto ranges = VaildIPs(SingleAddressRanges(ips));
  if (!ranges) return fail(ranges.error());
  return edit_app(*caller, app_id, [&](User& u) { u.limiter.ips = *ranges; });
}

Result<std::string> Core::ResetSecret(int64_t app_id, int64_t caller_id) {
  auto caller = app_caller(caller_id);
  if (!caller) return fail(caller.error());
  const std::string secret = RandomAlnum(24);
  auto hash = HashPassword(secret);
  if (!hash) return fail(domain::ErrServer.With(hash.error().message()));
  auto s = edit_app(*caller, app_id, [&](User& u) {
    u.password = *hash;
    u.password_attempts = 0;
    u.last_login_info.limited_at = 0;
    u.token_epoch++;
  });
  if (!s) return fail(s.error());
  token_holder_changed(app_id);
  return secret;
}

Result<void> Core::DeleteApp(int64_t app_id, int64_t caller_id) {
  auto caller = app_caller(caller_id);
  if (!caller) return fail(caller.error());
  if (app_id == kDevAccountID) return fail(domain::ErrPermissionDenied.SetMsg(msg::kBuiltinAccount));
  auto app = store_.GetUserByID(app_id);
  if (!app) {
    if (store::IsNotFound(app.error())) return {};  // nothing to delete
    return fail(domain::StoreError(app.error()));
  }
  if (!app->IsDev()) return {};  // not an app: left untouched
  if (!may_manage_app(*caller, *app)) return fail(domain::ErrPermissionDenied.With(msg::kAppNotYours));
  if (auto r = store_.DeleteApp(app_id, now()); !r) return fail(domain::StoreError(r.error()));
  token_holder_changed(app_id);
  return {};
}

Result<AppPage> Core::FindApps(int64_t caller_id, int64_t limit, int64_t offset) {
  auto caller = app_caller(caller_id);
  if (!caller) return fail(caller.error());
  std::optional<int64_t> creator;
  if (!administers_others(*caller)) creator = caller->id;
  std::vector<User> users;
  auto total = store_.FindApps(creator, limit, offset, users);
  if (!total) return fail(domain::StoreError(total.error()));
  AppPage page;
  page.total = *total;
  for (const auto& u : users) {
    AppItem item{u.id, u.username, {}, u.created_at};
    for (const auto& r : u.limiter.ips) item.ips.push_back(r.start);
    page.items.push_back(std::move(item));
  }
  return page;
}

// ---- forgot password ----

Result<void> ResetAdministrator(store::DB db, std::string_view admin_password) {
  UserStore st(std::move(db));
  if (auto s = st.Migrate(); !s) return s;
  auto hash = HashDefaultPassword(admin_password);
  if (!hash) return fail(hash.error());
  auto first = st.GetFirstUser();
  if (!first) {
    if (!store::IsNotFound(first.error())) return fail(first.error());
    User u = builtin_admin(kAdminUsername);
    auto taken = st.HasUserID(kAdminID);
    if (!taken) return fail(taken.error());
    if (*taken) u.id = 0;
    u.password = *hash;
    if (auto s = st.InsertUser(u); !s) return s;
    first = std::move(u);
  }
  return st.EditUserByID(first->id, [&](User& u) -> Result<void> {
    u.username = kAdminUsername;
    u.password = *hash;
    u.token_epoch++;
    return ok();
  });
}

}  // namespace tuv::account
