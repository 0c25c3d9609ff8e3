// The check of login-token holders.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "account/token_guard.hpp"

using namespace tuv;
using namespace std::chrono_literals;

namespace {

// ---- TokenGuard ----

struct FakeAccounts {
  std::optional<account::TokenHolder> holder = account::TokenHolder{true, 0, false};
  int lookups = 0;
  std::function<void()> during_lookup;
  account::TokenGuard::Lookup fn() {
    return [this](int64_t) -> Result<std::optional<account::TokenHolder>> {
      lookups++;
      if (during_lookup) during_lookup();
      return holder;
    };
  }
};

struct GuardClock {
  account::TokenGuard::Clock::time_point t{std::chrono::hours(1000)};
  auto fn() {
    return [this] { return t; };
  }
};

void expect_login_again(const Result<void>& d) {
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().GetReason(), "ErrUnauthorizedToken");
  EXPECT_EQ(d.error().GetHTTPCode(), 401);
  EXPECT_EQ(d.error().GetMessage(), "请重新登录");
}

TEST(TokenGuard, DecidesByTheHolderAndTheEpoch) {
  using account::TokenGuard;
  using account::TokenHolder;
  EXPECT_TRUE(TokenGuard::Decide(TokenHolder{true, 3, false}, 3));
  EXPECT_TRUE(TokenGuard::Decide(TokenHolder{true, 3, false}, 4));
  expect_login_again(TokenGuard::Decide(TokenHolder{true, 3, false}, 2));   // revoked
  expect_login_again(TokenGuard::Decide(TokenHolder{false, 0, false}, 0));  // disabled
  expect_login_again(TokenGuard::Decide(TokenHolder{true, 0, true}, 0));    // an app
  expect_login_again(TokenGuard::Decide(std::nullopt, 0));                  // deleted
}

TEST(TokenGuard, KeepsALookupForAFewSecondsAndForgetsOnInvalidate) {
  FakeAccounts accounts;
  GuardClock clock;
  account::TokenGuard guard(accounts.fn(), {.keep = 3s, .max_entries = 16, .now = clock.fn()});
  EXPECT_FALSE(guard.Cached({7, 0}).has_value());
  EXPECT_TRUE(guard.Check({7, 0}));
  EXPECT_EQ(accounts.lookups, 1);
  ASSERT_TRUE(guard.Cached({7, 0}).has_value());
  EXPECT_TRUE(*guard.Cached({7, 0}));
  EXPECT_TRUE(guard.Check({7, 0}));
  EXPECT_EQ(accounts.lookups, 1);

  // a logout: the epoch moves on and the account is forgotten at once
  accounts.holder->token_epoch = 1;
  guard.Invalidate(7);
  EXPECT_FALSE(guard.Cached({7, 0}).has_value());
  expect_login_again(guard.Check({7, 0}));
  EXPECT_EQ(accounts.lookups, 2);
  expect_login_again(*guard.Cached({7, 0}));
  EXPECT_TRUE(guard.Check({7, 1}));  // a token of the new epoch
  EXPECT_EQ(accounts.lookups, 2);

  // a change the guard was not told about shows after the keeping time
  accounts.holder->enabled = false;
  clock.t += 2s;
  EXPECT_TRUE(guard.Check({7, 1}));
  clock.t += 1s;
  expect_login_again(guard.Check({7, 1}));
  EXPECT_EQ(accounts.lookups, 3);
}

TEST(TokenGuard, ALookupRacingWithAnInvalidateIsNotKept) {
  FakeAccounts accounts;
  account::TokenGuard guard(accounts.fn());
  // the logout lands while the old row is being read
  accounts.during_lookup = [&] { guard.Invalidate(7); };
  EXPECT_TRUE(guard.Check({7, 0}));  // this request read the row before the logout
  accounts.during_lookup = nullptr;
  EXPECT_FALSE(guard.Cached({7, 0}).has_value());  // but what it read is not kept
}

TEST(TokenGuard, AStoreFailureIsAnErrorAndNotKept) {
  int calls = 0;
  account::TokenGuard guard([&](int64_t) -> Result<std::optional<account::TokenHolder>> {
    calls++;
    return fail("database is locked");
  });
  auto d = guard.Check({7, 0});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().GetReason(), "ErrStore");
  EXPECT_FALSE(guard.Cached({7, 0}).has_value());
}

}  // namespace
