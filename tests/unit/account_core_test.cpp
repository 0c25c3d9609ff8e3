// The account core over a real database: built-in records, captchas, logins, account
// administration, API apps, token epochs and the forgotten password.
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>

#include <openssl/evp.h>

#include "account/core.hpp"
#include "account/password.hpp"
#include "account_util.hpp"
#include "store/store.hpp"

using namespace tuv;
using namespace tuv::account;
using namespace tuv::account::account_util;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAdminPassword = "quxol";
constexpr const char* kSeed = "seed-for-the-developer-account";

std::string unbase64(std::string_view url, std::string_view prefix) {
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  url.remove_prefix(prefix.size());
  std::string out(url.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(url.data()),
                          static_cast<int>(url.size()));
  EXPECT_GT(n, 0);
  while (url.ends_with('=')) {
    url.remove_suffix(1);
    n--;
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

struct AccountTest : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tuv_account_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    RegisterTables();
    auto d = store::OpenDB((dir / "data.db").string());
    ASSERT_TRUE(d) << d.error().message();
    db = *d;
    clock = Time::Now();
    ASSERT_TRUE(make_core());
    ASSERT_TRUE(core->Init("admin", "admin", kAdminPassword));
  }
  void TearDown() override {
    core.reset();
    db.reset();
    fs::remove_all(dir);
  }

  bool make_core() {
    CoreOptions o;
    o.dev_account_seed = kSeed;
    o.now = [this] { return clock; };
    o.background = [](std::function<void()> f) { f(); };
    o.on_token_holder_changed = [this](int64_t uid) { revoked.push_back(uid); };
    o.max_live_captchas = max_live_captchas;
    auto c = Core::New(db, o);
    if (c) core = std::move(*c);
    return c.has_value();
  }

  UserStore& st() { return core->store(); }

  // A captcha row with a known answer, issued now.
  int64_t issue_captcha(const std::string& answer = "100,50") {
    Vcode v;
    v.answer = answer;
    v.created_at = clock;
    v.expires_at = clock.Add(180s);
    EXPECT_TRUE(st().InsertVcode(v));
    return v.id;
  }

  Result<User> login(const std::string& username, const std::string& typed, const std::string& ip = "127.0.0.1",
                     const std::string& mac = "") {
    return core->Login(LoginInput{username, Sha256Hex(typed), "100,50", issue_captcha(), mac, ip});
  }

  Result<User> create(const std::string& username, const std::string& typed, int64_t role_id = 2,
                      std::vector<IPRange> ips = {}, std::vector<std::string> macs = {}) {
    CreateUserInput in;
    in.name = "Name of " + username;
    in.username = username;
    in.password = Sha256Hex(typed);
    in.group_id = kAdminGroupID;
    in.enabled = true;
    in.role_id = role_id;
    in.ips = std::move(ips);
    in.macs = std::move(macs);
    return core->CreateUser(in, kAdminID);
  }

  User get(const std::string& username) {
    auto u = st().GetUserByUsername(username);
    EXPECT_TRUE(u) << username;
    return u.value_or(User{});
  }

  int64_t epoch(int64_t id) {
    store::Args args{id};
    return db->QueryInt("SELECT token_epoch FROM users WHERE id=?", args).value_or(-1);
  }

  int64_t captcha_rows() { return db->QueryInt("SELECT count(*) FROM vcodes").value_or(-1); }

  fs::path dir;
  store::DB db;
  Time clock;
  std::unique_ptr<Core> core;
  std::vector<int64_t> revoked;  // accounts the core reported as changed for the token check
  int64_t max_live_captchas = 0;
};

// ---- built-in records and rows ----

TEST_F(AccountTest, InitCreatesTheBuiltInRecordsOnce) {
  ASSERT_TRUE(core->Init("admin", "admin", "other password"));  // a second start adds and changes nothing
  auto count = db->QueryInt("SELECT count(*) FROM users");
  EXPECT_EQ(count.value_or(-1), 3);
  EXPECT_EQ(db->QueryInt("SELECT count(*) FROM user_groups").value_or(-1), 1);

  auto group = st().GetGroupByID(kAdminGroupID);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->name, "admin");
  EXPECT_EQ(group->tree, std::vector<int64_t>{111});
  EXPECT_EQ(group->user_count, 1);
  EXPECT_EQ(group->level, 1);

  auto admin = st().GetUserByID(kAdminID);
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->username, "admin");
  EXPECT_EQ(admin->name, "Manager");
  EXPECT_EQ(admin->remark, "系统创建");
  EXPECT_TRUE(admin->first_login_info.reset_pw);
  EXPECT_EQ(admin->group_tree, std::vector<int64_t>{1});
  EXPECT_TRUE(admin->tree.empty());
  EXPECT_TRUE(admin->password.starts_with("$2b$06$"));
  EXPECT_TRUE(CheckPassword(admin->password, Sha256Hex(kAdminPassword)));

  auto dev = st().GetUserByID(kDevAccountID);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->username, "administrator");
  EXPECT_EQ(dev->type, "dev");
  EXPECT_EQ(dev->limiter.ips, (std::vector<IPRange>{{"127.0.0.1", "127.0.0.1"}}));
  EXPECT_TRUE(CheckPassword(dev->password, Sha256Hex(kSeed)));

  auto api = st().GetUserByID(kApiCallerID);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->username, "api_admin");
  EXPECT_EQ(api->name, "接口调用");
}

