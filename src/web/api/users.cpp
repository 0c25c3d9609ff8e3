// Routes of the account core: captcha, login, logout, token refresh, users and API apps.
//
// Every core operation blocks (SQLite, bcrypt, picture encoding) and runs on the
// blocking pool; the handlers only bind, check and answer.
//
// Their installer also installs the holder check of login tokens (the account exists, is
// enabled, and the token's epoch is current) behind every authenticated route, and
// throttles captcha requests and login attempts per client address.

#include <charconv>
#include <chrono>

#include "account/core.hpp"
#include "account/token_guard.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "web/api/api.hpp"
#include "web/audit.hpp"
#include "web/bind.hpp"
#include "web/middleware.hpp"
#include "web/throttle.hpp"
#include "web/token.hpp"

namespace tuv::web::api {

namespace {

using account::Core;
using CorePtr = std::shared_ptr<Core>;
using GuardPtr = std::shared_ptr<account::TokenGuard>;

// Has to stay equal to kLoginTimeoutSeconds: this value sets the token's expiry and expired_at,
// the other is reported as timeout_s. Six hours are 6 * 3600 = 21600 seconds.
constexpr std::chrono::hours kLoginLifetime{6};
constexpr int64_t kLoginTimeoutSeconds = 6 * 3600;

// ---- request records

struct CaptchaIn {
  std::string username;
  // The only field of these records bound as Required; the others leave empty values to the
  // handlers or the core.
  void Bind(Binder& b) { b.Field("username", username, Required); }
};

struct LoginIn {
  // The address field `ip` is deliberately left out of Bind: login sets it from the request
  // context, so a body cannot supply it.
  account::LoginInput in;
  void Bind(Binder& b) {
    b.Field("username", in.username);
    b.Field("password", in.password);
    b.Field("captcha", in.captcha);
    b.Field("captcha_id", in.captcha_id);
    b.Field("mac", in.mac);
  }
};

// An address range of a JSON body: {"start": "...", "end": "..."}.
bool ranges_from(const nlohmann::json& j, std::vector<account::IPRange>& out) {
  // A null value counts as no ranges. Results are appended to `out`, and on false it may already
  // hold the entries read before the bad one, so a caller must not use it then.
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  for (const auto& r : j) {
    if (!r.is_object()) return false;
    account::IPRange range;
    // A missing or null key passes and leaves the string empty; only a value of another type, such
    // as a number, fails. An entry with just a start therefore becomes a range with an empty end.
    auto text = [&r](const char* key, std::string& v) {
      auto it = r.find(key);
      if (it == r.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      v = it->get<std::string>();
      return true;
    };
    if (!text("start", range.start) || !text("end", range.end)) return false;
    out.push_back(std::move(range));
  }
  return true;
}

struct CreateUserIn {
  account::CreateUserInput in;
  nlohmann::json ips;
  Result<void> Validate() const {
    std::vector<account::IPRange> ranges;
    if (!ranges_from(ips, ranges)) return fail("正文包含不正确的格式类型 \"ips\"");
    return ok();
  }
  void Bind(Binder& b) {
    b.Field("name", in.name);
    b.Field("username", in.username);
    b.Field("password", in.password);
    b.Field("group_id", in.group_id);
    b.Field("phone", in.phone);
    // the e-mail key is matched whatever its case
    b.Field("Email", in.email);
    if (in.email.empty()) b.Field("email", in.email);
    if (in.email.empty()) b.Field("EMAIL", in.email);
    b.Field("enabled", in.enabled);
    b.Field("remark", in.remark);
    b.Field("role_id", in.role_id);
    b.Field("ips", ips);
    b.Field("macs", in.macs);
  }
};

struct UpdateUserIn {
  // The username is not among the bound keys; update_user takes it from the path.
  account::UpdateUserInput in;
  void Bind(Binder& b) {
    b.Field("name", in.name);
    b.Field("phone", in.phone);
    b.Field("password", in.password);
    b.Field("enabled", in.enabled);
    b.Field("email", in.email);
    b.Field("remark", in.remark);
    b.Field("role_id", in.role_id);
  }
};

struct FindUsersIn {
  account::FindUsersInput in;
  void Bind(Binder& b) {
    // The input record itself serves as the pager, so paging and filters reach the core in one
    // object.
    b.Pager(in);
    b.Field("username", in.username);
    b.Field("role_id", in.role_id);
    b.Field("enabled", in.enabled);
    b.Field("group_id", in.group_id);
    b.Field("level", in.level);
  }
};

struct ResetUsernameIn {
  account::ResetUsernameInput in;
  void Bind(Binder& b) {
    b.Field("username", in.username);
    b.Field("password", in.password);
  }
};

struct PasswordChangeIn {
  std::string password;
  std::string new_password;
  void Bind(Binder& b) {
    b.Field("password", password);
    b.Field("new_password", new_password);
  }
};

struct AppIn {
  // Shared by create_app and edit_app. The latter reads only the ips, so an app_id in an edit
  // request has no effect.
  std::string app_id;
  std::vector<std::string> ips;
  void Bind(Binder& b) {
    b.Field("app_id", app_id);
    b.Field("ips", ips);
  }
};

struct AppListIn {
  PagerFilter page;
  void Bind(Binder& b) { b.Pager(page); }
};

// ---- helpers

// The decoding failure of a JSON body: its message and the request's Content-Type.
Error body_error(const Context& c, const std::string& message) {
  // The second text quotes the Content-Type that arrived, so a client that sent a form where JSON
  // was expected can see it from the answer.
  return domain::ErrBadRequest.With(message, "请检查请求类型 " + std::string(c.Header("Content-Type")));
}

nlohmann::ordered_json user_json(const account::User& u) { return account::ToJson(u); }

// Signs a login token for the claims data under the holder's token epoch (a token made
// while the first-login reset is pending serves that reset only); logs and answers
// "ErrServer" on failure.
Result<nlohmann::ordered_json> sign(const std::string& secret, const nlohmann::json& data, int64_t token_epoch,
                                    bool reset_pending = false) {
  std::vector<TokenOption> options{WithExpires(kLoginLifetime), WithTokenEpoch(token_epoch)};
  if (reset_pending) options.push_back(WithResetPending());
  auto token = NewToken(data, secret, options);
  if (!token) {
    log::error("NewToken", {{"err", token.error().message()}});
    return std::unexpected(domain::ErrServer);
  }
  const auto expires = std::chrono::system_clock::now() + kLoginLifetime;
  return nlohmann::ordered_json{
      {"token", *token},
      {"expired_at", std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count()},
      {"timeout_s", kLoginTimeoutSeconds}};
}

// ---- handlers

asio::awaitable<void> captcha(CorePtr core, Context& c) {
  CaptchaIn in;
  if (auto err = BindJSON(c, in)) {
    Fail(c, domain::ErrBadRequest.With(*err));
    co_return;
  }
  // Read before the work is handed over, so the lambda uses this string and the pool thread does
  // not touch the request context.
  const std::string ip = c.ClientIP();
  // Capturing locals by reference works because this coroutine stays suspended, with its frame
  // alive, until run_blocking completes. The handlers below rely on the same; a call that was not
  // awaited would leave the references dangling.
  auto make = [&core, &in, &ip] { return core->CreateCaptcha(in.username, ip); };
  auto out = co_await run_blocking(make);
  if (!out) {
    Fail(c, out.error());
    co_return;
  }
  Success(c, account::ToJson(*out));
}

struct LoginResult {
  account::User user;
  account::UserGroup group;
};

asio::awaitable<Result<nlohmann::ordered_json>> login(CorePtr core, std::string secret, Context& c, LoginIn& req) {
  req.in.ip = c.ClientIP();
  auto check = [&core, &req]() -> Result<LoginResult> {
    auto user = core->Login(req.in);
    if (!user) return std::unexpected(user.error());
    auto group = core->store().GetGroupByID(user->group_id);
    if (!group) return std::unexpected(domain::ErrStore.SetMsg(group.error().message()));
    return LoginResult{std::move(*user), std::move(*group)};
  };
  auto found = co_await run_blocking(check);
  if (!found) co_return std::unexpected(found.error());
  const account::User& u = found->user;
  AuditAccount(c, u.id);
  nlohmann::json data = {{"username", u.username}, {"uid", u.id},   {"level", u.level},
                         {"role_id", u.level == 1 && u.role_id == 0 ? 1 : u.role_id},
                         {"role", u.role},         {"groupID", u.group_id}};
  const bool reset_pending = u.first_login_info.reset_pw && u.level == 1;
  auto out = sign(secret, data, u.token_epoch, reset_pending);
  if (!out) co_return out;
  (*out)["user"] = nlohmann::ordered_json{{"id", u.id},     {"username", u.username}, {"rgroup_id", 0},
                                          {"name", u.name}, {"role", u.role},         {"level", u.level}};
  (*out)["is_reset_account"] = reset_pending;
  co_return out;
}

// The authentication middleware has checked that the holder still stands and that the
// token's epoch is current, so the new token carries the same epoch.
asio::awaitable<Result<nlohmann::ordered_json>> refresh_token(std::string secret, Context& c, LoginIn&) {
  nlohmann::json data = {{"username", c.GetString("username")}, {"uid", ContextInt(c, "uid")},
                         {"level", ContextInt(c, "level")},     {"role_id", ContextInt(c, "role_id")},
                         {"role", c.GetString("role")},         {"groupID", ContextInt(c, "groupID")}};
  co_return sign(secret, data, ContextInt(c, kTokenEpochKey));
}

// Without a token (or with one that no longer counts) there is nothing to end; with a
// valid one (also one made while the first-login reset is pending), every login of its
// holder ends, and with them its open terminals and event streams. The answer is the
// same either way.
asio::awaitable<void> logout(CorePtr core, std::string secret, std::shared_ptr<const LoginCheck> check, Context& c) {
  const std::string token = BearerToken(c);
  if (!token.empty()) {
    auto payload = co_await CheckLoginToken(token, secret, check.get(), /*reset_allowed=*/true);
    if (payload) {
      const auto data = payload->find("Data");
      const int64_t uid = data != payload->end() && data->is_object() && data->contains("uid")
                              ? JsonInt(&(*data)["uid"])
                              : 0;
      if (uid != 0) {
        auto done = co_await run_blocking([&core, uid] { return core->Logout(uid); });
        if (!done) {
          Fail(c, done.error());
          co_return;
        }
      }
    }
  }
  Success(c, {{"url", "/cloud"}});
}

// The holder check of login tokens: from the guard's memory when it is fresh, else
// from the database on the blocking pool.
asio::awaitable<Result<void>> check_holder(GuardPtr guard, LoginFacts f) {
  const account::TokenClaimFacts facts{f.uid, f.token_epoch};
  if (auto hit = guard->Cached(facts)) co_return *hit;
  co_return co_await run_blocking([&guard, facts] { return guard->Check(facts); });
}

asio::awaitable<Result<nlohmann::ordered_json>> find_users(CorePtr core, Context& c, FindUsersIn& req) {
  req.in.group_id = account::kAdminGroupID;
  const int64_t caller = ContextInt(c, "uid");
  auto find = [&core, &req, caller] { return core->FindUsers(caller, req.in); };
  auto page = co_await run_blocking(find);
  if (!page) co_return std::unexpected(page.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& u : page->items) items.push_back(user_json(u));
  co_return nlohmann::ordered_json{{"total", page->total}, {"items", std::move(items)}};
}

asio::awaitable<Result<nlohmann::ordered_json>> create_user(CorePtr core, Context& c, CreateUserIn& req) {
  req.in.group_id = account::kAdminGroupID;
  ranges_from(req.ips, req.in.ips);  // checked by Validate
  const int64_t caller = ContextInt(c, "uid");
  auto create = [&core, &req, caller] { return core->CreateUser(req.in, caller); };
  auto user = co_await run_blocking(create);
  if (!user) co_return std::unexpected(user.error());
  co_return user_json(*user);
}

asio::awaitable<Result<nlohmann::ordered_json>> update_user(CorePtr core, Context& c, UpdateUserIn& req) {
  req.in.username = c.Param("username");
  const int64_t caller = ContextInt(c, "uid");
  const int64_t level = ContextInt(c, "level");
  auto update = [&core, &req, caller, level] { return core->UpdateUser(caller, req.in, level); };
  auto done = co_await run_blocking(update);
  if (!done) co_return std::unexpected(done.error());
  const auto& in = req.in;
  co_return nlohmann::ordered_json{{"name", in.name},   {"phone", in.phone},   {"password", ""},
                                   {"enabled", in.enabled}, {"email", in.email}, {"remark", in.remark},
                                   {"role_id", in.role_id}};
}

asio::awaitable<Result<std::string>> delete_user(CorePtr core, Context& c, Empty&) {
  account::DelUserInput in{c.Param("username"), account::kAdminGroupID};
  const int64_t caller = ContextInt(c, "uid");
  auto del = [&core, &in, caller] { return core->DelUser(caller, in); };
  auto done = co_await run_blocking(del);
  if (!done) co_return std::unexpected(done.error());
  co_return in.username;
}

asio::awaitable<void> reset_password(CorePtr core, Context& c) {
  PasswordChangeIn in;
  if (auto err = BindJSON(c, in)) {
    Fail(c, body_error(c, *err));
    co_return;
  }
  auto v = NewValidator();
  v.Check(!in.password.empty(), "password", "不能为空");
  v.Check(in.password.size() >= 8, "password", "长度不能小于8");
  v.Check(in.new_password.size() >= account::kMinPassword, "new_password", "长度不能小于12");
  if (!v.Valid()) {
    Error err = domain::ErrBadRequest;
    for (auto& line : v.List()) err = err.With(std::move(line));
    Fail(c, err);
    co_return;
  }
  const std::string username = c.Param("username");
  const int64_t caller = ContextInt(c, "uid");
  auto reset = [&core, &in, &username, caller] {
    return core->ResetPassword(caller, username, in.password, in.new_password);
  };
  auto done = co_await run_blocking(reset);
  if (!done) {
    Fail(c, done.error());
    co_return;
  }
  Success(c, {{"id", username}});
}

asio::awaitable<Result<nlohmann::ordered_json>> reset_account(CorePtr core, Context& c, ResetUsernameIn& req) {
  const std::string segment = c.Param("username");
  int64_t id = 0;
  auto [p, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), id);
  if (segment.empty() || ec != std::errc() || p != segment.data() + segment.size())
    co_return std::unexpected(domain::ErrBadRequest.SetMsg("请输入正确的用户ID"));
  const int64_t caller = ContextInt(c, "uid");
  if (id != caller) co_return std::unexpected(domain::ErrBadRequest.SetMsg("没有操作资源的权限"));
  auto reset = [&core, &req, caller] { return core->ResetUsername(caller, req.in); };
  auto done = co_await run_blocking(reset);
  if (!done) co_return std::unexpected(done.error());
  co_return nlohmann::ordered_json{{"user_id", caller}};
}

asio::awaitable<void> create_app(CorePtr core, Context& c) {
  AppIn in;
  if (auto err = BindJSON(c, in)) {
    Fail(c, body_error(c, *err));
    co_return;
  }
  // The minimum is five bytes: "abcd" is refused here, "abcde" goes on to the core.
  if (in.app_id.size() < 5) {
    Fail(c, domain::ErrBadRequest.SetMsg("AppID 长度不能小于 5 "));
    co_return;
  }
  const int64_t caller = ContextInt(c, "uid");
  auto create = [&core, &in, caller] { return core->CreateApp(caller, in.app_id, in.ips); };
  auto secret = co_await run_blocking(create);
  if (!secret) {
    Fail(c, secret.error());
    co_return;
  }
  Success(c, {{"secret", *secret}});
}

asio::awaitable<void> reset_secret(CorePtr core, Context& c) {
  const int64_t id = PathID(c, "id");
  const int64_t caller = ContextInt(c, "uid");
  // ResetSecret and DeleteApp take the app id first and the caller second, while EditApp takes the
  // caller first. Both values are int64_t, so the compiler does not notice a swap.
  auto reset = [&core, id, caller] { return core->ResetSecret(id, caller); };
  auto secret = co_await run_blocking(reset);
  if (!secret) {
    Fail(c, secret.error());
    co_return;
  }
  Success(c, {{"secret", *secret}});
}

asio::awaitable<void> edit_app(CorePtr core, Context& c) {
  AppIn in;
  if (auto err = BindJSON(c, in)) {
    Fail(c, body_error(c, *err));
    co_return;
  }
  const int64_t id = PathID(c, "id");
  const int64_t caller = ContextInt(c, "uid");
  // Passes only the address list on; the app is chosen by the path id, and the caller goes along
  // for the core to judge.
  auto edit = [&core, &in, id, caller] { return core->EditApp(caller, id, in.ips); };
  auto done = co_await run_blocking(edit);
  if (!done) {
    Fail(c, done.error());
    co_return;
  }
  Success(c, {{"id", id}});
}

asio::awaitable<void> find_apps(CorePtr core, Context& c) {
  AppListIn in;
  if (auto err = BindQuery(c, in)) {
    Fail(c, body_error(c, *err));
    co_return;
  }
  // The pager is turned into plain numbers first, so the lambda can hold them by value.
  const int64_t limit = in.page.Limit(), offset = in.page.Offset();
  const int64_t caller = ContextInt(c, "uid");
  auto find = [&core, caller, limit, offset] { return core->FindApps(caller, limit, offset); };
  auto page = co_await run_blocking(find);
  if (!page) {
    Fail(c, page.error());
    co_return;
  }
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& a : page->items) items.push_back(account::ToJson(a));
  Success(c, {{"items", std::move(items)}, {"total", page->total}});
}

asio::awaitable<void> delete_app(CorePtr core, Context& c) {
  const int64_t id = PathID(c, "id");
  // This one id is refused for every caller before the core is asked.
  if (id == account::kDevAccountID) {
    Fail(c, domain::ErrPermissionDenied.SetMsg("此账号不允许操作"));
    co_return;
  }
  const int64_t caller = ContextInt(c, "uid");
  auto del = [&core, id, caller] { return core->DeleteApp(id, caller); };
  auto done = co_await run_blocking(del);
  if (!done) {
    Fail(c, done.error());
    co_return;
  }
  Success(c, {{"id", id}});
}

}  // namespace

