#pragma once
// TokenGuard: whether the holder of a login token still stands. A token counts while
// its account exists, is enabled, is no developer account or API app, and the token's
// epoch is not older than the account's (logout, a password change, disabling and
// deletion move the epoch on).
//
// Lookups go to the database; their answers are kept for a few seconds so that not
// every request reads the users table. Every change that moves an epoch on or
// disables an account calls Invalidate for that account, so within this process it
// takes effect at once; the keeping time only bounds how long a change made by
// another process (the forgot-password reset) may go unseen.
//
//   if (auto hit = guard.Cached(facts)) return *hit;      // never blocks
//   return co_await run_blocking([&] { return guard.Check(facts); });

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "account/messages.hpp"
#include "account/user_store.hpp"

namespace tuv::account {

struct TokenClaimFacts {
  int64_t uid = 0;
  int64_t token_epoch = 0;
};

class TokenGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // Blocking read of the holder; nullopt when the account does not exist.
  using Lookup = std::function<Result<std::optional<TokenHolder>>(int64_t uid)>;

  struct Options {
    std::chrono::milliseconds keep{3000};  // how long a lookup is trusted
    size_t max_entries = 4096;             // beyond this the cache starts afresh
    std::function<Clock::time_point()> now;  // Clock::now when empty
  };

  TokenGuard(Lookup lookup, Options opts);
  explicit TokenGuard(Lookup lookup) : TokenGuard(std::move(lookup), Options{}) {}

  // The decision from a fresh cache entry, without blocking; nullopt on a miss.
  std::optional<Result<void>> Cached(const TokenClaimFacts& facts);
  // The decision, reading the database on a miss (blocks).
  Result<void> Check(const TokenClaimFacts& facts);
  // Forgets what is known of the account (call after changing it).
  void Invalidate(int64_t uid);

  // The decision for a holder as read: "ErrUnauthorizedToken" (401, "请重新登录") for
  // a missing, disabled or developer account or an older epoch.
  static Result<void> Decide(const std::optional<TokenHolder>& holder, int64_t token_epoch);

 private:
  struct Entry {
    std::optional<TokenHolder> holder;
    Clock::time_point at;
  };
  Clock::time_point now() const { return opts_.now ? opts_.now() : Clock::now(); }

  Lookup lookup_;
  Options opts_;
  std::mutex mu_;
  std::unordered_map<int64_t, Entry> entries_;
  // Moves on with every Invalidate: a lookup that started before one is not kept, so
  // a read racing with a logout cannot bring the old epoch back into the cache.
  uint64_t generation_ = 0;
};

}  // namespace tuv::account