TEST_F(AccountTest, SubRecordColumnsReadNullAsEmptyAndRefuseBadJson) {
  ASSERT_TRUE(db->Exec("UPDATE users SET last_login_info=NULL, limiter=NULL, tree=NULL WHERE id=222"));
  auto u = st().GetUserByID(kAdminID);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->last_login_info.limited_at, 0);
  EXPECT_TRUE(u->limiter.ips.empty());

  ASSERT_TRUE(db->Exec("UPDATE users SET limiter='{\"ips\":' WHERE id=222"));
  EXPECT_FALSE(st().GetUserByID(kAdminID));
}

// ---- captcha ----

TEST_F(AccountTest, CaptchaAnswerWithinFourPixelsPasses) {
  struct Case {
    std::string answer;
    const char* msg;  // nullptr: passes
  } cases[] = {
      {"100,50", nullptr},        {"104,46", nullptr},          {"96,54", nullptr},
      {"+100,50", nullptr},       {"105,50", "验证码不匹配"},   {"100,45", "验证码不匹配"},
      {"95,55", "验证码不匹配"},  {"100", "验证码长度不匹配"},  {"100,50,1", "验证码长度不匹配"},
      {"", "验证码长度不匹配"},   {"a,50", "不支持的验证码"},   {"100, 50", "不支持的验证码"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const int64_t id = issue_captcha("100,50");
    auto r = core->CheckCaptcha(id, c.answer);
    if (!c.msg) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      expect_refused(r, domain::ErrCaptchaWrong, c.msg);
    }
  }
}

TEST_F(AccountTest, CaptchaUnknownUsedAndExpired) {
  expect_refused(core->CheckCaptcha(9999, "1,1"), domain::ErrCaptchaWrong, "验证码不存在");

  // a login spends the captcha even when its password is wrong: the row is gone
  const int64_t id = issue_captcha();
  auto first = core->Login(LoginInput{"admin", Sha256Hex("wrong"), "100,50", id, "", "127.0.0.1"});
  expect_refused(first, domain::ErrNameOrPasswd, "用户名或密码错误", {});  // the reason is only logged
  EXPECT_FALSE(st().GetVcodeByID(id));
  auto second = core->Login(LoginInput{"admin", Sha256Hex(kAdminPassword), "100,50", id, "", "127.0.0.1"});
  expect_refused(second, domain::ErrCaptchaWrong, "验证码不存在");

  const int64_t old = issue_captcha();
  clock = clock.Add(181s);
  expect_refused(core->CheckCaptcha(old, "100,50"), domain::ErrCaptchaWrong, "验证码已过期");

  auto none = core->Login(LoginInput{"admin", Sha256Hex(kAdminPassword), "100,50", 0, "", "127.0.0.1"});
  expect_refused(none, domain::ErrBadRequest, "请求参数有误", {"验证码不能为空"});
}

TEST_F(AccountTest, CaptchaImagesDecodeAndTheRowHoldsTheAnswer) {
  auto out = core->CreateCaptcha("alice", "127.0.0.7");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->x, 0);
  EXPECT_EQ(out->expired, 180);
  ASSERT_GT(out->w, 0);
  ASSERT_GT(out->h, 0);

  const std::string jpeg = unbase64(out->master, "data:image/jpeg;base64,");
  ASSERT_GT(jpeg.size(), 3u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  tjhandle tj = tjInitDecompress();
  int jw = 0, jh = 0, sub = 0, space = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &jw, &jh, &sub,
                                &space),
            0);
  tjDestroy(tj);
  EXPECT_GE(jw, 2 * out->w);
  EXPECT_GE(jh, out->h);

  const std::string png = unbase64(out->tile, "data:image/png;base64,");
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size())) << img.message;
  EXPECT_EQ(static_cast<int>(img.width), out->w);
  EXPECT_EQ(static_cast<int>(img.height), out->h);
  EXPECT_TRUE(img.format & PNG_FORMAT_FLAG_ALPHA);
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr));
  auto alpha = [&](int x, int y) { return rgba[(static_cast<size_t>(y) * img.width + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);  // outside the piece
  EXPECT_EQ(alpha(out->w - 1, out->h - 1), 0);
  EXPECT_EQ(alpha(out->w / 2, out->h / 2), 255);  // its body

  auto v = st().GetVcodeByID(out->captcha_id);
  ASSERT_TRUE(v);
  const auto comma = v->answer.find(',');
  ASSERT_NE(comma, std::string::npos);
  const int x = std::stoi(v->answer.substr(0, comma));
  EXPECT_EQ(v->answer.substr(comma + 1), std::to_string(out->y));
  EXPECT_GE(x, out->w);  // never where the tile starts
  EXPECT_LE(x + out->w, jw);
  EXPECT_LE(out->y + out->h, jh);
  EXPECT_EQ(v->remark, "登录");
  EXPECT_EQ(v->ip, "127.0.0.7");
  EXPECT_EQ(v->key, "alice");
  EXPECT_EQ(v->question, "");
  EXPECT_EQ(v->expires_at, v->created_at.Add(180s));
  EXPECT_TRUE(core->CheckCaptcha(v->id, std::to_string(x + 4) + "," + std::to_string(out->y - 4)));

  core->SetCaptchaDisabled(true);
  auto empty = core->CreateCaptcha("alice", "127.0.0.7");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->captcha_id, 0);
  EXPECT_TRUE(empty->master.empty());
}

