#include "client/backoff.hpp"

#include <algorithm>

namespace tuv::client {

namespace {
uint64_t pick_seed(uint64_t seed) {
  if (seed != 0) return seed;
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}
}  // namespace

Backoff::Backoff(ms min, ms max, uint64_t seed)
    : min_(std::max(min, ms(1))), max_(std::max(max, min_)), step_(min_), rng_(pick_seed(seed)) {}

Backoff::ms Backoff::Next() {
  std::uniform_int_distribution<int64_t> spread(-step_.count() / 2, step_.count() / 2);
  const ms wait = std::max(ms(1), step_ + ms(spread(rng_)));
  step_ = std::min(step_ * 2, max_);
  return wait;
}

}  // namespace tuv::client
