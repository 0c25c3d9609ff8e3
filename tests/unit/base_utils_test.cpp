#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/utils.hpp"

using namespace tuv;

TEST(Utils, EncryptMD5) {
  EXPECT_EQ(EncryptMD5(""), "");
  EXPECT_EQ(EncryptMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Utils, MonthsAgoCountsCalendarMonths) {
  auto local = [](int y, int m, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  };
  EXPECT_EQ(MonthsAgo(6, local(2024, 3, 15)), "2023-09-15");
  EXPECT_EQ(MonthsAgo(6, local(2023, 8, 31)), "2023-03-03");  // 31 February runs on
}

TEST(Utils, PortUsed) {
  EXPECT_TRUE(PortUsed("tcp", 65536));
  EXPECT_TRUE(PortUsed("udp", -1));
  // a port held by a listener is used for tcp; a free one is not
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  EXPECT_TRUE(PortUsed("tcp", port));
  ::close(fd);
  EXPECT_FALSE(PortUsed("tcp", port));
  int ufd = ::socket(AF_INET, SOCK_DGRAM, 0);
  a.sin_port = 0;
  ASSERT_EQ(::bind(ufd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(ufd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_TRUE(PortUsed("udp", ntohs(a.sin_port)));
  ::close(ufd);
}

TEST(Utils, MkdirCreatesTheParents) {
  auto root = std::filesystem::temp_directory_path() / ("tuv_mk_" + std::to_string(::getpid()));
  ASSERT_TRUE(Mkdir((root / "a/b/data.db").string()));
  EXPECT_TRUE(std::filesystem::is_directory(root / "a/b"));
  EXPECT_FALSE(std::filesystem::exists(root / "a/b/data.db"));
  std::filesystem::remove_all(root);
}

TEST(Utils, Base64) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("u:p"), "dTpw");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  for (std::string_view s : {"", "a", "ab", "abc", "\x00\xff\x10"}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  for (std::string_view bad : {"abc", "!!!!", "YW"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(Utils, MaskDeviceHostKeepsOnlyTheStartOfTheKey) {
  struct Case {
    std::string host, suffix, want;
  };
  const std::vector<Case> cases = {
      {"a1b2c3d4e5f6.dev.example", "dev.example", "a1b2***.dev.example"},
      {"A1B2C3D4E5F6.DEV.Example:8024", "dev.example", "A1B2***.DEV.Example:8024"},
      {"ab.dev.example", "dev.example", "ab***.dev.example"},
      {"www.example.org", "dev.example", "www.example.org"},
      {"xdev.example", "dev.example", "xdev.example"},  // not under the suffix
      {"dev.example", "dev.example", "dev.example"},
      {"a1b2c3.dev.example", "", "a1b2c3.dev.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskDeviceHost(c.host, c.suffix), c.want) << c.host;
}