// ---- login ----

// The counting and the locks are as before, but every wrong password answers the same
// plain refusal: neither the remaining attempts nor a lock tell that the account exists.
TEST_F(AccountTest, LockOutSequence) {
  ASSERT_TRUE(create("alice", "right password"));
  const int minutes_locked[] = {0, 0, 1, 0, 0, 10, 0, 0, 60, 60};
  int n = 0;
  for (int minutes : minutes_locked) {
    SCOPED_TRACE(++n);
    expect_refused(login("alice", "wrong"), domain::ErrNameOrPasswd, "用户名或密码错误", {});
    const User u = get("alice");
    EXPECT_EQ(u.password_attempts, n);
    const int64_t expect_until =
        std::chrono::floor<std::chrono::seconds>(clock.instant()).time_since_epoch().count() + minutes * 60;
    EXPECT_EQ(u.last_login_info.limited_at, expect_until);
    clock = clock.Add(std::chrono::minutes(minutes) + 1s);
  }
}

TEST_F(AccountTest, LockedAccountRefusesTheRightPasswordUntilTheLockEnds) {
  ASSERT_TRUE(create("alice", "right password"));
  for (int i = 0; i < 3; i++) ASSERT_FALSE(login("alice", "wrong"));
  const int64_t until = get("alice").last_login_info.limited_at;
  const std::string until_text = Time::Local(Time::Instant(std::chrono::seconds(until))).Format();

  clock = clock.Add(30s);
  // the lock is told to the right password only; a wrong one gets the plain refusal
  expect_refused(login("alice", "right password"), domain::ErrAccountDisabled, "账号已锁定至 " + until_text,
                 {"输入错误密码超过次数"});
  expect_refused(login("alice", "wrong"), domain::ErrNameOrPasswd, "用户名或密码错误", {});
  EXPECT_EQ(get("alice").password_attempts, 3);  // a refused locked login is not another attempt

  clock = clock.Add(31s);
  auto ok = login("alice", "right password", "127.0.0.9", "aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(ok) << ok.error().Text();
  const User after = get("alice");
  EXPECT_EQ(after.password_attempts, 0);
  EXPECT_EQ(after.last_login_info.limited_at, 0);
  EXPECT_EQ(after.last_login_info.ip, "127.0.0.9");
  EXPECT_EQ(after.last_login_info.mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(after.last_login_info.time, Time::Local(clock.instant()).Format().substr(0, 10));
}

TEST_F(AccountTest, LoginRefusals) {
  ASSERT_TRUE(create("iplimited", "pw-of-iplimited", 2, {{"10.0.0.1", "10.0.0.9"}}));
  ASSERT_TRUE(create("maclimited", "pw-of-maclimited", 2, {}, {"aa-bb-cc-dd-ee-01"}));
  ASSERT_TRUE(create("stopped", "pw-of-stopped"));
  ASSERT_TRUE(st().EditUserByUsername("stopped", [](User& u) -> Result<void> {
    u.enabled = false;
    return ok();
  }));
  struct Case {
    std::string username, typed, ip, mac;
    const Error& reason;
    std::string msg;
    std::vector<std::string> details;
  } cases[] = {
      // an unknown account, a disabled one and a wrong password answer alike
      {"nobody", "x", "127.0.0.1", "", domain::ErrNameOrPasswd, "用户名或密码错误", {}},
      {"stopped", "pw-of-stopped", "127.0.0.1", "", domain::ErrNameOrPasswd, "用户名或密码错误", {}},
      {"stopped", "wrong", "127.0.0.1", "", domain::ErrNameOrPasswd, "用户名或密码错误", {}},
      {"iplimited", "wrong", "127.0.0.1", "", domain::ErrNameOrPasswd, "用户名或密码错误", {}},
      {"administrator", kSeed, "127.0.0.1", "", domain::ErrAccountDisabled, "开发者账户禁止登录", {}},
      // an address limit is told to the right password only
      {"iplimited", "pw-of-iplimited", "10.0.0.10", "", domain::ErrAccountDisabled, "登录限制", {"ip 地址登录限制"}},
      {"iplimited", "pw-of-iplimited", "::1", "", domain::ErrAccountDisabled, "登录限制", {"ip 地址登录限制"}},
      {"iplimited", "wrong", "10.0.0.10", "", domain::ErrNameOrPasswd, "用户名或密码错误", {}},
      {"maclimited", "pw-of-maclimited", "127.0.0.1", "aa:bb:cc:dd:ee:01", domain::ErrAccountDisabled, "登录限制",
       {"mac 地址登录限制"}},
      {"maclimited", "wrong", "127.0.0.1", "aa:bb:cc:dd:ee:01", domain::ErrNameOrPasswd, "用户名或密码错误", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username + " from " + c.ip);
    expect_refused(login(c.username, c.typed, c.ip, c.mac), c.reason, c.msg, c.details);
  }
  for (const std::string ip : {"10.0.0.1", "10.0.0.9", "::ffff:10.0.0.5"}) {
    EXPECT_TRUE(login("iplimited", "pw-of-iplimited", ip)) << ip;
  }
  EXPECT_TRUE(login("maclimited", "pw-of-maclimited", "127.0.0.1", "aa-bb-cc-dd-ee-01"));
  // no limit reached the attempt counter, nor did the wrong passwords from refused
  // addresses
  EXPECT_EQ(get("iplimited").password_attempts, 0);
  EXPECT_EQ(get("maclimited").password_attempts, 0);
}

// ---- account administration ----

TEST_F(AccountTest, CreateUserSetsTheChainAndRefusesBadInput) {
  auto u = create("alice", "pw", 2, {{"10.1.0.9", "10.1.0.1"}}, {"aa:bb:cc:dd:ee:ff"});
  ASSERT_TRUE(u) << u.error().Text();
  const User alice = get("alice");
  EXPECT_EQ(alice.pid, kAdminID);
  EXPECT_EQ(alice.grade, 2);
  EXPECT_EQ(alice.level, 2);
  EXPECT_EQ(alice.tree, std::vector<int64_t>{kAdminID});
  EXPECT_EQ(alice.group_tree, std::vector<int64_t>{kAdminGroupID});
  EXPECT_TRUE(alice.first_login_info.reset_pw);
  EXPECT_EQ(alice.limiter.ips, (std::vector<IPRange>{{"10.1.0.1", "10.1.0.9"}}));
  EXPECT_EQ(alice.limiter.macs, std::vector<std::string>{"AA:BB:CC:DD:EE:FF"});
  EXPECT_EQ(st().GetGroupByID(kAdminGroupID)->user_count, 2);

  expect_refused(create("alice", "pw"), domain::ErrBadRequest, "用户名重复", {"username[alice]"});
  expect_refused(create("bob", "pw"), domain::ErrBadRequest, "账号长度不能小于 5 位", {"user[bob]"});
  expect_refused(create("bo bb", "pw"), domain::ErrBadRequest, "名称不能包含特殊字符", {"name[bo bb] contain[ ]"});
  // a level-2 account cannot create a level-1 one
  CreateUserInput in;
  in.username = "carol";
  in.password = Sha256Hex("pw");
  in.group_id = kAdminGroupID;
  in.role_id = 1;
  expect_refused(core->CreateUser(in, alice.id), domain::ErrPermissionDenied, "没有该资源的权限");
  in.group_id = 5;
  auto no_group = core->CreateUser(in, kAdminID);
  ASSERT_FALSE(no_group);
  EXPECT_EQ(no_group.error().GetMessage(), "用户组不存在");
  EXPECT_EQ(no_group.error().GetDetails().at(0), "groupID:5 不存在");
}

TEST_F(AccountTest, DeleteRenamesAndFreesTheName) {
  ASSERT_TRUE(create("alice", "pw"));
  ASSERT_TRUE(create("bobby", "pw"));
  const int64_t alice_id = get("alice").id;
  // only an administrator stronger than the target deletes
  expect_refused(core->DelUser(get("bobby").id, DelUserInput{"alice", kAdminGroupID}), domain::ErrPermissionDenied,
                 "没有该资源的权限");
  expect_refused(core->DelUser(kAdminID, DelUserInput{"nobody", kAdminGroupID}), domain::ErrUsedLogic, "用户不存在",
                 {"err[record not found] := c.store.GetUserByUsername(&u,in.UserName[nobody])"});

  ASSERT_TRUE(core->DelUser(kAdminID, DelUserInput{"alice", kAdminGroupID}));
  EXPECT_FALSE(st().GetUserByUsername("alice"));
  EXPECT_FALSE(st().GetUserByID(alice_id));
  const auto unix = std::chrono::floor<std::chrono::seconds>(clock.instant()).time_since_epoch().count();
  store::Args args{alice_id};
  std::string renamed;
  ASSERT_TRUE(db->Query("SELECT username, deleted_at IS NOT NULL FROM users WHERE id=?", args, [&](store::Stmt& s) {
    renamed = s.Text(0);
    EXPECT_TRUE(s.Bool(1));
    return ok();
  }));
  EXPECT_EQ(renamed, "del_alice_" + std::to_string(unix));
  EXPECT_EQ(st().GetGroupByID(kAdminGroupID)->user_count, 2);
  EXPECT_TRUE(create("alice", "pw"));
}

TEST_F(AccountTest, UpdateUserKeepsOrReplacesThePassword) {
  ASSERT_TRUE(create("alice", "first pw"));
  UpdateUserInput in;
  in.username = "alice";
  in.name = "Alice";
  in.phone = "123";
  in.enabled = true;
  in.role_id = 3;
  ASSERT_TRUE(core->UpdateUser(kAdminID, in, 1));
  User a = get("alice");
  EXPECT_EQ(a.name, "Alice");
  EXPECT_EQ(a.phone, "123");
  EXPECT_EQ(a.role_id, 3);
  EXPECT_TRUE(login("alice", "first pw"));

  in.password = Sha256Hex("second pw");
  ASSERT_TRUE(core->UpdateUser(kAdminID, in, 1));
  EXPECT_TRUE(login("alice", "second pw"));

  // an account cannot change a stronger one
  ASSERT_TRUE(create("bobby", "pw"));
  UpdateUserInput admin;
  admin.username = "admin";
  admin.password = Sha256Hex("taken over");
  expect_refused(core->UpdateUser(get("bobby").id, admin, 2), domain::ErrPermissionDenied, "没有该资源的权限");
  EXPECT_TRUE(login("admin", kAdminPassword));
}

TEST_F(AccountTest, ResetPasswordAndResetUsername) {
  ASSERT_TRUE(create("alice", "first pw"));
  const int64_t alice = get("alice").id;
  expect_refused(core->ResetPassword(alice, "alice", Sha256Hex("first pw"), "eleven char"), domain::ErrBadRequest,
                 "密码过于简单，不能小于 12 位");
  expect_refused(core->ResetPassword(kAdminID, "nobody", "x", "long enough pw"), domain::ErrStore, "用户不存在",
                 {"err[record not found] := c.Store.GetUserByID(&hUser, handleUID)"});
  auto wrong = core->ResetPassword(alice, "alice", Sha256Hex("guess"), Sha256Hex("new pw"));
  expect_refused(wrong, domain::ErrNameOrPasswd, "用户名或密码错误", {std::string(kErrPasswordMismatch)});
  EXPECT_EQ(get("alice").password_attempts, 1);
  ASSERT_TRUE(core->ResetPassword(alice, "alice", Sha256Hex("first pw"), Sha256Hex("new pw")));
  EXPECT_EQ(get("alice").password_attempts, 0);
  EXPECT_TRUE(login("alice", "new pw"));

  expect_refused(core->ResetUsername(kAdminID, {"root", Sha256Hex("x")}), domain::ErrBadRequest, "账号长度不能小于 5 位",
                 {"user[root]"});
  expect_refused(core->ResetUsername(kAdminID, {"chief", "elevenchars"}), domain::ErrBadRequest,
                 "密码过于简单，不能小于 12 位");
  expect_refused(core->ResetUsername(4242, {"chief", Sha256Hex("x")}), domain::ErrNotFound, "资源未找到", {"用户不存在"});
  ASSERT_TRUE(core->ResetUsername(kAdminID, {"chief", Sha256Hex("chief pw")}));
  const User chief = get("chief");
  EXPECT_EQ(chief.id, kAdminID);
  EXPECT_FALSE(chief.first_login_info.reset_pw);
  EXPECT_TRUE(login("chief", "chief pw"));
}

TEST_F(AccountTest, FindUsersShowsOnlyWeakerAccounts) {
  ASSERT_TRUE(create("alice", "pw", 2));
  ASSERT_TRUE(create("bobby", "pw", 3));
  ASSERT_TRUE(create("carol", "pw", 3));
  ASSERT_TRUE(st().EditUserByUsername("carol", [](User& u) -> Result<void> {
    u.enabled = false;
    return ok();
  }));
  auto names = [](const UserPage& p) {
    std::vector<std::string> out;
    for (const auto& u : p.items) out.push_back(u.username);
    return out;
  };
  FindUsersInput in;
  in.group_id = kAdminGroupID;
  in.Size = 10;
  auto all = core->FindUsers(kAdminID, in);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->total, 3);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"carol", "bobby", "alice"}));

  in.enabled = "false";
  EXPECT_EQ(names(*core->FindUsers(kAdminID, in)), std::vector<std::string>{"carol"});
  in.enabled = "maybe";  // not a boolean: no filter
  in.username = "o";
  EXPECT_EQ(names(*core->FindUsers(kAdminID, in)), (std::vector<std::string>{"carol", "bobby"}));
  in.username.clear();
  in.Size = 2;
  in.Page = 2;
  auto page2 = core->FindUsers(kAdminID, in);
  EXPECT_EQ(page2->total, 3);
  EXPECT_EQ(names(*page2), std::vector<std::string>{"alice"});

  in = {};
  in.group_id = kAdminGroupID;
  in.Size = 10;
  EXPECT_EQ(names(*core->FindUsers(get("alice").id, in)), (std::vector<std::string>{"carol", "bobby"}));
  in.level = 2;
  expect_refused(core->FindUsers(get("alice").id, in), domain::ErrPermissionDenied, "没有该资源的权限");
  in.group_id = 7;
  expect_refused(core->FindUsers(kAdminID, in), domain::ErrNotFound, "用户组不存在");

  // an account without a level sees itself only, whatever it filters by
  ASSERT_TRUE(create("nolevel", "pw", 0));
  const int64_t nolevel = get("nolevel").id;
  in = {};
  in.group_id = kAdminGroupID;
  in.Size = 10;
  auto own = core->FindUsers(nolevel, in);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->total, 1);
  EXPECT_EQ(names(*own), std::vector<std::string>{"nolevel"});
  in.username = "a";
  EXPECT_EQ(names(*core->FindUsers(nolevel, in)), std::vector<std::string>{});
  in.username.clear();
  in.level = 3;
  EXPECT_EQ(names(*core->FindUsers(nolevel, in)), std::vector<std::string>{});
}

