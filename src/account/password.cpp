#include "account/password.hpp"

#include <crypt.h>

#include <memory>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/utils.hpp"

namespace tuv::account {

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

// bcrypt of text under a setting (salt and cost, or a whole stored hash).
Result<std::string> bcrypt(std::string_view text, const char* setting) {
  // crypt_rn reads a C string and would stop at the NUL, so "abc\0xyz" would hash the same as
  // "abc".
  if (text.find('\0') != std::string_view::npos) return fail("password contains a NUL byte");
  auto data = std::make_unique<crypt_data>();  // about 32 KiB: not for the stack
  const std::string phrase(text);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  std::string hash = out ? out : "";
  // The result lies inside this work area, so it is copied to hash before the wipe.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  // libxcrypt reports failure by a null result or by a string that starts with an asterisk.
  if (hash.empty() || hash[0] == '*') return fail("bcrypt: invalid hash setting");
  return hash;
}

}  // namespace

Result<std::string> HashPassword(std::string_view text) {
  const std::string salt = CryptoRandomBytes(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, salt.data(), static_cast<int>(salt.size()), setting, sizeof setting)) {
    return fail("bcrypt: cannot make a salt");
  }
  return bcrypt(text, setting);
}

Result<std::string> HashDefaultPassword(std::string_view plain) { return HashPassword(Sha256Hex(plain)); }

Result<void> CheckPassword(std::string_view hash, std::string_view text) {
  if (!hash.starts_with("$2")) return fail(std::string(kErrPasswordMismatch));
  auto again = bcrypt(text, std::string(hash).c_str());
  if (!again || again->size() != hash.size() || CRYPTO_memcmp(again->data(), hash.data(), hash.size()) != 0) {
    return fail(std::string(kErrPasswordMismatch));
  }
  return ok();
}

std::string RandomAlnum(size_t n) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(n);
  // Dropped bytes can leave a round short, so further rounds are drawn until n characters are
  // there. The highest byte kept, 247, gives 247 % 62 = 61, the final '9'.
  while (out.size() < n) {
    for (unsigned char b : CryptoRandomBytes(n)) {
      // 248 = 4 * 62: bytes above it are dropped so every character is equally likely
      if (b < 248 && out.size() < n) out += kChars[b % kChars.size()];
    }
  }
  return out;
}

}  // namespace tuv::account
