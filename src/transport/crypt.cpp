/*
 * Turns text into a hex digest and clock-seeded draws into random text; the two functions are
 * independent and keep no state between calls.
 */
#include "transport/crypt.hpp"

#include <chrono>
#include <mutex>
#include <random>

#include <openssl/evp.h>

namespace tuv::transport {

std::string Md5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; i++) {
    // The high half of each byte goes first, so 0x3f becomes "3f".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

std::string GetRandomString(size_t n) {
  static constexpr std::string_view chars = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Seeded with the clock in nanoseconds, as every call is.
  std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  // Both bounds are inclusive, so the picks run from 0 to 35 for the 36 characters.
  std::uniform_int_distribution<size_t> pick(0, chars.size() - 1);
  std::string out(n, '0');
  for (auto& c : out) c = chars[pick(gen)];
  return out;
}

}  // namespace tuv::transport