// ---- API apps ----

TEST_F(AccountTest, AppSecretIsShownOnceAndKeptOnlyAsAHash) {
  auto secret = core->CreateApp(kAdminID, "my_app1", {"127.0.0.2", "", "127.0.0.2", "127.0.0.3"});
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_EQ(secret->size(), 24u);
  const User app = get("my_app1");
  EXPECT_EQ(app.type, "dev");
  EXPECT_EQ(app.remark, "开发者账户");
  EXPECT_NE(app.password, *secret);
  EXPECT_TRUE(CheckPassword(app.password, *secret));  // the secret itself, not its digest
  EXPECT_EQ(app.limiter.ips, (std::vector<IPRange>{{"127.0.0.2", "127.0.0.2"}, {"127.0.0.3", "127.0.0.3"}}));
  expect_refused(core->CreateApp(kAdminID, "my_app1", {}), domain::ErrBadRequest, "AppID 重复");

  auto page = core->FindApps(kAdminID, 10, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 2);  // with the developer account
  EXPECT_EQ(page->items.at(0).app_id, "my_app1");
  EXPECT_EQ(page->items.at(0).ips, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));

  auto again = core->ResetSecret(app.id, kAdminID);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *secret);
  EXPECT_FALSE(CheckPassword(get("my_app1").password, *secret));
  EXPECT_TRUE(CheckPassword(get("my_app1").password, *again));

  ASSERT_TRUE(core->EditApp(kAdminID, app.id, {"127.0.0.4"}));
  EXPECT_EQ(get("my_app1").limiter.ips, (std::vector<IPRange>{{"127.0.0.4", "127.0.0.4"}}));
  expect_refused(core->EditApp(kAdminID, app.id, {"nope"}), domain::ErrBadRequest, "ip 格式有误", {"start:nope"});
}

