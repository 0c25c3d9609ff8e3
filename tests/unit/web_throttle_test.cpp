// The per-address throttle of the login page.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
