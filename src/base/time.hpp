#pragma once
// Time: an instant with the zone offset it is shown in. Used for every time column of the
// management records. The zero time (0001-01-01 00:00:00 UTC) means "not set".
//
// Forms:
//   JSON (Time columns)    "YYYY-MM-DD hh:mm:ss" in the time's own zone
//   JSON (plain stamps)    RFC 3339, e.g. "2026-12-16T05:12:41.5+08:00", "...Z" for UTC
//   database               "YYYY-MM-DD hh:mm:ss.ffffff+hh:mm"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tuv {

class Time {
 public:
  using Instant = std::chrono::sys_time<std::chrono::microseconds>;

  Time() : instant_(ZeroInstant()), offset_(0) {}
  Time(Instant i, int offset_seconds) : instant_(i), offset_(offset_seconds) {}

  static Time Now();
  // The instant shown in the process's local zone.
  static Time Local(Instant i);
  static Time Local(std::chrono::system_clock::time_point tp);
  // A wall-clock reading in the local zone.
  static Time LocalCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

  bool IsZero() const { return instant_ == ZeroInstant(); }
  Instant instant() const { return instant_; }
  int offset() const { return offset_; }  // seconds east of UTC

  // Wall-clock fields in the time's own zone.
  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int YearDay() const;  // 1..366

  Time Add(std::chrono::microseconds d) const { return Time(instant_ + d, offset_); }

  std::string Format() const;      // YYYY-MM-DD hh:mm:ss
  std::string RFC3339() const;     // fraction without trailing zeros, "Z" for offset 0
  std::string DbText() const;      // YYYY-MM-DD hh:mm:ss.ffffff+hh:mm

  // The database form; text layouts as described in DbText, with or without fraction,
  // time of day or zone (no zone reads as UTC).
  static Result<Time> ParseDb(std::string_view text);
  // The raw JSON text of a value (quotes included for strings).
  static Result<Time> ParseJson(std::string_view raw);
  static Result<Time> ParseRFC3339(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) { return a.instant_ == b.instant_; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.instant_ <=> b.instant_; }

 private:
  static Instant ZeroInstant();
  std::chrono::sys_days LocalDays() const;

  Instant instant_;
  int offset_;
};

// The local zone's offset (seconds east of UTC) at an instant.
int LocalOffset(Time::Instant i);

// HTTP dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), as Last-Modified and
// If-Modified-Since carry them; nullopt for any other form.
std::string HttpDate(std::time_t t);
std::optional<std::time_t> ParseHttpDate(std::string_view s);

// JSON in the "YYYY-MM-DD hh:mm:ss" form.
void to_json(nlohmann::json& j, const Time& t);
void to_json(nlohmann::ordered_json& j, const Time& t);

}  // namespace tuv
