#include "account/captcha_answer.hpp"

#include <charconv>
#include <optional>
#include <vector>

namespace tuv::account {

namespace {

std::vector<std::string_view> split_comma(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto p = s.find(',');
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> parse_int(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// |a - b| without overflow, for any two 64-bit values.
uint64_t distance(int64_t a, int64_t b) {
  return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

}  // namespace

AnswerFault CompareCaptchaAnswer(std::string_view given, std::string_view stored, int64_t tolerance) {
  if (given == stored) return AnswerFault::kNone;
  const auto g = split_comma(given), s = split_comma(stored);
  if (g.size() != s.size()) return AnswerFault::kLength;
  for (size_t i = 0; i < g.size(); i++) {
    auto a = parse_int(g[i]), b = parse_int(s[i]);
    if (!a || !b) return AnswerFault::kUnsupported;
    if (tolerance < 0 || distance(*a, *b) > static_cast<uint64_t>(tolerance)) return AnswerFault::kMismatch;
  }
  return AnswerFault::kNone;
}

}  // namespace tuv::account
