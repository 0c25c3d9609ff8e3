// The captcha answer a login sends against the stored position ("x,y"): the first line
// is the stored text, the rest the answer. The verdict is checked against a reference
// computed in 128 bits; the comparison is built with the undefined-behaviour checks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "account/captcha_answer.hpp"
#include "fuzz_input.hpp"

namespace {

using tuv::account::AnswerFault;

std::vector<std::string_view> parts(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(',');
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

std::optional<__int128> number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  bool neg = false;
  if (s.starts_with('-')) {
    neg = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (static_cast<__int128>(1) << 64)) return std::nullopt;
  }
  v = neg ? -v : v;
  if (v < INT64_MIN || v > INT64_MAX) return std::nullopt;
  return v;
}

AnswerFault reference(std::string_view given, std::string_view stored, int64_t tolerance) {
  if (given == stored) return AnswerFault::kNone;
  auto g = parts(given), s = parts(stored);
  if (g.size() != s.size()) return AnswerFault::kLength;
  for (size_t i = 0; i < g.size(); i++) {
    auto a = number(g[i]), b = number(s[i]);
    if (!a || !b) return AnswerFault::kUnsupported;
    __int128 d = *a - *b;
    if (d < 0) d = -d;
    if (d > tolerance) return AnswerFault::kMismatch;
  }
  return AnswerFault::kNone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tuv::fuzz::Input in(data, size);
  const int64_t tolerance = in.Byte() % 8;
  const std::string_view stored = in.Line();
  const std::string_view given = in.Rest();
  if (tuv::account::CompareCaptchaAnswer(given, stored, tolerance) != reference(given, stored, tolerance))
    __builtin_trap();
  return 0;
}
