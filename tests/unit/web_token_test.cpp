// Login tokens and device tokens: issue, check, lifetimes and the in-band form.
#include <gtest/gtest.h>

#include <string>

#include "web/token.hpp"

using namespace tuv;
using namespace std::chrono_literals;

TEST(WebToken, DeviceTokensAndInBandCheck) {
  const std::string key = "device-verify-key";
  auto tok = web::middleware::NewToken(42, key, 0s, TokenPurpose::Command);
  ASSERT_FALSE(tok.empty());
  auto c = web::middleware::ParseToken(tok, key);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->UID, 42);
  EXPECT_EQ(c->iss, "tuvaris");
  EXPECT_EQ(c->sub, "login");
  EXPECT_EQ(c->purpose, "command");
  EXPECT_EQ(web::middleware::ParseToken(web::middleware::NewToken(42, key, 30min, TokenPurpose::Proxy), key)->purpose,
            "proxy");
  EXPECT_NEAR(c->exp - c->iat, 2 * 3600 + 2, 1);
  EXPECT_FALSE(web::middleware::ParseToken(tok, "other key"));
  auto old = web::middleware::NewToken(42, key, -10s, TokenPurpose::Upgrade);
  auto bad = web::middleware::ParseToken(old, key);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "令牌无效");

  EXPECT_EQ(web::NewToken({}, "").error().message(), "secret is required");
  const std::string secret = web::NewSecret();
  EXPECT_EQ(secret.size(), 48u);
  EXPECT_EQ(secret.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
  auto login = web::NewToken({{"uid", 5}, {"level", 1.0}, {"username", "admin"}}, secret);
  auto claims = web::ParseToken(*login, secret);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->GetUID(), 5);
  EXPECT_EQ(claims->GetLevel(), 1);
  EXPECT_EQ(claims->GetRoleID(), 0);
  EXPECT_EQ(claims->GetUsername(), "admin");
  EXPECT_NEAR(claims->exp - claims->iat, 6 * 3600, 1);

  EXPECT_TRUE(web::ParseTokenInMessage("tuvaristoken  " + *login + " ", secret).has_value() == false);  // empty second piece
  EXPECT_TRUE(web::ParseTokenInMessage("tuvaristoken " + *login, secret));
  EXPECT_EQ(web::ParseTokenInMessage("tuvaristoken", secret).error().message(), "身份验证失败，请重新进入");
  EXPECT_EQ(web::ParseTokenInMessage("tuvaristoken " + *login, "x").error().message(), "身份验证失败，请重新进入");
  auto stale = web::NewToken({}, secret, {web::WithExpires(-5s)});
  EXPECT_EQ(web::ParseTokenInMessage("tuvaristoken " + *stale, secret).error().message(), "身份已过期，请重新进入");
}
