#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "packages/passwords.hpp"

namespace tuv::packages {
namespace {

TEST(PackagePasswords, RandomLettersAndDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string p = RandomPassword();
    ASSERT_EQ(p.size(), kPasswordLength);
    for (char c : p) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << p;
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PackagePasswords, ATicketNamesItsPasswordForItsDeviceKeyAndDay) {
  PackagePasswords table;
  const auto t0 = PackagePasswords::Clock::now();
  const auto a = table.Issue(7, "key-of-today", t0);
  const auto b = table.Issue(7, "key-of-today", t0);
  EXPECT_NE(a.password, b.password);
  EXPECT_NE(a.ticket, b.ticket);
  EXPECT_EQ(a.ticket.size(), PackagePasswords::kTicketLength);

  EXPECT_EQ(table.Find(7, "key-of-today", a.ticket, t0).value_or(""), a.password);
  EXPECT_EQ(table.Find(7, "key-of-today", b.ticket, t0).value_or(""), b.password);
  struct Case {
    const char* what;
    int64_t device;
    std::string key, ticket;
    PackagePasswords::Clock::time_point at;
  };
  const Case refused[] = {
      {"another device", 8, "key-of-today", a.ticket, t0},
      {"another key", 7, "key-of-tomorrow", a.ticket, t0},
      {"an unknown ticket", 7, "key-of-today", std::string(32, '0'), t0},
      {"a ticket cut short", 7, "key-of-today", a.ticket.substr(0, 31), t0},
      {"no ticket", 7, "key-of-today", "", t0},
      {"expired", 7, "key-of-today", a.ticket, t0 + PackagePasswords::kLifetime},
  };
  for (const auto& c : refused) EXPECT_FALSE(table.Find(c.device, c.key, c.ticket, c.at)) << c.what;
}

TEST(PackagePasswords, OnlyTheNewestTicketsAreKept) {
  PackagePasswords table;
  const auto t0 = PackagePasswords::Clock::now();
  const auto first = table.Issue(1, "k", t0);
  const auto second = table.Issue(1, "k", t0);
  for (size_t i = 2; i < PackagePasswords::kMaxTickets; ++i) table.Issue(2, "k", t0);
  EXPECT_TRUE(table.Find(1, "k", first.ticket, t0));
  table.Issue(2, "k", t0);
  EXPECT_FALSE(table.Find(1, "k", first.ticket, t0));
  EXPECT_TRUE(table.Find(1, "k", second.ticket, t0));
}

}  // namespace
}  // namespace tuv::packages
