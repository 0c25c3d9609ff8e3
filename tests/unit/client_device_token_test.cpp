// The device tokens the daemon's local web service takes: their checks, forms and
// base64url.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "client/device_token.hpp"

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

}  // namespace
