#include "client/device_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <cmath>

#include "base/utils.hpp"

namespace tuv::client {
namespace {

// A character's index is its 6-bit value; decode_char is the inverse and has to change with it
// ('a' is 26, '0' is 52).
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  // data() of an empty view may be null, so an empty key is passed as a real pointer with length
  // 0.
  static const char kNone = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &n);
  return out;
}

// A numeric claim; nullopt when absent, an error when present but not a number.
Result<std::optional<double>> number_claim(const nlohmann::json& p, const char* name) {
  auto it = p.find(name);
  if (it == p.end()) return std::optional<double>{};
  if (!it->is_number()) return fail(std::string("token claim ") + name + " is not a number");
  double v = it->get<double>();
  // A NaN would make each later comparison false, so a NaN "exp" would never count as expired.
  if (!std::isfinite(v)) return fail(std::string("token claim ") + name + " is not a number");
  return std::optional<double>{v};
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Rounds 4/3 of the size up: 1 byte needs 2 characters, 2 need 3, 3 need 4, and a 32-byte MAC
  // needs 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three, with the spare low bits zero, as
  // Base64UrlDecode demands.
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // A single character beyond a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return fail("bad base64url length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = decode_char(c);
    if (v < 0) return fail("bad base64url character");
    // Spent bits are not cleared but drift off the top; at most the low 12 bits matter at any
    // time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // the unused low bits of the last character must be zero (one text, one encoding)
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("bad base64url padding bits");
  return out;
}

std::string SignToken(std::string_view header_json, std::string_view payload_json, std::string_view key) {
  std::string signing = Base64UrlEncode(header_json) + "." + Base64UrlEncode(payload_json);
  auto mac = hmac_sha256(key, signing);
  return signing + "." +
         Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string_view TokenOfAuthorization(std::string_view value) {
  value = TrimSpace(value);
  auto scheme_end = value.find(' ');
  if (scheme_end == std::string_view::npos) return value;  // bare token (or nothing)
  std::string_view scheme = value.substr(0, scheme_end);
  if (EqualFold(scheme, "tuvarid") || EqualFold(scheme, "bearer")) return TrimSpace(value.substr(scheme_end + 1));
  return {};
}

Result<nlohmann::json> VerifyDeviceToken(std::string_view token, const TokenKey& k, TokenPurpose purpose,
                                         double now) {
  if (token.empty()) return fail("no token");
  if (token.size() > kMaxTokenSize) return fail("token too long");
  if (k.key.empty()) return fail("the device has no verify key");
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return fail("malformed token");
  auto header = Base64UrlDecode(token.substr(0, dot1));
  auto payload = Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = Base64UrlDecode(token.substr(dot2 + 1));
  if (!header || !payload || !sig) return fail("malformed token");

  auto h = nlohmann::json::parse(*header, nullptr, false);
  if (!h.is_object()) return fail("malformed token header");
  auto alg = h.find("alg");
  if (alg == h.end() || !alg->is_string() || *alg != "HS256") return fail("token algorithm is not HS256");

  // the signature before anything of the payload is believed
  auto mac = hmac_sha256(k.key, token.substr(0, dot2));
  if (sig->size() != mac.size() || CRYPTO_memcmp(sig->data(), mac.data(), mac.size()) != 0)
    return fail("token signature is invalid");

  auto p = nlohmann::json::parse(*payload, nullptr, false);
  if (!p.is_object()) return fail("malformed token payload");
  auto exp = number_claim(p, "exp");
  auto nbf = number_claim(p, "nbf");
  auto iat = number_claim(p, "iat");
  if (!exp) return fail(exp.error());
  if (!nbf) return fail(nbf.error());
  if (!iat) return fail(iat.error());
  if (!*exp) return fail("token has no expiry");
  if (!*iat) return fail("token has no issue time");
  if (now >= **exp) return fail("token has expired");
  if (*nbf && now + kClockSkew < **nbf) return fail("token is not valid yet");
  if (now + kClockSkew < **iat) return fail("token is issued in the future");
  const double longest = static_cast<double>((kMaxDeviceTokenLifetime + kDeviceTokenIssueLead).count());
  if (**exp - **iat > longest) return fail("token lives too long");

  auto use = p.find(std::string(kTokenPurposeClaim));
  if (use == p.end() || !use->is_string()) return fail("token names no purpose");
  if (use->get<std::string>() != TokenPurposeName(purpose)) return fail("token is for another purpose");

  if (k.device_id != 0) {
    auto uid = p.find("UID");
    double want = static_cast<double>(k.device_id);
    if (uid == p.end() || !uid->is_number() || uid->get<double>() != want) return fail("token is for another device");
  }
  return p;
}

}  // namespace tuv::client
