#include "web/token.hpp"

#include <jwt.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/utils.hpp"

namespace tuv::web {

namespace {

struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

// Takes ownership of a string that libjwt allocated: copies it, frees it and turns null into "".
std::string take_str(char* s) {
  if (!s) return "";
  std::string out(s);
  std::free(s);
  return out;
}

// Signs the payload (a JSON object) with HS256.
Result<std::string> sign(const nlohmann::json& payload, std::string_view key) {
  jwt_t* raw = nullptr;
  if (int rc = jwt_new(&raw); rc != 0) return fail(std::strerror(rc));
  // Ownership is taken at once, so each early return below frees the object. The libjwt calls here
  // return errno values, hence strerror.
  JwtPtr jwt(raw);
  std::string text = payload.dump();
  if (int rc = jwt_add_grants_json(jwt.get(), text.c_str()); rc != 0) return fail(std::strerror(rc));
  if (int rc = jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                           static_cast<int>(key.size()));
      rc != 0) {
    return fail(std::strerror(rc));
  }
  std::string token = take_str(jwt_encode_str(jwt.get()));
  if (token.empty()) return fail("token signing failed");
  return token;
}

}  // namespace

std::string NewSecret() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // Rejected bytes can leave a batch short, so the loop draws again until there are 48 characters.
  // Byte 61 gives "9", byte 62 wraps to "a", and 250 is skipped.
  while (out.size() < 48) {
    for (unsigned char b : CryptoRandomBytes(64)) {
      if (b >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
      out.push_back(kAlphabet[b % 62]);
      if (out.size() == 48) break;
    }
  }
  return out;
}

int64_t JsonInt(const nlohmann::json* v) {
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  return 0;
}

double UnixNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

TokenOption WithExpires(std::chrono::seconds d) {
  // The clock is read when NewToken applies the option, not when the option is made, so the
  // lifetime counts from signing.
  return [d](Claims& c) { c.exp = static_cast<int64_t>(UnixNow()) + d.count(); };
}

TokenOption WithTokenEpoch(int64_t epoch) {
  return [epoch](Claims& c) { c.token_epoch = epoch; };
}

TokenOption WithResetPending() {
  return [](Claims& c) { c.reset_pending = true; };
}

TokenOption WithPathPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](Claims& c) { c.path_prefix = prefix; };
}

Result<std::string> NewToken(const nlohmann::json& data, std::string_view secret,
                             const std::vector<TokenOption>& options) {
  if (secret.empty()) return fail("secret is required");
  Claims c;
  c.Data = data.is_object() ? data : nlohmann::json::object();
  c.iss = kTokenIssuer;
  c.iat = static_cast<int64_t>(UnixNow());
  c.exp = c.iat + 6 * 3600;
  for (const auto& o : options) o(c);
  nlohmann::json payload = {{"Data", c.Data}, {"iss", c.iss}, {"exp", c.exp}, {"iat", c.iat}};
  payload[std::string(kTokenEpochClaim)] = c.token_epoch;
  if (c.reset_pending) payload[std::string(kResetPendingClaim)] = true;
  if (!c.path_prefix.empty()) payload[std::string(kPathPrefixClaim)] = c.path_prefix;
  return sign(payload, secret);
}

Result<nlohmann::json> VerifyToken(std::string_view token, std::string_view key) {
  std::string text(token);
  jwt_t* raw = nullptr;
  int rc = jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                      static_cast<int>(key.size()));
  if (rc != 0) return fail(std::strerror(rc));
  JwtPtr jwt(raw);
  // HS384 and HS512 are also keyed with a shared secret and could pass the decode above, so the
  // algorithm is pinned here.
  if (jwt_get_alg(jwt.get()) != JWT_ALG_HS256) return fail("signing method is not HS256");
  // With exceptions turned off, unparsable text yields a discarded value, which the is_object
  // check then refuses.
  auto payload = nlohmann::json::parse(take_str(jwt_get_grants_json(jwt.get(), nullptr)), nullptr, false);
  if (!payload.is_object()) return fail("token payload is not an object");
  return payload;
}

