#include "base/time.hpp"

#include "base/platform.hpp"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace tuv {
namespace chr = std::chrono;

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects digits that the caller has checked. The callers pass at most six, so the value cannot
// overflow an int.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

Result<Time::Instant> civil_to_instant(int y, int mo, int d, int h, int mi, int s, int64_t micro, int offset) {
  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)), chr::day(static_cast<unsigned>(d))};
  // ok() refuses days the month lacks, such as 30 February. A leap second written as 60 is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return fail("bad date");
  Time::Instant i = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(s) + chr::microseconds(micro);
  // A reading east of UTC is an earlier instant: 05:00 at +08:00 is 21:00 UTC on the day before.
  return i - chr::seconds(offset);
}

// Offset of the local zone for a wall-clock reading (the reading taken as local time).
Result<Time> local_civil(int y, int mo, int d, int h, int mi, int s, int64_t micro) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets the C library decide whether daylight saving time applies to this
  // reading.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // Checks the original numbers, because mktime accepts 31 February and silently rolls it into
  // March.
  auto utc = civil_to_instant(y, mo, d, h, mi, s, micro, 0);
  if (!utc) return fail(utc.error());
  if (t == static_cast<std::time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return Time(*utc, 0);
  const int off = static_cast<int>(platform::UtcOffset(t, tm));
  // Subtracting the offset from the reading taken as UTC keeps the microseconds, which mktime
  // cannot carry.
  return Time(*utc - chr::seconds(off), off);
}

std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string zone_text(int offset, bool z_for_utc) {
  if (offset == 0 && z_for_utc) return "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first so that the divisions work on a positive number: -12600 gives 3
  // hours and 30 minutes, written "-03:30".
  int a = offset < 0 ? -offset : offset;
  return std::string(1, sign) + two(a / 3600) + ":" + two(a / 60 % 60);
}

}  // namespace

Time::Instant Time::ZeroInstant() {
  return chr::sys_days(chr::year(1) / chr::January / 1);
}

// The offset belongs to the instant, not to the zone as a whole, since daylight saving time
// changes it. It is 0 when the local time cannot be worked out.
int LocalOffset(Time::Instant i) {
  std::time_t t = chr::system_clock::to_time_t(chr::time_point_cast<chr::system_clock::duration>(i));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(platform::UtcOffset(t, tm));
}

Time Time::Now() { return Local(chr::system_clock::now()); }

Time Time::Local(Instant i) { return Time(i, LocalOffset(i)); }

Time Time::Local(chr::system_clock::time_point tp) { return Local(chr::time_point_cast<chr::microseconds>(tp)); }

Time Time::LocalCivil(int year, int month, int day, int hour, int minute, int second) {
  auto t = local_civil(year, month, day, hour, minute, second, 0);
  // An impossible date gives the zero time, which callers see as "not set".
  return t ? *t : Time();
}

// floor rather than a cast, which would round towards 1970: one second before the epoch must fall
// on 31 December 1969. It also keeps the time since midnight non-negative for the getters below.
chr::sys_days Time::LocalDays() const { return chr::floor<chr::days>(instant_ + chr::seconds(offset_)); }

int Time::Year() const { return static_cast<int>(chr::year_month_day(LocalDays()).year()); }
int Time::Month() const { return static_cast<int>(static_cast<unsigned>(chr::year_month_day(LocalDays()).month())); }
int Time::Day() const { return static_cast<int>(static_cast<unsigned>(chr::year_month_day(LocalDays()).day())); }
int Time::Hour() const {
  auto since = (instant_ + chr::seconds(offset_)) - LocalDays();
  return static_cast<int>(chr::duration_cast<chr::hours>(since).count());
}
int Time::Minute() const {
  auto since = (instant_ + chr::seconds(offset_)) - LocalDays();
  // The count runs from midnight, so 13:45 is 825 minutes, and the remainder by 60 is 45.
  return static_cast<int>(chr::duration_cast<chr::minutes>(since).count() % 60);
}
int Time::Second() const {
  auto since = (instant_ + chr::seconds(offset_)) - LocalDays();
  return static_cast<int>(chr::duration_cast<chr::seconds>(since).count() % 60);
}
int Time::YearDay() const {
  auto days = LocalDays();
  auto jan1 = chr::sys_days(chr::year_month_day(days).year() / chr::January / 1);
  return static_cast<int>((days - jan1).count()) + 1;
}

