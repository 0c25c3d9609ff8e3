#include "packages/passwords.hpp"

#include <openssl/crypto.h>

#include "base/utils.hpp"

namespace tuv::packages {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string RandomPassword() {
  // bytes of 248 and above are drawn again, so every character is equally likely
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  out.reserve(kPasswordLength);
  while (out.size() < kPasswordLength) {
    for (unsigned char b : CryptoRandomBytes(kPasswordLength)) {
      if (b >= kLimit) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == kPasswordLength) break;
    }
  }
  return out;
}

PackagePasswords::Issued PackagePasswords::Issue(int64_t device, std::string_view key, Clock::time_point now) {
  Entry e;
  e.ticket = HexLower(CryptoRandomBytes(kTicketLength / 2));
  e.device = device;
  e.key = std::string(key);
  e.password = RandomPassword();
  e.expires = now + kLifetime;
  Issued out{e.ticket, e.password};
  std::lock_guard lock(mu_);
  while (!entries_.empty() && (entries_.size() >= kMaxTickets || entries_.front().expires <= now))
    entries_.pop_front();
  entries_.push_back(std::move(e));
  return out;
}

std::optional<std::string> PackagePasswords::Find(int64_t device, std::string_view key, std::string_view ticket,
                                                  Clock::time_point now) const {
  if (ticket.size() != kTicketLength) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (same(e.ticket, ticket) && e.device == device && same(e.key, key) && now < e.expires) return e.password;
  }
  return std::nullopt;
}

}  // namespace tuv::packages
