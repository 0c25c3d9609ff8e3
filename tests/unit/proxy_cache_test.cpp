// The host proxy's LRU cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/cache.hpp"

namespace tuv::proxy {
namespace {

// ---- Cache ----

TEST(CacheTest, LeastRecentlyUsedGoesFirstAndEvictionsAreReported) {
  Cache<std::string, int> c(2);
  std::vector<std::string> evicted;
  c.OnEvicted = [&](const std::string& k, const int& v) { evicted.push_back(k + "=" + std::to_string(v)); };
  c.Add("a", 1);
  c.Add("b", 2);
  EXPECT_EQ(c.Get("a").first, 1);  // a is now the most recent
  c.Add("c", 3);                   // b goes
  EXPECT_EQ(evicted, std::vector<std::string>{"b=2"});
  EXPECT_FALSE(c.Get("b").second);
  c.Add("a", 10);  // replace: no eviction, a to the front
  c.Add("d", 4);   // c goes
  EXPECT_EQ(evicted, (std::vector<std::string>{"b=2", "c=3"}));
  EXPECT_EQ(c.Get("a").first, 10);
  EXPECT_EQ(c.Len(), 2u);
  c.Remove("a");
  c.RemoveOldest();
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(evicted, (std::vector<std::string>{"b=2", "c=3", "a=10", "d=4"}));
  c.RemoveOldest();  // empty: nothing happens
}

TEST(CacheTest, NoLimitAndClearReportsEveryEntry) {
  Cache<int, int> c(0);
  int evicted = 0;
  c.OnEvicted = [&](const int&, const int&) { evicted++; };
  for (int i = 0; i < 1000; i++) c.Add(i, i);
  EXPECT_EQ(c.Len(), 1000u);
  EXPECT_EQ(evicted, 0);
  c.Clear();
  EXPECT_EQ(evicted, 1000);
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_FALSE(c.Get(5).second);
}

}  // namespace
}  // namespace tuv::proxy
