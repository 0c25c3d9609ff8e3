/*
 * Converts between duration text and a signed count of nanoseconds. Parsing strips one sign, then
 * adds up number-and-unit groups in an unsigned total. Formatting builds its text from right to
 * left, smallest unit first, which is why its helpers insert at the front of the string.
 */
#include "base/duration.hpp"

#include <cstdint>
#include <limits>

namespace tuv {
namespace {

constexpr uint64_t kNs = 1, kUs = 1000 * kNs, kMs = 1000 * kUs, kS = 1000 * kMs,
                   kMin = 60 * kS, kHour = 60 * kMin;

Result<uint64_t> unit_of(std::string_view u) {
  if (u == "ns") return kNs;
  // Both Unicode spellings of the micro prefix are read, U+00B5 and U+03BC; FormatDuration writes
  // the first.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kS;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  return fail("");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes v / 10^prec as ".ddd" without trailing zeros; returns v / 10^prec.
uint64_t put_frac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Digits come off lowest first, and zeros are skipped until a nonzero one appears: 1500 with
  // prec 3 puts ".5" in front and returns 1.
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void put_int(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return fail("time: invalid duration " + quoted);

  uint64_t total = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (!s.empty()) {
    if (!(is_digit(s[0]) || s[0] == '.')) return fail("time: invalid duration " + quoted);
    // integer part
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && is_digit(s[i]); i++) {
      // Tested before multiplying, so whole never wraps.
      if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + (s[i] - '0');
    }
    if (overflow) return fail("time: invalid duration " + quoted);
    bool had_whole = i > 0;
    s.remove_prefix(i);
    // fraction
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); j++) {
        // Further digits are consumed but dropped, so a very long fraction loses precision instead
        // of failing.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + (s[j] - '0');
          scale *= 10;
        }
      }
      had_frac = j > 0;
      s.remove_prefix(j);
    }
    if (!had_whole && !had_frac) return fail("time: invalid duration " + quoted);
    // unit
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) k++;
    if (k == 0) return fail("time: missing unit in duration " + quoted);
    auto unit = unit_of(s.substr(0, k));
    if (!unit) return fail("time: unknown unit \"" + std::string(s.substr(0, k)) + "\" in duration " + quoted);
    s.remove_prefix(k);
    // Dividing tests the product before it is formed: 2562047h passes, 2562048h fails.
    if (whole > kMax / *unit) return fail("time: invalid duration " + quoted);
    uint64_t v = whole * *unit;
    // For "1.5s", frac is 5 and scale 10, adding 5 * (1e9 / 10) to 1e9; anything below a
    // nanosecond is cut off.
    if (frac > 0) v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
    total += v;
    if (total > kMax) return fail("time: invalid duration " + quoted);
  }
  int64_t r = static_cast<int64_t>(total);
  return Duration(neg ? -r : r);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned because the magnitude of the lowest int64 does not fit in int64.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < kS) {
    if (u == 0) return "0s";
    int prec;
    if (u < kUs) {
      prec = 0;
      out = "ns";
    } else if (u < kMs) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = put_frac(out, u, prec);
    put_int(out, u);
  } else {
    out = "s";
    u = put_frac(out, u, 9);
    // Lower units are written even when zero: 5400 seconds becomes "0s", then "30m0s", then
    // "1h30m0s".
    put_int(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      put_int(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        put_int(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace tuv
