// The daemon's local web service parts that take outside input: device tokens, the
// multipart reader, the ELF check, and the shell command runner.
#include <elf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "client/command.hpp"
#include "client/device_token.hpp"
#include "client/multipart.hpp"
#include "client/upgrade.hpp"
#include "eventually.hpp"
#include "runtime_test_util.hpp"

extern char** environ;

using namespace tuv;
using namespace tuv::client;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKey = "device-verify-key";
constexpr double kNow = 1'800'000'000;
const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";

// A payload as the server writes it for a proxied request, with changes.
std::string payload(double exp, int64_t uid = 7, std::string extra = "") {
  nlohmann::json p = {{"UID", uid},         {"exp", exp},        {"iat", kNow - 2},
                      {"iss", "tuvaris"},   {"sub", "login"},    {"purpose", "proxy"}};
  if (!extra.empty()) p.update(nlohmann::json::parse(extra));
  return p.dump();
}

TEST(DeviceToken, Table) {
  const TokenKey k{kKey, 7};
  const std::string good = SignToken(kHS256, payload(kNow + 3600.5), kKey);
  std::string tampered = good;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
    TokenKey key;
    bool valid;
  } cases[] = {
      {"good", good, k, true},
      {"good, fraction seconds and a float UID",
       SignToken(kHS256, R"({"UID":7.0,"exp":1800000100.25,"iat":1799999998.5,"purpose":"proxy"})", kKey), k, true},
      {"device without an id takes any UID", SignToken(kHS256, payload(kNow + 60, 99), kKey), {kKey, 0}, true},
      {"expired", SignToken(kHS256, payload(kNow - 1), kKey), k, false},
      {"expires this instant", SignToken(kHS256, payload(kNow), kKey), k, false},
      {"no expiry", SignToken(kHS256, R"({"UID":7})", kKey), k, false},
      {"expiry as text", SignToken(kHS256, R"({"UID":7,"exp":"1900000000"})", kKey), k, false},
      {"not yet valid", SignToken(kHS256, payload(kNow + 3600, 7, R"({"nbf":1800000600})"), kKey), k, false},
      {"not before within the clock skew", SignToken(kHS256, payload(kNow + 3600, 7, R"({"nbf":1800000030})"), kKey), k, true},
      {"issued in the future", SignToken(kHS256, payload(kNow + 3600, 7, R"({"iat":1800000600})"), kKey), k, false},
      {"wrong key", SignToken(kHS256, payload(kNow + 3600), "another-key"), k, false},
      {"another device", SignToken(kHS256, payload(kNow + 3600, 8), kKey), k, false},
      {"UID missing", SignToken(kHS256, R"({"exp":1900000000})", kKey), k, false},
      {"alg none", SignToken(R"({"alg":"none"})", payload(kNow + 3600), kKey), k, false},
      {"alg HS512", SignToken(R"({"alg":"HS512","typ":"JWT"})", payload(kNow + 3600), kKey), k, false},
      {"alg missing", SignToken(R"({"typ":"JWT"})", payload(kNow + 3600), kKey), k, false},
      {"unsigned", good.substr(0, good.rfind('.') + 1), k, false},
      {"tampered", tampered, k, false},
      {"two parts", good.substr(0, good.rfind('.')), k, false},
      {"four parts", good + ".x", k, false},
      {"padding", good + "=", k, false},
      {"not base64url", "a+b.c/d.e", k, false},
      {"header not JSON", SignToken("not json", payload(kNow + 3600), kKey), k, false},
      {"payload not an object", SignToken(kHS256, "[1,2]", kKey), k, false},
      {"empty", "", k, false},
      {"empty key", good, {"", 7}, false},
      {"oversized", SignToken(kHS256, payload(kNow + 3600, 7, R"({"pad":")" + std::string(4000, 'x') + "\"}"), kKey),
       k, false},
  };
  for (auto& c : cases) {
    auto r = VerifyDeviceToken(c.token, c.key, TokenPurpose::Proxy, kNow);
    EXPECT_EQ(r.has_value(), c.valid) << c.name << ": " << (r ? "valid" : r.error().message());
  }
}