TEST_F(AccountTest, AppOperationsActOnlyOnApps) {
  auto secret = core->CreateApp(kAdminID, "my_app1", {});
  ASSERT_TRUE(secret);
  const int64_t app = get("my_app1").id;
  expect_refused(core->ResetSecret(kApiCallerID, kAdminID), domain::ErrNotFound, "资源未找到", {"用户不存在"});
  expect_refused(core->EditApp(kAdminID, kApiCallerID, {}), domain::ErrNotFound, "资源未找到", {"用户不存在"});
  expect_refused(core->ResetSecret(app, kDevAccountID), domain::ErrPermissionDenied, "没有该资源的权限",
                 {"开发者用户不允许操作"});
  expect_refused(core->DeleteApp(app, 4242), domain::ErrNotFound, "资源未找到", {"用户不存在"});

  ASSERT_TRUE(core->DeleteApp(kApiCallerID, kAdminID));  // not an app: untouched
  EXPECT_TRUE(st().GetUserByID(kApiCallerID));
  ASSERT_TRUE(core->DeleteApp(app, kAdminID));
  EXPECT_FALSE(st().GetUserByID(app));
  expect_refused(core->CreateApp(kAdminID, "my_app1", {}), domain::ErrBadRequest, "AppID 重复");  // the name stays taken
}

