#include "account/token_guard.hpp"

namespace tuv::account {

TokenGuard::TokenGuard(Lookup lookup, Options opts) : lookup_(std::move(lookup)), opts_(std::move(opts)) {}

Result<void> TokenGuard::Decide(const std::optional<TokenHolder>& holder, int64_t token_epoch) {
  if (!holder || !holder->enabled || holder->dev || token_epoch < holder->token_epoch) {
    return fail(domain::ErrUnauthorizedToken.SetMsg(msg::kLoginAgain));
  }
  return {};
}

std::optional<Result<void>> TokenGuard::Cached(const TokenClaimFacts& facts) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(facts.uid);
  if (it == entries_.end()) return std::nullopt;
  if (now() - it->second.at >= opts_.keep) {
    entries_.erase(it);
    return std::nullopt;
  }
  return Decide(it->second.holder, facts.token_epoch);
}

Result<void> TokenGuard::Check(const TokenClaimFacts& facts) {
  if (auto hit = Cached(facts)) return *hit;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
  }
  auto holder = lookup_(facts.uid);
  if (!holder) return fail(domain::StoreError(holder.error()));
  {
    std::lock_guard lock(mu_);
    if (generation == generation_) {
      if (entries_.size() >= opts_.max_entries) entries_.clear();
      entries_[facts.uid] = Entry{*holder, now()};
    }
  }
  return Decide(*holder, facts.token_epoch);
}

void TokenGuard::Invalidate(int64_t uid) {
  std::lock_guard lock(mu_);
  generation_++;
  entries_.erase(uid);
}

}  // namespace tuv::account
