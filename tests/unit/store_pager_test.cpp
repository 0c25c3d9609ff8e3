#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/pager.hpp"

using namespace tuv;
using namespace tuv::store;

TEST(Paging, PagerFilterArithmetic) {
  struct Case {
    int64_t page, size, offset, limit;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 0, 1}, {1, 10, 0, 10}, {0, 10, 0, 10}, {3, 10, 20, 10}, {2, 20000, 20000, 10000}, {1, 10001, 0, 10000},
           // page and size as large as a query can make them: the offset stays at the end of the range
           {INT64_MAX, INT64_MAX, INT64_MAX, 10000}, {INT64_MAX, -2, INT64_MIN, 1}}) {
    PagerFilter p{c.page, c.size, "", {}};
    EXPECT_EQ(p.Offset(), c.offset) << c.page << "/" << c.size;
    EXPECT_EQ(p.Limit(), c.limit) << c.page << "/" << c.size;
  }
  PagerFilter p{1, 10, "name", {"-name", "created_at"}};
  EXPECT_FALSE(p.SortColumn().second);
  EXPECT_EQ(p.SortDirection(), "ASC");
  EXPECT_EQ(p.MustSortColumn(), "");
  p.Sort = "-name";
  EXPECT_EQ(p.SortColumn(), std::make_pair(std::string("name"), true));
  EXPECT_EQ(p.MustSortColumn(), "name DESC");
}
