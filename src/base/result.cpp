#include "base/result.hpp"

#include <cstdarg>
#include <cstdio>

namespace tuv {

Error Error::Withf(const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string detail(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(detail.data(), detail.size() + 1, format, ap2);
  va_end(ap2);
  return With(std::move(detail));
}

std::string Error::Text() const {
  std::string s = msg_;
  for (const auto& d : details_) {
    s += ';';
    s += d;
  }
  return s;
}

}  // namespace tuv