// Whoever holds the verify key can sign any claims: the daemon bounds the lifetime and the
// issue time itself, and takes a token only on the endpoint of its purpose.
TEST(DeviceToken, LifetimeIssueTimeAndPurpose) {
  const TokenKey k{kKey, 7};
  auto sign = [](double iat, double exp, const nlohmann::json& purpose) {
    nlohmann::json p = {{"UID", 7}, {"iat", iat}, {"exp", exp}, {"iss", "tuvaris"}, {"sub", "login"}};
    if (!purpose.is_null()) p["purpose"] = purpose;
    return SignToken(kHS256, p.dump(), kKey);
  };
  const double two_hours = 2 * 3600;
  struct Case {
    const char* name;
    double iat, exp;
    bool valid;
  } times[] = {
      {"the server's command token: 2 h from 2 s ago", kNow - 2, kNow + two_hours, true},
      {"the server's proxied-request token: 30 min", kNow - 2, kNow + 1800, true},
      {"one second longer than the server's longest", kNow - 2, kNow + two_hours + 1, false},
      {"ten years", kNow - 2, kNow + 10 * 365 * 86400.0, false},
      {"old, still within its 2 h", kNow - two_hours + 5, kNow + 5, true},
      {"issued within the clock skew ahead", kNow + 59, kNow + 1800, true},
      {"issued beyond the clock skew ahead", kNow + 61, kNow + 1800, false},
      {"issued far ahead, short lifetime", kNow + 86400, kNow + 86400 + 60, false},
  };
  for (auto& c : times) {
    auto r = VerifyDeviceToken(sign(c.iat, c.exp, "command"), k, TokenPurpose::Command, kNow);
    EXPECT_EQ(r.has_value(), c.valid) << c.name << ": " << (r ? "valid" : r.error().message());
  }
  // no issue time, or one that is not a number: the lifetime cannot be told
  EXPECT_FALSE(VerifyDeviceToken(
      SignToken(kHS256, R"({"UID":7,"exp":1800000600,"purpose":"command"})", kKey), k, TokenPurpose::Command, kNow));
  EXPECT_FALSE(VerifyDeviceToken(
      SignToken(kHS256, R"({"UID":7,"iat":"1799999998","exp":1800000600,"purpose":"command"})", kKey), k,
      TokenPurpose::Command, kNow));

  // every purpose on every endpoint: only its own passes
  const TokenPurpose all[] = {TokenPurpose::Command, TokenPurpose::Proxy, TokenPurpose::Upgrade};
  for (auto minted : all) {
    for (auto endpoint : all) {
      auto r = VerifyDeviceToken(sign(kNow - 2, kNow + 1800, TokenPurposeName(minted)), k, endpoint, kNow);
      EXPECT_EQ(r.has_value(), minted == endpoint)
          << TokenPurposeName(minted) << " token on the " << TokenPurposeName(endpoint) << " endpoint";
    }
  }
  // a token that names no purpose, or none the daemon knows, passes nowhere
  for (const nlohmann::json& purpose : {nlohmann::json(), nlohmann::json(""), nlohmann::json("admin"),
                                        nlohmann::json(1), nlohmann::json::array({"command"})}) {
    for (auto endpoint : all)
      EXPECT_FALSE(VerifyDeviceToken(sign(kNow - 2, kNow + 1800, purpose), k, endpoint, kNow))
          << purpose.dump() << " on the " << TokenPurposeName(endpoint) << " endpoint";
  }
}

TEST(DeviceToken, AuthorizationForms) {
  struct Case {
    const char* value;
    const char* token;
  } cases[] = {
      {"tuvarid abc.def.ghi", "abc.def.ghi"}, {"TUVARID  abc.def.ghi ", "abc.def.ghi"}, {"Bearer abc", "abc"},
      {"abc.def.ghi", "abc.def.ghi"},         {"Basic dTpw", ""},                      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(TokenOfAuthorization(c.value), c.token) << c.value;
}

TEST(DeviceToken, Base64UrlRoundTripAndStrictness) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00\x01"}) {
    auto back = Base64UrlDecode(Base64UrlEncode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  for (const char* bad : {"a", "ab=", "a+", "Zh"})  // "Zh": non-zero unused bits
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
}

// ---- multipart ----

const std::string kBoundary = "----tuvBoundary42";

std::string form(const std::string& file, const std::string& field = "file") {
  return "preamble to ignore\r\n--" + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n"
         "a text field\r\n--" +
         kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"new_tvd\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + kBoundary +
         "--\r\nepilogue";
}

// Feeds body in pieces of `step` bytes; the field's content, or the first error.
Result<std::string> read_form(const std::string& body, size_t step, MultipartReader& r) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += step)
    if (auto st = r.Feed(std::string_view(body).substr(i, step), out); !st) return fail(st.error());
  return out;
}

TEST(Multipart, FieldComesOutWholeWhateverThePieces) {
  // content that looks like delimiters without being one
  std::string file = "\x7f" "ELF\r\n--" + kBoundary.substr(0, 10) + "\n--" + kBoundary + "\r--" + kBoundary + "--";
  for (int i = 0; i < 300; i++) file += static_cast<char>(i);
  file += "\r\n-";
  const std::string body = form(file);
  for (size_t step : {1, 2, 3, 7, 64, 100000}) {
    MultipartReader r(kBoundary, "file");
    auto got = read_form(body, step, r);
    ASSERT_TRUE(got) << step << ": " << got.error().message();
    EXPECT_EQ(*got, file) << step;
    EXPECT_TRUE(r.found());
    EXPECT_TRUE(r.done());
    EXPECT_EQ(r.filename(), "new_tvd");
  }
  // a body that opens with its delimiter, the field empty
  MultipartReader r(kBoundary, "file");
  auto got = read_form("--" + kBoundary + "\r\nContent-Disposition: form-data; name=file\r\n\r\n\r\n--" + kBoundary + "--", 5, r);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(r.found());
}

