#include "proxy/common.hpp"

#include <limits>

namespace tuv::proxy {

int64_t BytesToNum(std::span<const char> bytes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : bytes) {
    const unsigned b = static_cast<unsigned char>(c);
    const int64_t scale = b >= 100 ? 1000 : b >= 10 ? 100 : 10;
    if (v > (kMax - b) / scale) return kMax;
    v = v * scale + b;
  }
  return v;
}

}  // namespace tuv::proxy
