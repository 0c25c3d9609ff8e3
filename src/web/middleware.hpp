#pragma once
// Middleware of the router: the global chain (SetupMetrics, Logger, Panics, Limiter),
// authentication (AuthMiddleware, AuthLevel), EtagHandler, compression and
// Cache-Control for the console's static files.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/context.hpp"

namespace tuv::web {

// Process-wide counters, published at /debug/vars.
struct Metrics {
  std::atomic<int64_t> goroutines{0};
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> errors{0};
  std::atomic<int64_t> panics{0};
  nlohmann::ordered_json Snapshot() const;
};
Metrics& GetMetrics();

// Requests in flight: a bucket of slots taken without waiting.
class ConnLimiter {
 public:
  explicit ConnLimiter(int64_t slots = 1000) : slots_(slots) {}
  bool TryAcquire();
  void Release() { used_.fetch_sub(1); }
  int64_t InUse() const { return used_.load(); }
  int64_t Slots() const { return slots_; }

 private:
  const int64_t slots_;
  std::atomic<int64_t> used_{0};
};

// Counts the request and keeps the counters under "MetricsKey".
HandlerFunc SetupMetrics();
// Trace id for every request; one log record per request outside /admin/.
HandlerFunc Logger();
// Recovers from a handler that throws: prints "PANIC [...] TRACE[...]", counts it, and
// lets the request end with whatever had been written.
HandlerFunc Panics();
// 503 {"msg":"服务繁忙"} when all slots are taken.
HandlerFunc Limiter(std::shared_ptr<ConnLimiter> limiter);

// Bearer login token from the Authorization header or the "token" query parameter.
HandlerFunc AuthMiddleware(std::string secret);
// What AuthMiddleware returns, so that the router can tell the routes behind it.
struct AuthCheck {
  std::string secret;
  asio::awaitable<void> operator()(Context& c) const;
};
// The token check AuthMiddleware makes, without running anything: the request carries a
// bearer token signed with secret whose time claims hold now.
bool BearerPasses(const Context& c, std::string_view secret);
// Lets callers whose "level" is not 0 and at most maxLevel through.
HandlerFunc AuthLevel(int64_t maxLevel);
// Buffers the answer, sets ETag to its quoted MD5, answers 304 to a matching
// If-None-Match.
HandlerFunc EtagHandler();

// gzip of the answer body at the given level (9 = best) when the client accepts gzip
// and the request is neither an upgrade nor an event stream, except for images.
HandlerFunc Gzip(int level);

struct CacheIgnore {
  std::vector<std::string> paths;
  std::vector<std::string> prefixes;
};
using CacheOption = std::function<void(CacheIgnore&)>;
CacheOption IgnorePath(std::vector<std::string> paths);
CacheOption IgnorePrefix(std::vector<std::string> prefixes);
// "Cache-Control: max-age=<seconds>" on GET answers unless an ignore option matches.
HandlerFunc CacheControlMaxAge(int64_t seconds, std::vector<CacheOption> options = {});

// Access check of the /debug pages: with a non-empty list the client IP must be one of
// it, otherwise 400 {"msg":"<ip> 无权访问"}.
HandlerFunc DebugAccess(std::vector<std::string> allowed);

// "scheme://host" of the request: the target's own scheme, else https on TLS, else http.
std::string GetBaseURL(const Context& c, bool tls = false);

// The number under a key of the request's values (token facts): 0 when missing.
int64_t ContextInt(const Context& c, std::string_view key);

// A fresh trace id: a version-4 UUID as 32 lower-case hex digits.
std::string NewTraceID();

}  // namespace tuv::web
