// The daemon's reconnection waits: the doubling steps, their bound, the spread around
// each step and the return to the minimum.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "client/backoff.hpp"

using tuv::client::Backoff;
using ms = std::chrono::milliseconds;

TEST(Backoff, StepsDoubleUpToTheMaximumAndEachWaitStaysWithinHalfAStep) {
  struct Case {
    ms min, max;
    std::vector<int64_t> steps;  // the steps of the first waits, in ms
  };
  const Case cases[] = {
      {ms(1000), ms(60000), {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}},
      {ms(300), ms(1000), {300, 600, 1000, 1000}},
      {ms(5000), ms(5000), {5000, 5000}},
      {ms(0), ms(4), {1, 2, 4, 4}},       // a zero minimum is 1 ms: the daemon never spins
      {ms(2000), ms(500), {2000, 2000}},  // a maximum below the minimum is the minimum
  };
  for (const auto& c : cases) {
    for (uint64_t seed = 1; seed <= 50; ++seed) {
      Backoff b(c.min, c.max, seed);
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const int64_t step = c.steps[i];
        ASSERT_EQ(b.step().count(), step) << "min " << c.min.count() << " wait " << i;
        const int64_t wait = b.Next().count();
        EXPECT_GE(wait, std::max<int64_t>(1, step - step / 2)) << "step " << step << " seed " << seed;
        EXPECT_LE(wait, step + step / 2) << "step " << step << " seed " << seed;
      }
    }
  }
}

TEST(Backoff, DevicesThatLostTheServerTogetherComeBackSpreadOut) {
  // a thousand devices, each with its own draw: their first waits fill the whole
  // 0.5 s to 1.5 s window, and no 100 ms slice of it holds more than a fifth of them
  std::vector<int> slices(11, 0);
  for (uint64_t seed = 1; seed <= 1000; ++seed) {
    Backoff b(ms(1000), ms(60000), seed);
    ++slices[static_cast<size_t>((b.Next().count() - 500) / 100)];
  }
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_GT(slices[i], 0) << "slice " << i;
    EXPECT_LT(slices[i], 200) << "slice " << i;
  }
  // two draws without a seed differ (the system's random source), almost always
  std::vector<int64_t> firsts;
  for (int i = 0; i < 8; ++i) firsts.push_back(Backoff(ms(1000), ms(60000)).Next().count());
  std::sort(firsts.begin(), firsts.end());
  EXPECT_NE(firsts.front(), firsts.back());
}

TEST(Backoff, ResetStartsFromTheMinimumAgain) {
  Backoff b(ms(1000), ms(60000), 7);
  for (int i = 0; i < 10; ++i) b.Next();
  ASSERT_EQ(b.step(), ms(60000));
  b.Reset();
  EXPECT_EQ(b.step(), ms(1000));
  const auto wait = b.Next();
  EXPECT_GE(wait, ms(500));
  EXPECT_LE(wait, ms(1500));
  EXPECT_EQ(b.step(), ms(2000));
}