std::string Time::Format() const {
  char b[40];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", Year(), Month(), Day(), Hour(), Minute(), Second());
  return b;
}

std::string Time::RFC3339() const {
  char b[40];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", Year(), Month(), Day(), Hour(), Minute(), Second());
  std::string s = b;
  auto micro = (instant_.time_since_epoch() % chr::seconds(1)).count();
  if (micro < 0) micro += 1000000;
  if (micro != 0) {
    char f[24];  // room for any long long: the compiler cannot see the range
    std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(micro));
    std::string frac = f;
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  return s + zone_text(offset_, true);
}

std::string Time::DbText() const {
  auto micro = (instant_.time_since_epoch() % chr::seconds(1)).count();
  if (micro < 0) micro += 1000000;
  char f[24];
  std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(micro));
  return Format() + f + zone_text(offset_, false);
}

Result<Time> Time::ParseDb(std::string_view text) {
  // The layout follows the text: separators at the 5th and 8th characters, a time of
  // day when the text is long enough, then a fraction and a numeric zone.
  std::string layout;
  // Captures by reference, so the message shows the layout as far as it was built when the failure
  // occurred. The layout serves this message alone; parsing below does not use it.
  auto bad = [&]() { return fail("pkg: can not convert " + std::string(text) + " to timestamptz layout[" + layout + "]"); };
  if (text.size() < 8) return bad();
  layout = "2006" + std::string(1, text[4]) + "01" + std::string(1, text[7]) + "02";
  if (text.size() > 18) {
    layout += " 15:04:05";
    for (size_t i = 19; i < text.size(); i++) {
      char c = text[i];
      if (c == '.') {
        layout += '.';
      } else if (c == '+' || c == '-') {
        layout += "-07:00";
        break;
      } else {
        layout += '0';
      }
    }
  }
  if (text.size() < 10 || !all_digits(text.substr(0, 4)) || !all_digits(text.substr(5, 2)) ||
      !all_digits(text.substr(8, 2))) {
    return bad();
  }
  int y = num(text.substr(0, 4)), mo = num(text.substr(5, 2)), d = num(text.substr(8, 2));
  int h = 0, mi = 0, s = 0, offset = 0;
  int64_t micro = 0;
  if (text.size() > 18) {
    if (text[10] != ' ' || text[13] != ':' || text[16] != ':' || !all_digits(text.substr(11, 2)) ||
        !all_digits(text.substr(14, 2)) || !all_digits(text.substr(17, 2))) {
      return bad();
    }
    h = num(text.substr(11, 2));
    mi = num(text.substr(14, 2));
    s = num(text.substr(17, 2));
    size_t i = 19;
    if (i < text.size() && text[i] == '.') {
      i++;
      size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
      if (i == start) return bad();
      std::string frac(text.substr(start, i - start));
      // Pads or cuts to six digits: "5" becomes 500000 microseconds, and a seventh digit is
      // dropped without rounding.
      frac.resize(6, '0');
      micro = num(std::string_view(frac).substr(0, 6));
    }
    if (i < text.size()) {
      std::string_view z = text.substr(i);
      if (z.size() != 6 || (z[0] != '+' && z[0] != '-') || z[3] != ':' || !all_digits(z.substr(1, 2)) ||
          !all_digits(z.substr(4, 2))) {
        return bad();
      }
      // "-03:30" gives -(3 * 3600 + 30 * 60) = -12600 seconds.
      offset = (num(z.substr(1, 2)) * 3600 + num(z.substr(4, 2)) * 60) * (z[0] == '-' ? -1 : 1);
    }
  } else if (text.size() != 10) {
    // Lengths 11 to 18 hold an incomplete time of day and are refused.
    return bad();
  }
  auto inst = civil_to_instant(y, mo, d, h, mi, s, micro, offset);
  if (!inst) return bad();
  return Time(*inst, offset);
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto bad = [&]() {
    return fail("parsing time \"" + std::string(text) + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
  };
  // Nineteen characters of date and time plus at least one of zone make 20, so the fixed positions
  // here and text[19] below can be read without further checks.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return bad();
  }
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (text[i] < '0' || text[i] > '9') return bad();
  size_t i = 19;
  int64_t micro = 0;
  if (text[i] == '.') {
    size_t start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
    if (i == start) return bad();
    std::string frac(text.substr(start, i - start));
    frac.resize(6, '0');
    micro = num(std::string_view(frac).substr(0, 6));
  }
  std::string_view z = text.substr(i);
  int offset = 0;
  if (z == "Z" || z == "z") {
    offset = 0;
  } else if (z.size() == 6 && (z[0] == '+' || z[0] == '-') && z[3] == ':' && all_digits(z.substr(1, 2)) &&
             all_digits(z.substr(4, 2))) {
    offset = (num(z.substr(1, 2)) * 3600 + num(z.substr(4, 2)) * 60) * (z[0] == '-' ? -1 : 1);
  } else {
    // Unlike the database form, a missing zone is an error here.
    return bad();
  }
  auto inst = civil_to_instant(num(text.substr(0, 4)), num(text.substr(5, 2)), num(text.substr(8, 2)),
                               num(text.substr(11, 2)), num(text.substr(14, 2)), num(text.substr(17, 2)), micro,
                               offset);
  if (!inst) return bad();
  return Time(*inst, offset);
}