Result<Claims> ParseToken(std::string_view token, std::string_view secret) {
  auto payload = VerifyToken(token, secret);
  if (!payload) return fail(payload.error());
  Claims c;
  if (auto it = payload->find("Data"); it != payload->end() && it->is_object()) c.Data = *it;
  if (auto it = payload->find("iss"); it != payload->end() && it->is_string()) c.iss = *it;
  c.exp = JsonInt(payload->contains("exp") ? &(*payload)["exp"] : nullptr);
  c.iat = JsonInt(payload->contains("iat") ? &(*payload)["iat"] : nullptr);
  if (auto it = payload->find(std::string(kTokenEpochClaim)); it != payload->end()) c.token_epoch = JsonInt(&*it);
  if (auto it = payload->find(std::string(kResetPendingClaim)); it != payload->end())
    c.reset_pending = it->is_boolean() && it->get<bool>();
  if (auto it = payload->find(std::string(kPathPrefixClaim)); it != payload->end() && it->is_string())
    c.path_prefix = it->get<std::string>();
  c.raw = std::move(*payload);
  return c;
}

bool TimeClaimsValid(const nlohmann::json& payload, double now) {
  // Returns false both for a missing claim and for one that is not a number. A missing claim is
  // thus accepted, while "exp": "1000" passes the three comparisons and is refused by the loop
  // below.
  auto number = [&](const char* key, double& out) {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_number()) return false;
    out = it->get<double>();
    return true;
  };
  double v = 0;
  // The limit itself is still valid: with exp 1000, a now of 1000.0 passes and 1000.5 fails.
  if (number("exp", v) && now > v) return false;
  if (number("iat", v) && now < v) return false;
  if (number("nbf", v) && now < v) return false;
  // a time claim that is present but not a number does not validate
  for (const char* key : {"exp", "iat", "nbf"}) {
    auto it = payload.find(key);
    if (it != payload.end() && !it->is_number()) return false;
  }
  return true;
}

namespace middleware {

std::string NewToken(int64_t id, std::string_view key, std::chrono::seconds lifetime, TokenPurpose purpose) {
  if (lifetime.count() == 0) lifetime = kMaxDeviceTokenLifetime;
  const auto now = static_cast<int64_t>(UnixNow());
  nlohmann::json payload = {{"UID", id},
                            {"exp", now + lifetime.count()},
                            {"iat", now - kDeviceTokenIssueLead.count()},
                            {"iss", "tuvaris"},
                            {"sub", "login"},
                            {std::string(kTokenPurposeClaim), std::string(TokenPurposeName(purpose))}};
  auto token = sign(payload, key);
  return token ? *token : "";
}

Result<Claims> ParseToken(std::string_view token, std::string_view key) {
  auto payload = VerifyToken(token, key);
  if (!payload) return fail(payload.error());
  if (!TimeClaimsValid(*payload, UnixNow())) return fail("令牌无效");
  Claims c;
  const auto& p = *payload;
  if (auto it = p.find("UID"); it != p.end()) c.UID = JsonInt(&*it);
  if (auto it = p.find("exp"); it != p.end() && it->is_number()) c.exp = it->get<double>();
  if (auto it = p.find("iat"); it != p.end() && it->is_number()) c.iat = it->get<double>();
  if (auto it = p.find("iss"); it != p.end() && it->is_string()) c.iss = *it;
  if (auto it = p.find("sub"); it != p.end() && it->is_string()) c.sub = *it;
  if (auto it = p.find(std::string(kTokenPurposeClaim)); it != p.end() && it->is_string()) c.purpose = *it;
  c.raw = std::move(*payload);
  return c;
}

}  // namespace middleware

Result<middleware::Claims> ParseTokenInMessage(std::string_view message, std::string_view secret) {
  static constexpr const char* kFailed = "身份验证失败，请重新进入";
  // pieces at single spaces; the second one is the token
  auto sp = message.find(' ');
  if (sp == std::string_view::npos) return fail(kFailed);
  std::string_view piece = message.substr(sp + 1);
  piece = piece.substr(0, piece.find(' '));
  while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
  while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
  auto payload = VerifyToken(piece, secret);
  if (!payload) return fail(kFailed);
  auto it = payload->find("exp");
  if (it == payload->end() || !it->is_number() || it->get<double>() < UnixNow()) return fail("身份已过期，请重新进入");
  auto claims = middleware::ParseToken(piece, secret);
  if (!claims) return fail(kFailed);
  return claims;
}

}  // namespace tuv::web
