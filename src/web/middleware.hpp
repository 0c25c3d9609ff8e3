#pragma once
// Middleware of the router: the global chain (SetupMetrics, Logger, Panics, Limiter),
// authentication (AuthMiddleware, AuthLevel), EtagHandler, compression and
// Cache-Control for the console's static files.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/caller.hpp"
#include "web/context.hpp"

namespace tuv::web {

// The router's counters, published at /debug/vars.
struct Metrics {
  std::atomic<int64_t> goroutines{0};
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> errors{0};
  std::atomic<int64_t> panics{0};
  nlohmann::ordered_json Snapshot() const;
};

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
HandlerFunc SetupMetrics(std::shared_ptr<Metrics> m);
// Trace id for every request; one log record per request outside /admin/.
HandlerFunc Logger();
// Recovers from a handler that throws: prints "PANIC [...] TRACE[...]", counts it, and
// lets the request end with whatever had been written.
HandlerFunc Panics(std::shared_ptr<Metrics> m);
// 503 {"msg":"服务繁忙"} when all slots are taken.
HandlerFunc Limiter(std::shared_ptr<ConnLimiter> limiter);

// What a login token whose signature and times check says about its holder.
struct LoginFacts {
  int64_t uid = 0;
  int64_t token_epoch = 0;  // the holder's token epoch when the token was issued
  int64_t iat = 0;          // issue time, Unix seconds
};

// Decides whether the holder of a login token still stands: the account exists, is
// enabled and the token's epoch is not older than the account's. An error is the
// answer to the request. Installed by whoever owns the accounts (the user routes'
// installer) after routes that use it may have been built, hence the slot.
using LoginChecker = std::function<asio::awaitable<Result<void>>(LoginFacts)>;

class LoginCheck {
 public:
  void Install(LoginChecker checker);
  // The installed checker's decision; with nothing installed every token is refused
  // ("请重新登录"), so no token outlives a failed start of the account core.
  asio::awaitable<Result<void>> Run(LoginFacts facts) const;

 private:
  mutable std::mutex mu_;
  LoginChecker checker_;
};

// Key of the token's epoch among the request's values (next to the token's Data).
inline constexpr std::string_view kTokenEpochKey = "token_epoch";

// The whole check of a login token (the text after "Bearer "): signature under secret
// ("身份验证失败"), time claims ("请重新登录"), then the holder through check when
// given ("请重新登录" or the checker's own error). A token issued while the account's
// first-login reset is pending passes only where reset_allowed (the reset itself and
// logout); elsewhere it is refused with kResetFirst (403). The payload on success. Used
// by AuthMiddleware; handlers that receive a token in band (websockets) call it as
// well, with RouteSetup::login_check (which must outlive the call). A token limited to
// a path prefix passes only for a request path under it ("身份验证失败" otherwise; an
// empty path, as in-band checks give, is under none).
asio::awaitable<Result<nlohmann::json>> CheckLoginToken(std::string token, std::string secret,
                                                       const LoginCheck* check, bool reset_allowed = false,
                                                       std::string_view path = {});
inline constexpr std::string_view kResetFirst = "请先修改初始账号和密码";

// Bearer login token from the Authorization header or the "token" query parameter,
// checked with CheckLoginToken. Without a LoginCheck only signature and times are
// checked (tests of the router on its own).
HandlerFunc AuthMiddleware(std::string secret, std::shared_ptr<const LoginCheck> check = nullptr);
// The credential of a request as AuthMiddleware reads it: the token after "Bearer ",
// or empty when there is none.
std::string BearerToken(const Context& c);
// What AuthMiddleware returns, so that the router can tell the routes behind it.
struct AuthCheck {
  std::string secret;
  std::shared_ptr<const LoginCheck> check;
  bool reset_allowed = false;  // the route serves the first-login reset (CheckLoginToken)
  asio::awaitable<void> operator()(Context& c) const;
};
// The token check AuthMiddleware makes first, without running anything and without the
// holder check: the request carries a bearer token signed with secret whose time claims
// hold now. Cheap enough to run on a request head before its body is read.
bool BearerPasses(const Context& c, std::string_view secret);
// Lets callers whose "level" is not 0 and at most maxLevel through.
HandlerFunc AuthLevel(int64_t maxLevel);
// Buffers the answer, sets ETag to its quoted MD5, answers 304 to a matching
// If-None-Match.
HandlerFunc EtagHandler();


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
// The account behind the request's login token, as AuthMiddleware stored it.
domain::Caller CallerOf(const Context& c);
// The account a checked login token's payload names (its "Data").
domain::Caller CallerOf(const nlohmann::json& payload);

// A fresh trace id: a version-4 UUID as 32 lower-case hex digits.
std::string NewTraceID();

}  // namespace tuv::web