Result<Time> Time::ParseJson(std::string_view raw) {
  if (all_digits(raw)) {
    // Any single digit, not just 0, reads as "not set".
    if (raw.size() == 1) return Time();
    // The length decides the unit: ten digits are seconds since 1970, thirteen are milliseconds.
    // Both are shown in the local zone.
    if (raw.size() == 10) return Local(Instant(chr::seconds(std::stoll(std::string(raw)))));
    if (raw.size() == 13) return Local(Instant(chr::milliseconds(std::stoll(std::string(raw)))));
    // Other numbers are read as an RFC 3339 string, which a bare number is not.
    return fail("Time.UnmarshalJSON: input is not a JSON string");
  }
  std::string_view s = raw;
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  if (s.empty()) return Time();
  // This is the form to_json writes. It names no zone, so the reading is taken as local time.
  if (s.size() == 19 && s[4] == '-' && s[7] == '-' && s[10] == ' ' && s[13] == ':' && s[16] == ':' &&
      all_digits(s.substr(0, 4)) && all_digits(s.substr(5, 2)) && all_digits(s.substr(8, 2)) &&
      all_digits(s.substr(11, 2)) && all_digits(s.substr(14, 2)) && all_digits(s.substr(17, 2))) {
    auto t = local_civil(num(s.substr(0, 4)), num(s.substr(5, 2)), num(s.substr(8, 2)), num(s.substr(11, 2)),
                         num(s.substr(14, 2)), num(s.substr(17, 2)), 0);
    // An impossible date falls through to ParseRFC3339, which refuses it for its length of 19 and
    // supplies the error text.
    if (t) return t;
  }
  return ParseRFC3339(s);
}

// The offset is not written, so a time held in another zone reads back as a different instant.
void to_json(nlohmann::json& j, const Time& t) { j = t.Format(); }
void to_json(nlohmann::ordered_json& j, const Time& t) { j = t.Format(); }

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(std::string_view s) {
  std::tm tm{};
  // The copy supplies the terminating null that a string_view does not promise.
  std::string text(s);
  const char* end = platform::ParseTime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after the date makes the whole value invalid.
  if (!end || *end != '\0') return std::nullopt;
  // The fields are in GMT; mktime would read them as local time.
  return timegm(&tm);
}

}  // namespace tuv
