#pragma once
// Device tokens as the daemon checks them: JSON Web Tokens signed with HS256 under the
// device's own verify key, whose claims name the device:
//   header  {"alg":"HS256","typ":"JWT"}
//   payload {"UID": <device id>, "exp": <Unix s>, "iat": <Unix s>, "iss": "tuvaris", "sub": "login",
//            "purpose": "command" | "proxy" | "upgrade"}
// Times may carry fractions. A token must carry "exp" and "iat"; "nbf" and "iat" may not lie
// in the future by more than kClockSkew (the server's and the device's clocks differ a
// little); "exp" - "iat" may not exceed kMaxDeviceTokenLifetime plus the server's
// kDeviceTokenIssueLead, whoever signed it; "purpose" must be the one the endpoint asks for
// (base/device_token_purpose.hpp); "UID" must be the device's id when the daemon knows its
// id (non-zero).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/device_token_purpose.hpp"
#include "base/result.hpp"

namespace tuv::client {

inline constexpr size_t kMaxTokenSize = 4096;
inline constexpr double kClockSkew = 60;  // seconds

struct TokenKey {
  std::string key;        // the device's verify key
  int64_t device_id = 0;  // 0: the device does not know its id and any UID passes
};

// The payload of a token valid for `purpose` at `now` (Unix seconds); an error text that
// says why not.
Result<nlohmann::json> VerifyDeviceToken(std::string_view token, const TokenKey& k, TokenPurpose purpose,
                                         double now);
double UnixNow();

// The token of an Authorization value: "tuvarid <t>", "Bearer <t>" (scheme words in any
// case) or the bare token; empty when the value is empty or another scheme ("Basic ...").
std::string_view TokenOfAuthorization(std::string_view value);

// A signed token of the given header and payload JSON texts (what the server makes;
// used by tests and tools).
std::string SignToken(std::string_view header_json, std::string_view payload_json, std::string_view key);

// Base64url without padding, as tokens use it. Decoding refuses padding, characters
// outside the alphabet and impossible lengths.
std::string Base64UrlEncode(std::string_view bytes);
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace tuv::client
