#pragma once
// Signed tokens (JWT, HS256).
//
// Login tokens: payload {"Data": {uid, username, level, role_id, role, groupID}, "iss",
// "exp", "iat", "token_epoch"}, signed with the process secret, 6 hours by default.
// "token_epoch" is the holder's token epoch when the token was issued: logging out,
// a password change, disabling or deleting the account moves the account's epoch on,
// and tokens of an older epoch stop working. ParseToken checks the signature only;
// AuthMiddleware checks the time claims and, through the installed login check, the
// holder and the epoch.
//
// Device tokens (namespace middleware): payload {"UID", "exp", "iat" (2 s early), "iss"
// "tuvaris", "sub" "login", "purpose"}, signed with a key the caller gives (a device's
// verify key). "purpose" names the one use the daemon accepts the token for
// (base/device_token_purpose.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/device_token_purpose.hpp"
#include "base/result.hpp"

namespace tuv::web {

// A process secret: 48 letters and digits from a cryptographic random source. The
// router draws one at start-up and keeps it in memory only (RouteSetup::secret).
std::string NewSecret();

inline constexpr std::string_view kTokenIssuer = "console@tuvaris.local";

// A whole number from a JSON value: integers and floating-point values count, anything
// else (or a missing value) is 0.
int64_t JsonInt(const nlohmann::json* v);

struct Claims {
  nlohmann::json Data = nlohmann::json::object();
  std::string iss;
  int64_t exp = 0;
  int64_t iat = 0;
  int64_t token_epoch = 0;
  bool reset_pending = false;  // issued while the account's first-login reset is pending
  std::string path_prefix;     // when set, the token serves only request paths under it
  nlohmann::json raw;  // the whole payload as parsed

  int64_t GetUID() const { return JsonInt(Find("uid")); }
  int64_t GetLevel() const { return JsonInt(Find("level")); }
  int64_t GetRoleID() const { return JsonInt(Find("role_id")); }
  std::string GetUsername() const {
    auto v = Find("username");
    return v && v->is_string() ? v->get<std::string>() : "";
  }

 private:
  const nlohmann::json* Find(const char* key) const {
    auto it = Data.find(key);
    return it == Data.end() ? nullptr : &*it;
  }
};

using TokenOption = std::function<void(Claims&)>;
// Expiry at now plus d.
TokenOption WithExpires(std::chrono::seconds d);
// The holder's token epoch at issue.
TokenOption WithTokenEpoch(int64_t epoch);

// Marks a token issued while the account must still replace its initial name and
// password: it serves that reset (and logout) only.
TokenOption WithResetPending();
// Limits a token to request paths that start with prefix (a device page's token,
// handed to a page that must not hold the account's own login).
TokenOption WithPathPrefix(std::string prefix);

inline constexpr std::string_view kTokenEpochClaim = "token_epoch";
inline constexpr std::string_view kResetPendingClaim = "reset_pending";
inline constexpr std::string_view kPathPrefixClaim = "path_prefix";

// A login token for the claims data; "secret is required" when the secret is empty.
Result<std::string> NewToken(const nlohmann::json& data, std::string_view secret,
                             const std::vector<TokenOption>& options = {});
// Checks the signature only and returns the claims.
Result<Claims> ParseToken(std::string_view token, std::string_view secret);

// The payload of an HS256 token whose signature checks under key; the signing
// library's error text otherwise.
Result<nlohmann::json> VerifyToken(std::string_view token, std::string_view key);
// The standard time claims at `now` (Unix seconds): "exp" not passed, "iat" and "nbf"
// not in the future; absent claims pass.
bool TimeClaimsValid(const nlohmann::json& payload, double now);
double UnixNow();

namespace middleware {

struct Claims {
  int64_t UID = 0;
  double exp = 0;
  double iat = 0;
  std::string iss;
  std::string sub;
  std::string purpose;
  nlohmann::json raw;
};

// A device token for one purpose, valid for lifetime (0: 2 hours); "" when signing fails.
std::string NewToken(int64_t id, std::string_view key, std::chrono::seconds lifetime, TokenPurpose purpose);
// Checks signature and time claims; "令牌无效" when the token parses but is not valid.
Result<Claims> ParseToken(std::string_view token, std::string_view key);

}  // namespace middleware

// The in-band check of websocket messages such as "tuvaristoken <token>": the second
// piece of the message split at single spaces, trimmed, checked under secret.
// "身份验证失败，请重新进入" when it does not parse, "身份已过期，请重新进入" when
// it has expired or has no expiry.
Result<middleware::Claims> ParseTokenInMessage(std::string_view message, std::string_view secret);

}  // namespace tuv::web