Result<std::pair<std::shared_ptr<account::Core>, std::shared_ptr<account::TokenGuard>>> BuildAccounts(
    const Services& s, std::shared_ptr<OpenSessions> sessions) {
  // The guard reads the users table through its own handle.
  auto guard = std::make_shared<account::TokenGuard>(
      [st = account::UserStore(s.db)](int64_t uid) mutable { return st.GetTokenHolder(uid); });
  account::CoreOptions opts;
  opts.dev_account_seed = s.cfg.Settings.DevAccountSeed;
  if (s.io) {
    opts.background = [ex = s.io](std::function<void()> update) {
      asio::post(BlockingPoolOf(ex), std::move(update));
    };
  }
  opts.on_token_holder_changed = [guard, sessions = std::move(sessions)](int64_t uid) {
    guard->Invalidate(uid);
    if (sessions) sessions->End(uid);
  };
  auto made = Core::New(s.db, std::move(opts));
  if (!made) return fail(made.error());
  CorePtr core = std::move(*made);
  core->SetCaptchaDisabled(false);
  if (auto done = core->Init("admin", account::kAdminUsername, s.cfg.Settings.AdminPassword); !done)
    log::error("Init", {{"err", done.error().Text()}});
  return std::pair{core, guard};
}

void InstallUserRoutes(RouteSetup& setup, const std::shared_ptr<Services>& s) {
  CorePtr core = s->users;
  GuardPtr guard = s->token_guard;
  std::shared_ptr<const LoginCheck> check = setup.login_check;
  if (setup.login_check) {
    setup.login_check->Install([guard](LoginFacts f) { return check_holder(guard, f); });
  }

  auto per_address = [](int64_t per_minute) {
    AddressThrottle::Options o;
    o.per_minute = per_minute;
    return std::make_shared<AddressThrottle>(std::move(o));
  };
  HandlerFunc captcha_limit = Throttle(per_address(s->cfg.Settings.CaptchaPerMinute));
  HandlerFunc login_limit = Throttle(per_address(s->cfg.Settings.LoginPerMinute));

  auto& v1 = setup.v1;
  const HandlerFunc& auth = setup.auth;
  v1.POST("/captcha", captcha_limit, [core](Context& c) { return captcha(core, c); });
  const std::string secret = setup.secret;
  v1.POST("/login", login_limit,
          WrapH([core, secret](Context& c, LoginIn& in) { return login(core, secret, c, in); }));
  v1.POST("/logout", [core, secret, check](Context& c) { return logout(core, secret, check, c); });
  v1.POST("/refresh-token", auth,
          WrapH([secret](Context& c, LoginIn& in) { return refresh_token(secret, c, in); }));

  v1.GET("/users", auth, WrapH([core](Context& c, FindUsersIn& in) { return find_users(core, c, in); }));
  v1.POST("/users", auth, AuthLevel(2),
          WrapH([core](Context& c, CreateUserIn& in) { return create_user(core, c, in); }));
  v1.PUT("/users/:username", auth, WrapH([core](Context& c, UpdateUserIn& in) { return update_user(core, c, in); }));
  v1.DELETE("/users/:username", auth, WrapH([core](Context& c, Empty& in) { return delete_user(core, c, in); }));
  v1.PUT("/users/:username/reset-password", auth, [core](Context& c) { return reset_password(core, c); });
  // the one route a token made while the first-login reset is pending may call
  const HandlerFunc reset_auth = AuthCheck{setup.secret, setup.login_check, /*reset_allowed=*/true};
  v1.PUT("/users/:username/reset-account", reset_auth,
         WrapH([core](Context& c, ResetUsernameIn& in) { return reset_account(core, c, in); }));

  v1.POST("/users/apps", auth, [core](Context& c) { return create_app(core, c); });
  v1.PUT("/users/apps/:id/reset", auth, [core](Context& c) { return reset_secret(core, c); });
  v1.PUT("/users/apps/:id", auth, [core](Context& c) { return edit_app(core, c); });
  v1.GET("/users/apps", auth, [core](Context& c) { return find_apps(core, c); });
  v1.DELETE("/users/apps/:id", auth, [core](Context& c) { return delete_app(core, c); });
}

}  // namespace tuv::web::api