// ---- captchas are single-use and the table stays small ----

TEST_F(AccountTest, AWrongAnswerSpendsTheCaptcha) {
  const int64_t id = issue_captcha("100,50");
  expect_refused(core->CheckCaptcha(id, "10,50"), domain::ErrCaptchaWrong, "验证码不匹配");
  expect_refused(core->CheckCaptcha(id, "100,50"), domain::ErrCaptchaWrong, "验证码不存在");

  // through a login as well: a wrong answer, then the right one on the same captcha
  const int64_t other = issue_captcha("100,50");
  auto wrong = core->Login(LoginInput{"admin", Sha256Hex(kAdminPassword), "60,50", other, "", "127.0.0.1"});
  expect_refused(wrong, domain::ErrCaptchaWrong, "验证码不匹配");
  auto right = core->Login(LoginInput{"admin", Sha256Hex(kAdminPassword), "100,50", other, "", "127.0.0.1"});
  expect_refused(right, domain::ErrCaptchaWrong, "验证码不存在");
  // a refused captcha never reached the password check
  EXPECT_EQ(get("admin").password_attempts, 0);
  EXPECT_EQ(captcha_rows(), 0);
}

TEST_F(AccountTest, IssuingACaptchaPurgesUsedAndExpiredRows) {
  const int64_t expired = issue_captcha();
  clock = clock.Add(100s);
  const int64_t young = issue_captcha();
  const int64_t used = issue_captcha();
  store::Args args{clock.DbText(), used};
  ASSERT_TRUE(db->Exec("UPDATE vcodes SET used_at=? WHERE id=?", args));  // a row of an older version
  clock = clock.Add(90s);  // the first is past its 180 seconds, the second is not
  auto out = core->CreateCaptcha("alice", "127.0.0.1");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_FALSE(st().GetVcodeByID(expired));
  EXPECT_FALSE(st().GetVcodeByID(used));
  EXPECT_TRUE(st().GetVcodeByID(young));
  EXPECT_TRUE(st().GetVcodeByID(out->captcha_id));
  EXPECT_EQ(captcha_rows(), 2);
}

