#pragma once
// Short random ids that are unique for good: every id handed out is kept in the table
// unique_ids, whose primary key refuses a second copy.

#include <cstdint>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"

namespace tuv::store {

class IDManager {
 public:
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr std::string_view kUnknown = "unknown";

  explicit IDManager(Database& db) : db_(db) {}

  // prefix followed by n random characters of the alphabet; one character longer after
  // every 36 collisions; "unknown" after 360 failed tries. Each failure is logged.
  std::string UniqueID(std::string_view prefix, int n);

 private:
  Database& db_;
};

}  // namespace tuv::store
