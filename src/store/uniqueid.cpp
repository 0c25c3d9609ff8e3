/*
 * Draws random ids and lets the insert itself decide whether one is free: the row is written
 * first, and an id is returned only once the database has accepted it.
 */
#include "store/uniqueid.hpp"

#include "base/log.hpp"
#include "base/utils.hpp"
#include "store/records.hpp"
#include "store/rowmap.hpp"

namespace tuv::store {
namespace {

// n characters drawn uniformly from the alphabet (bytes of 252 and up are redrawn).
std::string draw(int n) {
  std::string out;
  out.reserve(static_cast<size_t>(n));
  while (static_cast<int>(out.size()) < n) {
    for (unsigned char b : CryptoRandomBytes(static_cast<size_t>(n))) {
      // 252 is 7 * 36, so bytes 0 to 251 give each remainder equally often; keeping 252 to 255
      // would favour the first four characters.
      if (b >= 252) continue;
      out.push_back(IDManager::kAlphabet[b % 36]);
      if (static_cast<int>(out.size()) == n) break;
    }
  }
  return out;
}

}  // namespace

std::string IDManager::UniqueID(std::string_view prefix, int n) {
  for (int step = 0; step < 10; step++) {
    for (int attempt = 0; attempt < 36; attempt++) {
      store::UniqueID row;
      row.id = std::string(prefix) + draw(n + step);
      auto s = rows::Insert(db_, row);
      if (s) return row.id;
      log::error("UniqueID", {{"err", s.error().message()}});
    }
  }
  log::error("UniqueID", {{"err", "超过最大循环次数，未获取到唯一 id"}});
  return std::string(kUnknown);
}

}  // namespace tuv::store