TEST_F(AccountTest, CaptchaRowsAreCapped) {
  max_live_captchas = 4;
  ASSERT_TRUE(make_core());
  int64_t last = 0;
  for (int i = 0; i < 9; i++) {
    auto out = core->CreateCaptcha("alice", "127.0.0.1");
    ASSERT_TRUE(out) << out.error().Text();
    last = out->captcha_id;
    EXPECT_LE(captcha_rows(), 4);
  }
  EXPECT_EQ(captcha_rows(), 4);
  EXPECT_TRUE(st().GetVcodeByID(last));  // the newest stay
}

// ---- password changes: own account, or a weaker one at level 1 or 2 ----

TEST_F(AccountTest, ResetPasswordOfAnotherAccountNeedsAStrongerCaller) {
  ASSERT_TRUE(create("alice", "alice pw", 2));
  ASSERT_TRUE(create("bobby", "bobby pw", 3));
  ASSERT_TRUE(create("carol", "carol pw", 3));
  const int64_t alice = get("alice").id, bobby = get("bobby").id;

  // a level-3 account: not the administrator, not a peer, and no hint whether a name exists
  for (const char* target : {"admin", "carol", "nobody"}) {
    SCOPED_TRACE(target);
    for (int i = 0; i < 4; i++) {
      expect_refused(core->ResetPassword(bobby, target, Sha256Hex("guess"), Sha256Hex("new password")),
                     domain::ErrPermissionDenied, "没有该资源的权限");
    }
  }
  EXPECT_EQ(get("admin").password_attempts, 0);  // no wrong password was counted
  EXPECT_EQ(get("admin").last_login_info.limited_at, 0);
  EXPECT_TRUE(login("admin", kAdminPassword));
  // a level-2 account cannot change the administrator's either
  expect_refused(core->ResetPassword(alice, "admin", Sha256Hex(kAdminPassword), Sha256Hex("new password")),
                 domain::ErrPermissionDenied, "没有该资源的权限");
  EXPECT_EQ(get("admin").password_attempts, 0);

  // but a weaker one, with its old password; and everyone its own
  ASSERT_TRUE(core->ResetPassword(alice, "bobby", Sha256Hex("bobby pw"), Sha256Hex("bobby new")));
  EXPECT_TRUE(login("bobby", "bobby new"));
  ASSERT_TRUE(core->ResetPassword(bobby, "bobby", Sha256Hex("bobby new"), Sha256Hex("bobby newer")));
  EXPECT_TRUE(login("bobby", "bobby newer"));
  ASSERT_TRUE(core->ResetPassword(kAdminID, "alice", Sha256Hex("alice pw"), Sha256Hex("alice new")));
  EXPECT_TRUE(login("alice", "alice new"));
}

// ---- API apps belong to their creator ----

TEST_F(AccountTest, AppsOfOthersAreOffLimitsBelowLevelTwo) {
  ASSERT_TRUE(create("alice", "pw", 2));
  ASSERT_TRUE(create("bobby", "pw", 3));
  ASSERT_TRUE(create("carol", "pw", 3));
  ASSERT_TRUE(create("nolevel", "pw", 0));
  const int64_t alice = get("alice").id, bobby = get("bobby").id, carol = get("carol").id,
                nolevel = get("nolevel").id;
  ASSERT_TRUE(core->CreateApp(bobby, "bobby_app", {}));
  ASSERT_TRUE(core->CreateApp(carol, "carol_app", {}));
  const int64_t bobby_app = get("bobby_app").id, carol_app = get("carol_app").id;
  EXPECT_EQ(get("bobby_app").pid, bobby);

  auto names = [&](int64_t caller) {
    std::vector<std::string> out;
    auto page = core->FindApps(caller, 50, 0);
    EXPECT_TRUE(page) << page.error().Text();
    if (page) {
      for (const auto& a : page->items) out.push_back(a.app_id);
      EXPECT_EQ(page->total, static_cast<int64_t>(out.size()));
    }
    return out;
  };
  EXPECT_EQ(names(bobby), std::vector<std::string>{"bobby_app"});
  EXPECT_EQ(names(nolevel), std::vector<std::string>{});
  EXPECT_EQ(names(alice), (std::vector<std::string>{"carol_app", "bobby_app", "administrator"}));
  EXPECT_EQ(names(kAdminID), names(alice));

  const std::string dev_hash = get("administrator").password;
  for (int64_t caller : {bobby, nolevel}) {
    SCOPED_TRACE(caller);
    for (int64_t app : {kDevAccountID, carol_app}) {
      expect_refused(core->ResetSecret(app, caller), domain::ErrPermissionDenied, "没有该资源的权限",
                     {"只能操作自己创建的应用"});
      expect_refused(core->EditApp(caller, app, {"10.9.9.9"}), domain::ErrPermissionDenied, "没有该资源的权限",
                     {"只能操作自己创建的应用"});
    }
    expect_refused(core->DeleteApp(carol_app, caller), domain::ErrPermissionDenied, "没有该资源的权限",
                   {"只能操作自己创建的应用"});
    expect_refused(core->DeleteApp(kDevAccountID, caller), domain::ErrPermissionDenied, "此账号不允许操作");
  }
  EXPECT_EQ(get("administrator").password, dev_hash);
  EXPECT_EQ(get("administrator").limiter.ips, (std::vector<IPRange>{{"127.0.0.1", "127.0.0.1"}}));
  EXPECT_TRUE(st().GetUserByID(carol_app));

  // the creator manages its own; level 1 and 2 manage all, but never delete the built-in one
  ASSERT_TRUE(core->EditApp(bobby, bobby_app, {"10.0.0.5"}));
  ASSERT_TRUE(core->ResetSecret(bobby_app, bobby));
  ASSERT_TRUE(core->ResetSecret(carol_app, alice));
  ASSERT_TRUE(core->EditApp(alice, kDevAccountID, {"127.0.0.1"}));
  expect_refused(core->DeleteApp(kDevAccountID, kAdminID), domain::ErrPermissionDenied, "此账号不允许操作");
  ASSERT_TRUE(core->DeleteApp(bobby_app, bobby));
  ASSERT_TRUE(core->DeleteApp(carol_app, alice));
  EXPECT_FALSE(st().GetUserByID(bobby_app));
  EXPECT_FALSE(st().GetUserByID(carol_app));
}

