#pragma once
// The process-wide structured logger. A record is a fixed message text plus named
// attributes, written as one JSON object per line:
//   {"level":"info","ts":"2026-12-16 04:43:46.123","msg":"...","serviceVersion":"v3.0.3","port":8024}
// Call shape:
//   log::info("new tcp connection,local port %d,client %d", {{"port", p}, {"clientId", id}});
// The message is never formatted; values travel only as attributes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tuv::log {

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

std::string_view LevelName(Level l);
// "debug", "warn", "error" (compared after lower-casing); any other word is info.
Level ParseLevel(std::string_view word);

// One attribute value. Text is borrowed (string_view) for the duration of the call
// and copied only where it must outlive it (context attributes).
class Value {
 public:
  using Seconds = std::chrono::duration<double>;
  using Storage = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string_view,
                               std::string, Seconds>;

  Value() = default;
  Value(bool v) : v_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Value(T v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string_view(v)) {}
  Value(std::string_view v) : v_(v) {}
  Value(const std::string& v) : v_(std::string_view(v)) {}
  Value(std::string&& v) : v_(std::move(v)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Seconds>(d)) {}

  const Storage& storage() const { return v_; }
  // A copy that owns its text.
  Value owned() const;
  bool empty() const;

 private:
  Storage v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

// Attributes carried along with a request or task; every record logged with the
// context gets them (after the logger's own attributes, before the record's).
class Context {
 public:
  Context With(std::string key, Value value) const;
  const std::vector<std::pair<std::string, Value>>& attrs() const { return attrs_; }

 private:
  std::vector<std::pair<std::string, Value>> attrs_;
};

struct Options {
  std::string dir;             // log folder; empty = standard error only
  std::string service_id;
  std::string service_name;
  std::string service_version;
  bool debug = false;          // caller field and a copy of each line on standard output
  std::chrono::seconds max_age{0};        // default 7 days when not above 0
  std::chrono::seconds rotation_time{0};  // default 12 hours when not above 0
  int64_t rotation_size = 0;              // bytes; default 10 MiB when not above 0
  std::string level;
  int sample_tick = 0;         // seconds; default 1
  int sample_first = 0;        // default 5
  int sample_thereafter = 0;   // default 5
};

class Logger;

// Builds the logger, makes it the process-wide default and returns the action that
// closes its files (the default then falls back to standard error).
std::function<void()> SetupSlog(const Options& opts);

// The one process-wide level.
void SetLevel(std::string_view word);
void SetLevel(Level l);
Level GetLevel();
bool Enabled(Level l);

void Write(Level l, const Context* ctx, std::string_view msg, Attrs attrs, const std::source_location& loc);

inline void debug(std::string_view msg, Attrs attrs = {}, std::source_location loc = std::source_location::current()) {
  if (Enabled(Level::Debug)) Write(Level::Debug, nullptr, msg, attrs, loc);
}
inline void info(std::string_view msg, Attrs attrs = {}, std::source_location loc = std::source_location::current()) {
  if (Enabled(Level::Info)) Write(Level::Info, nullptr, msg, attrs, loc);
}
inline void warn(std::string_view msg, Attrs attrs = {}, std::source_location loc = std::source_location::current()) {
  if (Enabled(Level::Warn)) Write(Level::Warn, nullptr, msg, attrs, loc);
}
inline void error(std::string_view msg, Attrs attrs = {}, std::source_location loc = std::source_location::current()) {
  if (Enabled(Level::Error)) Write(Level::Error, nullptr, msg, attrs, loc);
}
inline void log(const Context& ctx, Level l, std::string_view msg, Attrs attrs = {},
                std::source_location loc = std::source_location::current()) {
  if (Enabled(l)) Write(l, &ctx, msg, attrs, loc);
}

// Crash file: "crash.log" in dir, opened for appending; a fatal signal or an uncaught
// exception writes its report there. Returns false when the file cannot be opened.
bool OpenCrashFile(const std::string& dir);
void CloseCrashFile();

// The caller's frames, one a line, innermost first: function names where the program
// carries them, addresses otherwise.
std::string StackTrace();

namespace detail {
// Formats one record as a JSON line (without writing it); used by tests.
std::string FormatLine(Level l, const Context* ctx, std::string_view msg, Attrs attrs,
                       const std::source_location& loc, bool with_caller,
                       const std::vector<std::pair<std::string, std::string>>& logger_attrs,
                       std::chrono::system_clock::time_point now);
}  // namespace detail

}  // namespace tuv::log
