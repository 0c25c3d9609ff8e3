// The upgrade's ELF check and its watchdog.
#include <gtest/gtest.h>
#include <elf.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/upgrade.hpp"
#include "eventually.hpp"

extern char** environ;

using namespace tuv;
using namespace tuv::client;
using namespace std::chrono_literals;

namespace {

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

}  // namespace