// ---- token epochs ----

TEST_F(AccountTest, TheTokenEpochMovesOnWithEveryChangeThatEndsLogins) {
  ASSERT_TRUE(create("alice", "pw", 3));
  const int64_t alice = get("alice").id;
  auto holder = [&] { return st().GetTokenHolder(alice).value_or(std::nullopt); };
  EXPECT_EQ(epoch(alice), 0);
  ASSERT_TRUE(holder());
  EXPECT_TRUE(holder()->enabled);
  EXPECT_EQ(holder()->token_epoch, 0);

  ASSERT_TRUE(core->Logout(alice));
  EXPECT_EQ(epoch(alice), 1);
  EXPECT_EQ(revoked, std::vector<int64_t>{alice});

  UpdateUserInput in;
  in.username = "alice";
  in.name = "Alice";
  in.enabled = true;
  in.role_id = 3;
  ASSERT_TRUE(core->UpdateUser(kAdminID, in, 1));  // a new name ends nothing
  EXPECT_EQ(epoch(alice), 1);
  in.enabled = false;
  ASSERT_TRUE(core->UpdateUser(kAdminID, in, 1));  // disabling does
  EXPECT_EQ(epoch(alice), 2);
  EXPECT_FALSE(holder()->enabled);
  in.enabled = true;
  ASSERT_TRUE(core->UpdateUser(kAdminID, in, 1));  // enabling again does not bring old tokens back
  EXPECT_EQ(epoch(alice), 2);
  EXPECT_EQ(revoked.size(), 3u);  // but the token check is told to look again
  in.password = Sha256Hex("new pw");
  ASSERT_TRUE(core->UpdateUser(kAdminID, in, 1));  // a new password does
  EXPECT_EQ(epoch(alice), 3);
  in.password.clear();
  in.role_id = 2;
  ASSERT_TRUE(core->UpdateUser(kAdminID, in, 1));  // so does another role
  EXPECT_EQ(epoch(alice), 4);

  ASSERT_TRUE(core->ResetPassword(alice, "alice", Sha256Hex("new pw"), Sha256Hex("newer pw")));
  EXPECT_EQ(epoch(alice), 5);
  ASSERT_TRUE(core->ResetUsername(alice, {"alice2", Sha256Hex("a long password")}));
  EXPECT_EQ(epoch(alice), 6);
  EXPECT_EQ(revoked, (std::vector<int64_t>{alice, alice, alice, alice, alice, alice, alice}));

  // a token login carries the epoch of its account
  auto u = login("alice2", "a long password");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->token_epoch, 6);

  ASSERT_TRUE(core->DelUser(kAdminID, DelUserInput{"alice2", kAdminGroupID}));
  EXPECT_EQ(epoch(alice), 7);
  EXPECT_EQ(revoked.back(), alice);
  EXPECT_FALSE(holder());  // a deleted account holds no token

  ASSERT_TRUE(ResetAdministrator(db, kAdminPassword));
  EXPECT_EQ(epoch(kAdminID), 1);
}

TEST_F(AccountTest, AnOlderUsersTableGetsTheEpochColumn) {
  ASSERT_TRUE(db->Exec("ALTER TABLE users DROP COLUMN token_epoch"));
  ASSERT_TRUE(st().Migrate());
  EXPECT_EQ(epoch(kAdminID), 0);
  EXPECT_TRUE(login("admin", kAdminPassword));
  ASSERT_TRUE(core->Logout(kAdminID));
  EXPECT_EQ(epoch(kAdminID), 1);
}

// ---- forgot password ----

TEST_F(AccountTest, ResetAdministratorRestoresNameAndPassword) {
  ASSERT_TRUE(core->ResetUsername(kAdminID, {"chief", Sha256Hex("chief password")}));
  ASSERT_TRUE(ResetAdministrator(db, kAdminPassword));
  const User admin = get("admin");
  EXPECT_EQ(admin.id, kAdminID);
  EXPECT_TRUE(login("admin", kAdminPassword));

  ASSERT_TRUE(db->Exec("DELETE FROM users"));
  ASSERT_TRUE(ResetAdministrator(db, "fresh"));
  EXPECT_EQ(get("admin").id, kAdminID);
  EXPECT_TRUE(login("admin", "fresh"));
}

}  // namespace
