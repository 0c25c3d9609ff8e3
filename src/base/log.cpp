/*
 * Turns log calls into JSON lines and sends them to a rotating file, standard output or standard
 * error. A call that passes the process-wide level reaches the current Logger through an atomic
 * pointer; its sampler may drop the record before FormatLine builds the text. SetupSlog publishes
 * a new Logger, and the action it returns brings back the fallback, if that Logger is still
 * current, before closing its file. The crash part shares one atomic descriptor between the
 * terminate handler and the system-specific handlers.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "base/json_text.hpp"
#include "base/log_crash.hpp"
#include "base/platform.hpp"
#include "base/rotating_file.hpp"

namespace tuv::log {
namespace {

// Relaxed access is enough because the level guards no other data; a thread may just see a change
// slightly late.
std::atomic<int> g_level{static_cast<int>(Level::Info)};

// Per second, per level and message: the first `first` records pass, then every
// `thereafter`-th. Messages are hashed into a fixed table of counters. The table (256 KiB)
// comes zeroed from calloc and is used through atomic_ref, so only the pages of the
// slots that messages hash to ever become resident.
class Sampler {
 public:
  // A zeroed slot has reset_at 0, so the first record that hashes to it finds the window over and
  // starts a new one.
  Sampler(std::chrono::nanoseconds tick, uint64_t first, uint64_t thereafter)
      : tick_(tick.count()),
        first_(first),
        thereafter_(thereafter),
        slots_(static_cast<Slot*>(std::calloc(kLevels * kSlots, sizeof(Slot)))) {
    if (!slots_) throw std::bad_alloc();
  }

  // With first 5 and thereafter 5, records 1 to 5 of a window pass, 6 to 9 are dropped, then 10
  // and 15 pass. Messages whose hashes meet in one slot share its count.
  bool Allow(Level l, std::string_view msg, int64_t now_ns) {
    uint32_t h = 2166136261u;
    for (unsigned char c : msg) h = (h ^ c) * 16777619u;
    // Each level has its own row: Warn (2) with a remainder of 10 lands in slot 2 * 4096 + 10 =
    // 8202. Level values must stay below kLevels.
    Slot& slot = slots_.get()[static_cast<size_t>(l) * kSlots + h % kSlots];
    uint64_t n = Inc(slot, now_ns);
    if (n <= first_) return true;
    // A thereafter of 0 drops the rest of the window; testing it first also avoids a division by
    // zero.
    return thereafter_ != 0 && (n - first_) % thereafter_ == 0;
  }

 private:
  static constexpr size_t kSlots = 4096;
  static constexpr size_t kLevels = 4;
  struct Slot {
    int64_t reset_at;
    uint64_t count;
  };
  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };
  // Counts a record in the current window and returns its number. With a tick of 1 s, a window
  // opened at 10.0 s counts up to just before 11.0 s; a record at 11.0 s opens the next.
  uint64_t Inc(Slot& s, int64_t now) {
    std::atomic_ref<int64_t> reset_at(s.reset_at);
    std::atomic_ref<uint64_t> count(s.count);
    int64_t after = reset_at.load(std::memory_order_relaxed);
    if (after > now) return count.fetch_add(1, std::memory_order_relaxed) + 1;
    count.store(1, std::memory_order_relaxed);
    // Of the threads that find the same window over, one moves reset_at; the others fail the
    // exchange and add themselves to the count.
    if (!reset_at.compare_exchange_strong(after, now + tick_, std::memory_order_relaxed))
      return count.fetch_add(1, std::memory_order_relaxed) + 1;
    return 1;
  }
  const int64_t tick_;
  const uint64_t first_, thereafter_;
  std::unique_ptr<Slot, Free> slots_;
};

// Numbers, booleans and null go out unquoted to keep their JSON type; the last branch takes both
// text alternatives, borrowed and owned.
void append_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no literals for NaN and the infinities, so they become strings.
          if (!std::isfinite(x)) {
            AppendJsonString(out, std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf"));
          } else {
            char buf[32];
            // 17 significant digits read back to the same double, so this is the result when no
            // shorter precision does. The loop gives 0.1 as "0.1" and 100.0 as "1e+02", which is
            // still a JSON number.
            int n = std::snprintf(buf, sizeof buf, "%.17g", x);
            // shortest form that reads back the same
            for (int prec = 1; prec < 17; prec++) {
              char tmp[32];
              int m = std::snprintf(tmp, sizeof tmp, "%.*g", prec, x);
              if (std::strtod(tmp, nullptr) == x) {
                std::memcpy(buf, tmp, static_cast<size_t>(m) + 1);
                n = m;
                break;
              }
            }
            out.append(buf, static_cast<size_t>(n));
          }
        } else if constexpr (std::is_same_v<T, Value::Seconds>) {
          // Durations become fractional seconds: 1500 ms is written as 1.5.
          append_value(out, Value(x.count()));
        } else {
          AppendJsonString(out, std::string_view(x));
        }
      },
      v.storage());
}

// The leading comma requires a field already in out; FormatLine ensures this by writing the level
// first.
void append_attr(std::string& out, std::string_view key, const Value& v) {
  out.push_back(',');
  AppendJsonString(out, key);
  out.push_back(':');
  append_value(out, v);
}

// "2026-12-16 04:43:46.123" in local time; the date part is cached per second.
void append_time(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  // A cache per thread needs no lock, and localtime_r runs again only when the second changes.
  thread_local time_t cached_secs = -1;
  thread_local char cached[24];
  if (secs != cached_secs) {
    struct tm lt {};
    localtime_r(&secs, &lt);
    strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &lt);
    cached_secs = secs;
  }
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
  out.push_back('"');
  out += cached;
  out += frac;
  out.push_back('"');
}

std::string short_caller(const std::source_location& loc) {
  std::string_view f = loc.file_name();
  auto last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f = f.substr(prev + 1);
  }
  return std::string(f) + ":" + std::to_string(loc.line());
}

}  // namespace

class Logger {
 public:
  // Sampling settings not above 0 take the defaults here, so an option of 0 cannot switch sampling
  // off.
  explicit Logger(const Options& o)
      : debug_(o.debug),
        sampler_(std::chrono::seconds(o.sample_tick > 0 ? o.sample_tick : 1),
                 static_cast<uint64_t>(o.sample_first > 0 ? o.sample_first : 5),
                 static_cast<uint64_t>(o.sample_thereafter > 0 ? o.sample_thereafter : 5)) {
    // Values are encoded once here and pasted into each record as they are; empty ones get no
    // field.
    auto add = [&](const char* k, const std::string& v) {
      if (!v.empty()) {
        std::string json;
        AppendJsonString(json, v);
        attrs_.emplace_back(k, std::move(json));
      }
    };
    add("serviceID", o.service_id);
    add("serviceName", o.service_name);
    add("serviceVersion", o.service_version);
    if (!o.dir.empty())
      file_ = std::make_unique<RotatingFile>(o.dir, o.max_age, o.rotation_time, o.rotation_size);
  }
  // The fallback before any set-up: standard error, no sampling.
  Logger() : to_stderr_(true), sampling_(false), sampler_(std::chrono::seconds(1), 5, 5) {}

  void Write(Level l, const Context* ctx, std::string_view msg, Attrs attrs, const std::source_location& loc) {
    auto now = std::chrono::system_clock::now();
    // Sampling comes before formatting, so a dropped record costs little more than a hash.
    // Attributes play no part: the same message with different ports uses up one count.
    if (sampling_ && !sampler_.Allow(l, msg, now.time_since_epoch().count())) return;
    std::string line = detail::FormatLine(l, ctx, msg, attrs, loc, debug_, attrs_, now);
    if (file_) file_->Write(line, now);
    if (debug_) (void)!::write(STDOUT_FILENO, line.data(), line.size());
    if (to_stderr_) (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  void Close() {
    if (file_) file_->Close();
  }

  std::vector<std::pair<std::string, std::string>> attrs_;

 private:
  bool debug_ = false;
  bool to_stderr_ = false;
  bool sampling_ = true;
  Sampler sampler_;
  std::unique_ptr<RotatingFile> file_;
};

namespace {
Logger g_fallback;
// Loggers are few (one per set-up) and live until the process ends, so a plain pointer
// is safe to read from any thread at any time.
std::atomic<Logger*> g_logger{&g_fallback};

// Takes ownership and returns a pointer that stays valid as the vector grows, since growth moves
// the unique_ptrs and not the Loggers.
Logger* keep(std::unique_ptr<Logger> l) {
  struct Registry {
    std::mutex mu;
    std::vector<std::unique_ptr<Logger>> all;
    // This body runs before the members are destroyed, so g_logger no longer points at a kept
    // logger when they are freed.
    ~Registry() { g_logger.store(&g_fallback); }
  };
  static Registry r;
  std::lock_guard lock(r.mu);
  r.all.push_back(std::move(l));
  return r.all.back().get();
}
}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

Level ParseLevel(std::string_view word) {
  std::string w(word);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "debug") return Level::Debug;
  if (w == "warn") return Level::Warn;
  if (w == "error") return Level::Error;
  return Level::Info;
}

// Borrowed text is copied into a std::string; the other alternatives already own their data, so a
// plain copy does.
Value Value::owned() const {
  if (auto* sv = std::get_if<std::string_view>(&v_)) return Value(std::string(*sv));
  return *this;
}

// Only null and zero-length text count as empty; 0 and false are values.
bool Value::empty() const {
  if (std::holds_alternative<std::monostate>(v_)) return true;
  if (auto* sv = std::get_if<std::string_view>(&v_)) return sv->empty();
  if (auto* s = std::get_if<std::string>(&v_)) return s->empty();
  return false;
}

// Leaves this context unchanged and returns an extended copy. A repeated key is appended, not
// replaced.
Context Context::With(std::string key, Value value) const {
  Context c = *this;
  c.attrs_.emplace_back(std::move(key), value.owned());
  return c;
}

void SetLevel(std::string_view word) { SetLevel(ParseLevel(word)); }
void SetLevel(Level l) { g_level.store(static_cast<int>(l), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
bool Enabled(Level l) { return static_cast<int>(l) >= g_level.load(std::memory_order_relaxed); }

void Write(Level l, const Context* ctx, std::string_view msg, Attrs attrs, const std::source_location& loc) {
  // Pairs with the release store in SetupSlog, so a thread that sees the new pointer also sees a
  // fully built Logger.
  g_logger.load(std::memory_order_acquire)->Write(l, ctx, msg, attrs, loc);
}

std::function<void()> SetupSlog(const Options& opts) {
  SetLevel(opts.level);
  Logger* logger = keep(std::make_unique<Logger>(opts));
  g_logger.store(logger, std::memory_order_release);
  const bool crash = !opts.dir.empty() && OpenCrashFile(opts.dir);
  return [logger, crash] {
    // A failed exchange overwrites expected, so it works on a copy. It fails when a later set-up
    // has installed another logger, which then stays current.
    Logger* expected = logger;
    g_logger.compare_exchange_strong(expected, &g_fallback);
    logger->Close();
    if (crash) CloseCrashFile();
  };
}

namespace detail {
// Does not check level or sampling; its callers decide that. Repeated keys among logger, context
// and record attributes are all written, in that order.
std::string FormatLine(Level l, const Context* ctx, std::string_view msg, Attrs attrs,
                       const std::source_location& loc, bool with_caller,
                       const std::vector<std::pair<std::string, std::string>>& logger_attrs,
                       std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(160 + msg.size());
  out += "{\"level\":\"";
  out += LevelName(l);
  out += "\",\"ts\":";
  append_time(out, now);
  if (with_caller) {
    out += ",\"caller\":";
    AppendJsonString(out, short_caller(loc));
  }
  out += ",\"msg\":";
  AppendJsonString(out, msg);
  for (auto& [k, json] : logger_attrs) {
    out.push_back(',');
    AppendJsonString(out, k);
    out.push_back(':');
    // Already JSON from the Logger constructor; encoding it again would quote it twice.
    out += json;
  }
  if (ctx)
    for (auto& [k, v] : ctx->attrs()) append_attr(out, k, v);
  for (auto& a : attrs) append_attr(out, a.key, a.value);
  // the frames above the logger's own
  if (l == Level::Error) append_attr(out, "stacktrace", Value(detail::Stacktrace(3)));
  out += "}\n";
  return out;
}
}  // namespace detail

std::string StackTrace() { return detail::Stacktrace(2); }  // from our caller on

// ---- crash file -------------------------------------------------------------------

namespace {
// -1 means no crash file; the handlers then write no report.
std::atomic<int> g_crash_fd{-1};

void crash_write(int fd, const char* s) { (void)!::write(fd, s, std::strlen(s)); }

void on_terminate() {
  int fd = g_crash_fd.load();
  if (fd >= 0) {
    crash_write(fd, "panic: ");
    if (auto ep = std::current_exception()) {
      try {
        // Rethrowing is how the handler gets at the exception's type and its what() text.
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        crash_write(fd, e.what());
      } catch (...) {
        crash_write(fd, "unknown exception");
      }
    } else {
      crash_write(fd, "terminate called");
    }
    crash_write(fd, "\n");
  }
  // abort raises SIGABRT, so on POSIX the installed signal handler adds the frames after this
  // message.
  std::abort();
}
}  // namespace

// On failure the previous crash file and handlers stay as they were.
bool OpenCrashFile(const std::string& dir) {
  std::string path = dir + "/crash.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  (void)::fchmod(fd, 0600);
  struct stat st {};
  // The separator marks off earlier reports, so a new, empty file starts without one.
  if (fstat(fd, &st) == 0 && st.st_size > 1) {
    std::string sep = "\n\n>>> ";
    append_time(sep, std::chrono::system_clock::now());
    // append_time quotes its result for JSON; the separator is plain text.
    sep.erase(std::remove(sep.begin(), sep.end(), '"'), sep.end());
    sep += "\n\n";
    (void)!::write(fd, sep.data(), sep.size());
  }
  // The new descriptor is published before the old one is closed, so a handler loading it from
  // then on gets the open file.
  int old = g_crash_fd.exchange(fd);
  if (old >= 0) ::close(old);
  std::set_terminate(on_terminate);
  // Handlers get the atomic itself, not its value, so later opens and closes reach them without a
  // new installation.
  detail::InstallCrashHandlers(g_crash_fd);
  return true;
}

void CloseCrashFile() {
  int fd = g_crash_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace tuv::log
