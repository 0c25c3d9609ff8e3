#pragma once
// PagerFilter: the paging and sorting part of every list query (page, size, sort) and
// its arithmetic. The generic store's Find reads Limit() and Offset().

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tuv::store {

struct PagerFilter {
  int64_t Page = 0;                       // 1-based; below 1 counts as 1
  int64_t Size = 0;                       // rows per page as requested
  std::string Sort;                       // column, "-" in front for descending
  std::vector<std::string> SortSafelist;  // accepted sort values, written as sent

  // (page - 1) * Size with the page clamped to at least 1; Size is not clamped here. A
  // product past the 64-bit range (both come from the query) stays at its end.
  int64_t Offset() const {
    int64_t out = 0;
    if (__builtin_mul_overflow((Page >= 1 ? Page : 1) - 1, Size, &out))
      return Size < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return out;
  }
  // 1 for sizes up to 1, 10000 above 10000, else Size.
  int64_t Limit() const {
    if (Size <= 1) return 1;
    if (Size > 10000) return 10000;
    return Size;
  }
  // The listed column without its "-", or (empty, false) when Sort is not listed.
  std::pair<std::string, bool> SortColumn() const {
    if (Sort.empty()) return {"", false};
    for (const auto& s : SortSafelist) {
      if (s == Sort) return {Sort.starts_with('-') ? Sort.substr(1) : Sort, true};
    }
    return {"", false};
  }
  std::string SortDirection() const { return Sort.starts_with('-') ? "DESC" : "ASC"; }
  // "column DIRECTION" for a listed sort, else empty.
  std::string MustSortColumn() const {
    auto [col, found] = SortColumn();
    if (!found) return "";
    return col + " " + SortDirection();
  }
};

// A page given directly.
struct Page {
  int64_t limit = 1;
  int64_t offset = 0;
  int64_t Limit() const { return limit; }
  int64_t Offset() const { return offset; }
};

}  // namespace tuv::store
