#pragma once
// The web console passwords written into client packages: every package gets a random
// password of its own. The console learns one together with the download key
// (GET /v1/devices/:id/package-key) and shows it once; its links carry the ticket that
// names that password, so every download through them writes the same one. A download
// without a ticket gets a fresh password nobody was shown (it is in the package's
// configs/tvd.toml).
//
// Tickets are kept in memory only, for a day at most and the newest kMaxTickets of
// them: a link outlives neither a restart nor its download key.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tuv::packages {

// A password of kPasswordLength letters and digits, drawn from the cryptographic
// random source.
inline constexpr size_t kPasswordLength = 16;
std::string RandomPassword();

class PackagePasswords {
 public:
  static constexpr size_t kMaxTickets = 256;
  static constexpr size_t kTicketLength = 32;  // hex digits
  static constexpr std::chrono::hours kLifetime{24};
  using Clock = std::chrono::steady_clock;

  struct Issued {
    std::string ticket;
    std::string password;
  };

  // A new password for the device's packages made with its download key of now.
  Issued Issue(int64_t device, std::string_view key, Clock::time_point now = Clock::now());
  // The password the ticket names, when it was issued for this device and key and has
  // not expired.
  std::optional<std::string> Find(int64_t device, std::string_view key, std::string_view ticket,
                                  Clock::time_point now = Clock::now()) const;

 private:
  struct Entry {
    std::string ticket;
    int64_t device = 0;
    std::string key;
    std::string password;
    Clock::time_point expires;
  };
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace tuv::packages
