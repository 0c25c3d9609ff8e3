#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/map.hpp"

using tuv::Map;

TEST(Map, SingleKeyOperations) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Load("a"), std::pair(0, false));
  m.Store("a", 1);
  EXPECT_EQ(m.LoadOrStore("a", 2), std::pair(1, true));  // existing value stays
  EXPECT_EQ(m.LoadOrStore("b", 3), std::pair(3, false));
  EXPECT_EQ(m.Swap("a", 4), std::pair(1, true));
  EXPECT_EQ(m.Swap("c", 5), std::pair(0, false));
  EXPECT_FALSE(m.CompareAndSwap("a", 1, 9));  // stale old value
  EXPECT_EQ(m.Load("a"), std::pair(4, true));
  EXPECT_TRUE(m.CompareAndSwap("a", 4, 6));
  EXPECT_FALSE(m.CompareAndDelete("a", 4));
  EXPECT_TRUE(m.CompareAndDelete("a", 6));
  EXPECT_EQ(m.LoadAndDelete("b"), std::pair(3, true));
  EXPECT_EQ(m.LoadAndDelete("b"), std::pair(0, false));
  m.Delete("c");
  m.Delete("never");
  EXPECT_EQ(m.Len(), 0u);
}

TEST(Map, RangeStopsAndMayChangeTheMap) {
  Map<int, int> m;
  for (int i = 0; i < 10; i++) m.Store(i, i * i);
  int seen = 0;
  m.Range([&](int k, int v) {
    EXPECT_EQ(v, k * k);
    m.Delete(k);  // the visitor may change the map it walks
    return ++seen < 4;
  });
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(m.Len(), 6u);
  EXPECT_EQ(m.Keys().size(), 6u);
  EXPECT_EQ(m.Values().size(), 6u);
  m.Clear();
  EXPECT_EQ(m.Len(), 0u);
}

TEST(Map, ConcurrentWritersAndReaders) {
  Map<int, std::shared_ptr<int>> m;
  constexpr int kThreads = 8, kKeys = 2000;
  std::atomic<int> inserted{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kKeys; i++) {
        auto [v, loaded] = m.LoadOrStore(i, std::make_shared<int>(t));
        if (!loaded) inserted++;
        m.Store(kKeys + t * kKeys + i, v);
        if (i % 3 == 0) m.Delete(kKeys + t * kKeys + i);
        (void)m.Len();
        if (i % 200 == 0) m.Range([](int, const std::shared_ptr<int>& p) { return p != nullptr; });
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(inserted.load(), kKeys);  // each key was inserted by exactly one writer
  size_t expect = kKeys + kThreads * (kKeys - (kKeys + 2) / 3);
  EXPECT_EQ(m.Len(), expect);
}
