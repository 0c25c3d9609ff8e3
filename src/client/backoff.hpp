#pragma once
// The wait before the daemon dials the server again. The step doubles from the minimum
// to the maximum after each failed attempt; each wait is the step spread by up to half of
// it either way, so that the devices of a restarted server come back over a few seconds
// instead of all in the same one.

#include <chrono>
#include <cstdint>
#include <random>

namespace tuv::client {

class Backoff {
 public:
  using ms = std::chrono::milliseconds;
  // seed: 0 picks one from the system's random source.
  Backoff(ms min, ms max, uint64_t seed = 0);

  // The wait before the next attempt: the current step times a factor in [0.5, 1.5]
  // (never below 1 ms); the step then doubles up to the maximum.
  ms Next();
  // A session that held: the next wait starts from the minimum again.
  void Reset() { step_ = min_; }
  // The step the next wait is drawn around.
  ms step() const { return step_; }

 private:
  ms min_;
  ms max_;
  ms step_;
  std::mt19937_64 rng_;
};

}  // namespace tuv::client