TEST(Multipart, RefusedOrIncompleteForms) {
  {  // no such field
    MultipartReader r(kBoundary, "file");
    auto got = read_form(form("data", "other"), 9, r);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "");
    EXPECT_FALSE(r.found());
  }
  {  // cut off inside the file: nothing counts as found
    MultipartReader r(kBoundary, "file");
    std::string body = form(std::string(5000, 'x'));
    ASSERT_TRUE(read_form(body.substr(0, body.size() / 2), 100, r));
    EXPECT_FALSE(r.found());
    EXPECT_FALSE(r.done());
  }
  {  // the field twice
    MultipartReader r(kBoundary, "file");
    std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\none\r\n--" + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\ntwo\r\n--" + kBoundary + "--";
    EXPECT_FALSE(read_form(body, 4, r));
  }
  {  // a part head beyond the limit
    MultipartReader r(kBoundary, "file", 256);
    std::string body = "--" + kBoundary + "\r\nX-Long: " + std::string(1000, 'h') + "\r\n\r\nx\r\n--" + kBoundary + "--";
    EXPECT_FALSE(read_form(body, 64, r));
  }
  {  // garbage after a delimiter
    MultipartReader r(kBoundary, "file");
    EXPECT_FALSE(read_form("--" + kBoundary + "junk", 3, r));
  }
}

