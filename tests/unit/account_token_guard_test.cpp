// The per-address throttle of the login page and the check of login-token holders.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "account/token_guard.hpp"
#include "web/throttle.hpp"

using namespace tuv;
using namespace std::chrono_literals;

namespace {

// ---- AddressThrottle ----

struct FakeClock {
  web::AddressThrottle::Clock::time_point t{std::chrono::hours(1000)};
  auto fn() {
    return [this] { return t; };
  }
};

TEST(AddressThrottle, SpendsTheMinutesShareThenRefillsEvenly) {
  FakeClock clock;
  web::AddressThrottle th({.per_minute = 3, .max_addresses = 16, .now = clock.fn()});
  for (int i = 0; i < 3; i++) EXPECT_TRUE(th.Allow("10.0.0.1")) << i;
  std::chrono::seconds wait{0};
  EXPECT_FALSE(th.Allow("10.0.0.1", &wait));
  EXPECT_EQ(wait, 20s);  // one request every 60/3 seconds
  EXPECT_TRUE(th.Allow("10.0.0.2"));  // another address has its own bucket

  clock.t += 19s;
  EXPECT_FALSE(th.Allow("10.0.0.1", &wait));
  EXPECT_EQ(wait, 1s);
  clock.t += 1s;
  EXPECT_TRUE(th.Allow("10.0.0.1"));
  EXPECT_FALSE(th.Allow("10.0.0.1"));

  clock.t += 10min;  // a long pause refills no more than one minute's share
  for (int i = 0; i < 3; i++) EXPECT_TRUE(th.Allow("10.0.0.1")) << i;
  EXPECT_FALSE(th.Allow("10.0.0.1"));
}

TEST(AddressThrottle, ZeroTurnsTheLimitOff) {
  web::AddressThrottle th({.per_minute = 0, .max_addresses = 16, .now = {}});
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(th.Allow("10.0.0.1"));
  EXPECT_EQ(th.Tracked(), 0u);
}

TEST(AddressThrottle, KeysOfAddresses) {
  EXPECT_EQ(web::AddressThrottle::KeyOf("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(web::AddressThrottle::KeyOf("::ffff:10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(web::AddressThrottle::KeyOf("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
  EXPECT_EQ(web::AddressThrottle::KeyOf("2001:db8:1:2::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(web::AddressThrottle::KeyOf("fe80::1%eth0"), "fe80::/64");
  EXPECT_EQ(web::AddressThrottle::KeyOf("not an address"), "not an address");
}

TEST(AddressThrottle, OneIPv6NetworkSharesABucket) {
  FakeClock clock;
  web::AddressThrottle th({.per_minute = 2, .max_addresses = 16, .now = clock.fn()});
  EXPECT_TRUE(th.Allow("2001:db8::1"));
  EXPECT_TRUE(th.Allow("2001:db8::2"));
  EXPECT_FALSE(th.Allow("2001:db8::ffff:3"));
  EXPECT_TRUE(th.Allow("2001:db8:0:1::1"));  // the next /64
  EXPECT_TRUE(th.Allow("10.0.0.1"));
  EXPECT_TRUE(th.Allow("::ffff:10.0.0.1"));
  EXPECT_FALSE(th.Allow("10.0.0.1"));
}

TEST(AddressThrottle, AFullTableSendsNewAddressesToOneSharedBucket) {
  FakeClock clock;
  web::AddressThrottle th({.per_minute = 2, .max_addresses = 4, .now = clock.fn()});
  for (int i = 1; i <= 4; i++) EXPECT_TRUE(th.Allow("10.0.0." + std::to_string(i)));
  EXPECT_EQ(th.Tracked(), 4u);
  // a flood from ever new addresses: no new buckets, and all of them share two requests
  EXPECT_TRUE(th.Allow("10.0.1.1"));
  EXPECT_TRUE(th.Allow("10.0.1.2"));
  for (int i = 3; i < 200; i++) EXPECT_FALSE(th.Allow("10.0.1." + std::to_string(i))) << i;
  EXPECT_EQ(th.Tracked(), 4u);
  // addresses already known keep their own buckets
  EXPECT_TRUE(th.Allow("10.0.0.1"));
  EXPECT_FALSE(th.Allow("10.0.0.1"));

  // once the known addresses have been quiet long enough their buckets make room
  clock.t += 61s;
  EXPECT_TRUE(th.Allow("10.0.2.1"));
  EXPECT_LE(th.Tracked(), 4u);
  EXPECT_TRUE(th.Allow("10.0.2.1"));
  EXPECT_FALSE(th.Allow("10.0.2.1"));
}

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
