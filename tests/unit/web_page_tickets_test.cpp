// Device page tickets: single use, short-lived, bounded.

#include <gtest/gtest.h>

#include <set>

#include "web/page_tickets.hpp"

namespace tuv::web {
namespace {

using namespace std::chrono_literals;

TEST(PageTickets, OpensItsPageOnceWhileYoung) {
  PageTickets t;
  const auto now = PageTickets::Clock::now();
  const std::string a = t.Issue({7, "page-token-7", 1800}, now);
  const std::string b = t.Issue({8, "page-token-8", 60}, now);
  EXPECT_EQ(a.size(), 48u);
  EXPECT_NE(a, b);
  struct Case {
    std::string ticket;
    PageTickets::Clock::duration later;
    std::optional<int64_t> device;
  } cases[] = {
      {"", 0s, std::nullopt},
      {"unknown", 0s, std::nullopt},
      {a.substr(0, 47), 0s, std::nullopt},  // a prefix opens nothing
      {a, 59s, 7},
      {a, 59s, std::nullopt},                 // used
      {b, PageTickets::kTicketLife, std::nullopt},  // too old, and gone afterwards
      {b, 0s, std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = t.Redeem(c.ticket, now + c.later);
    EXPECT_EQ(g ? std::optional<int64_t>(g->device) : std::nullopt, c.device) << c.ticket;
    if (g) {
      EXPECT_EQ(g->token, "page-token-7");
    }
  }
  EXPECT_EQ(t.waiting(), 0u);
}

TEST(PageTickets, WaitingTicketsAreBounded) {
  PageTickets t;
  auto now = PageTickets::Clock::now();
  const std::string first = t.Issue({1, "x", 1}, now);
  std::set<std::string> issued{first};
  for (size_t i = 1; i < PageTickets::kMaxWaiting + 10; ++i) issued.insert(t.Issue({1, "x", 1}, now + 1ms * i));
  EXPECT_EQ(issued.size(), PageTickets::kMaxWaiting + 10);
  EXPECT_EQ(t.waiting(), PageTickets::kMaxWaiting);
  EXPECT_FALSE(t.Redeem(first, now + 1s));  // the oldest gave way
  // expired ones go with the next issue
  t.Issue({1, "x", 1}, now + PageTickets::kTicketLife + 1min);
  EXPECT_EQ(t.waiting(), 1u);
}

}  // namespace
}  // namespace tuv::web