TEST(Multipart, BoundaryOfContentType) {
  EXPECT_EQ(*MultipartReader::Boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(*MultipartReader::Boundary("Multipart/Form-Data;BOUNDARY=\"a b;c\""), "a b;c");
  for (const char* bad : {"application/json", "multipart/form-data", "multipart/form-data; boundary=",
                          "multipart/form-data; boundary=\"unterminated",
                          "multipart/mixed; boundary=abc"})
    EXPECT_FALSE(MultipartReader::Boundary(bad)) << bad;
  EXPECT_FALSE(MultipartReader::Boundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

// ---- ELF ----

std::string own_head() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string head(kElfHeadSize, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return head;
}

TEST(Executable, OnlyThisPlatformsElfPasses) {
  const std::string own = own_head();
  ASSERT_TRUE(CheckExecutable(own)) << CheckExecutable(own).error().message();
  const ElfTarget here = ThisPlatform();
  auto with = [&](size_t at, std::string bytes) {
    std::string h = own;
    h.replace(at, bytes.size(), bytes);
    return h;
  };
  const bool little = here.data == ELFDATA2LSB;
  auto u16 = [&](uint16_t v) {
    return little ? std::string{char(v & 0xff), char(v >> 8)} : std::string{char(v >> 8), char(v & 0xff)};
  };
  const uint16_t other_machine = here.machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"a text file", "#!/bin/sh\necho this is no executable\n" + std::string(30, ' ')},
      {"empty", ""},
      {"magic only", "\x7f" "ELF"},
      {"cut short", own.substr(0, 40)},
      {"other word size", with(EI_CLASS, std::string(1, char(here.elf_class == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64)))},
      {"other byte order", with(EI_DATA, std::string(1, char(little ? ELFDATA2MSB : ELFDATA2LSB)))},
      {"other machine", with(EI_NIDENT + 2, u16(other_machine))},
      {"relocatable object", with(EI_NIDENT, u16(ET_REL))},
      {"core file", with(EI_NIDENT, u16(ET_CORE))},
  };
  for (auto& c : cases) EXPECT_FALSE(CheckExecutable(c.head)) << c.name;
  // a non-PIE executable of this platform passes as well
  EXPECT_TRUE(CheckExecutable(with(EI_NIDENT, u16(ET_EXEC))));
  // and the other platform's file passes for that platform
  EXPECT_TRUE(CheckExecutable(with(EI_NIDENT + 2, u16(other_machine)), ElfTarget{here.elf_class, here.data, other_machine}));
}

// ---- the upgrade watchdog ----

namespace fs = std::filesystem;

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tuv-watchdog-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    p.exe = dir / "tuvarid";
    old = "#!/bin/sh\necho up > '" + (dir / "restarted").string() + "'\n";
    put(p.exe, "the new executable");
    put(p.backup(), old);
    fs::permissions(p.backup(), fs::perms(0755));
    put(p.marker(), "{}");
    const char* argv[] = {"sleep", "60", nullptr};
    ASSERT_EQ(::posix_spawnp(&target, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  void TearDown() override {
    stop_target();
    fs::remove_all(dir);
  }
  // Only ever a real pid: kill(-1) would reach every process.
  void stop_target() {
    if (target <= 0) return;
    ::kill(target, SIGKILL);
    ::waitpid(target, nullptr, 0);
    target = -1;
  }
  static void put(const fs::path& f, const std::string& text) { std::ofstream(f, std::ios::binary) << text; }
  static std::string get(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  bool reaped() {
    if (target <= 0) return true;
    if (::waitpid(target, nullptr, WNOHANG) != target) return false;
    target = -1;
    return true;
  }
  static bool ended(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd f{fd, POLLIN, 0};
    const bool gone = ::poll(&f, 1, 0) == 1;
    ::close(fd);
    return gone;
  }

  fs::path dir;
  UpgradePaths p;
  std::string old;
  pid_t target = -1;
};

TEST_F(Watchdog, TrialRunOutKillsRollsBackAndStartsTheBackup) {
  auto dog = StartWatchdog(p, RestartMode::Reexec, {p.exe.string()}, target, 300ms);
  ASSERT_TRUE(dog) << dog.error().message();
  EXPECT_TRUE(test_util::eventually([&] { return reaped(); })) << "the process on trial was not stopped";
  EXPECT_TRUE(test_util::eventually([&] { return fs::exists(dir / "restarted"); })) << "the backup was not started";
  EXPECT_EQ(get(p.exe), old);
  EXPECT_FALSE(fs::exists(p.marker()));
  EXPECT_FALSE(fs::exists(p.backup()));
}

TEST_F(Watchdog, ProcessEndingOnTrialRollsBackForTheServiceManager) {
  auto dog = StartWatchdog(p, RestartMode::ServiceManager, {p.exe.string()}, target, 60s);
  ASSERT_TRUE(dog);
  stop_target();
  EXPECT_TRUE(test_util::eventually([&] { return ended(*dog); }));
  EXPECT_EQ(get(p.exe), old);
  EXPECT_FALSE(fs::exists(p.marker()));
  EXPECT_FALSE(fs::exists(dir / "restarted")) << "the manager starts the unit, not the watchdog";
}

TEST_F(Watchdog, AcceptedUpgradeIsLeftAlone) {
  auto dog = StartWatchdog(p, RestartMode::Reexec, {p.exe.string()}, target, 60s);
  ASSERT_TRUE(dog);
  Accept(p);
  EXPECT_TRUE(test_util::eventually([&] { return ended(*dog); }));
  stop_target();
  EXPECT_EQ(get(p.exe), "the new executable");
  EXPECT_EQ(get(p.backup()), old);
  EXPECT_FALSE(fs::exists(dir / "restarted"));
}

// ---- shell commands ----

class ShellCommand : public ::testing::Test {
 protected:
  void SetUp() override { tuv::test_util::TestRuntime(); }
  static Result<CommandOutcome> run(std::string folder, std::string line, CommandLimits l = {}) {
    return test_util::run(RunShellCommand(std::move(folder), std::move(line), l));
  }
};

TEST_F(ShellCommand, TheFolderFollowsCdAndOutputIsKept) {
  auto r = run("/", "cd /tmp && echo out; echo err >&2; pwd");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, "/tmp");
  EXPECT_EQ(r->output, "out\nerr\n/tmp\n");
  // an exit inside the line still reports where the shell was; a failing command is output
  r = run("/tmp", "cd /usr; ls /no-such-thing; exit 3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/usr");
  EXPECT_NE(r->output.find("no-such-thing"), std::string::npos);
  // the line cannot write into the folder channel
  r = run("/tmp", "echo /etc >&3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/tmp");
  EXPECT_FALSE(r->timed_out || r->cut);
}

TEST_F(ShellCommand, RunawayCommandsEnd) {
  const auto began = std::chrono::steady_clock::now();
  CommandLimits quick;
  quick.timeout = 300ms;
  auto r = run("/tmp", "echo before; sleep 30", quick);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->output, "before\n");
  EXPECT_EQ(r->path, "/tmp");
  // a background job does not hold the answer back
  r = run("/tmp", "sleep 30 & echo started");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->output, "started\n");
  // endless output is cut at the cap
  CommandLimits small;
  small.output_cap = 1000;
  r = run("/tmp", "yes", small);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(r->output.size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST_F(ShellCommand, RefusedBeforeRunning) {
  for (auto [folder, line] : {std::pair<std::string, std::string>{"/no/such/folder", "touch /tmp/x"},
                              {"relative", "true"},
                              {"/tmp", std::string("echo a\0b", 8)}}) {
    auto r = run(folder, line);
    EXPECT_FALSE(r) << folder;
  }
}

}  // namespace
