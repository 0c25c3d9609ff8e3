#include "web/middleware.hpp"

#include <cctype>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>

#include "base/utils.hpp"
#include "web/audit.hpp"
#include "web/response.hpp"
#include "web/page_tickets.hpp"
#include "web/token.hpp"
#include "web/server.hpp"

namespace tuv::web {

namespace {

bool istarts_with(std::string_view s, std::string_view prefix) {
  // The slice has the prefix's own length, so "contains" can only mean equal here, ignoring case.
  return s.size() >= prefix.size() && IContains(s.substr(0, prefix.size()), prefix);
}

// Query keys whose values are credentials (tokens, passwords, download keys, tickets:
// the audit log's rule, SecretFieldName); compared after percent-decoding, so "tok%65n"
// is the same key as "token".
bool secret_query_key(std::string_view key) { return SecretFieldName(key); }

// The query for the log: each pair percent-decoded when possible, without the values
// of credential keys.
std::string log_query(std::string_view raw) {
  // Example: "tok%65n=abc&x=%41" is logged as "token=&x=A". A text that cannot be decoded is kept
  // as it came, so a malformed query still shows up in the log.
  std::string kept;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (!kept.empty()) kept += '&';
    auto eq = pair.find('=');
    // Without '=' find gives npos and the whole pair becomes the key, so a bare "token" is logged
    // as "token=".
    const std::string_view raw_key = pair.substr(0, eq);
    const auto key = QueryUnescape(raw_key);
    const std::string key_text = key ? *key : std::string(raw_key);
    if (secret_query_key(key_text)) {
      kept += key_text + "=";
      continue;
    }
    if (auto decoded = QueryUnescape(pair)) kept += *decoded;
    else kept += pair;
  }
  return kept;
}

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // MD5 gives 16 bytes, hence 32 hex digits; len carries the real size because the buffer is sized
  // for the largest digest.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}


// Named coroutines with their state as by-value parameters: the lambdas that build
// the chain only forward to them.

asio::awaitable<void> setup_metrics(Metrics& m, Context& c) {
  c.Set(kMetricsKey, &m);
  m.requests.fetch_add(1);
  co_await c.Next();
}

asio::awaitable<void> logger(Context& c) {
  std::string trace = NewTraceID();
  // Set before Next, so that later handlers log with the id and FailureBody can put it into the
  // answer. Paths under /admin/ get the id too, but no record.
  c.log = c.log.With("trace_id", trace);
  c.Set(kTraceIDKey, trace);
  if (c.Path().starts_with("/admin/")) {
    co_await c.Next();
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  co_await c.Next();
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const int status = c.StatusCode();
  const std::string method(c.Method());
  const std::string query = log_query(c.RawQuery());
  const std::string ip = c.ClientIP();
  if (status >= 200 && status < 400) {
    log::log(c.log, log::Level::Info, "OK",
             {{"method", method}, {"path", c.Path()}, {"query", query}, {"remoteaddr", ip}, {"statuscode", status},
              {"since", since}});
  } else if (status == 404 || status == 401) {
    log::log(c.log, log::Level::Warn, "Bad",
             {{"method", method}, {"path", c.Path()}, {"query", query}, {"remoteaddr", ip}, {"statuscode", status},
              {"since", since}});
  } else {
    // Fail leaves this text. The 401 and 404 branch above does without it, and it is empty when
    // the answer was written by AbortWithStatusJSON.
    const std::string err = c.GetString(kResponseErrKey);
    log::log(c.log, log::Level::Warn, "Bad",
             {{"method", method}, {"path", c.Path()}, {"query", query}, {"remoteaddr", ip}, {"statuscode", status},
              {"since", since}, {"err", err}});
  }
}

asio::awaitable<void> panics(Metrics& m, Context& c) {
  std::string what;
  bool panicked = false;
  try {
    co_await c.Next();
  } catch (const std::exception& e) {
    panicked = true;
    what = e.what();
  } catch (...) {
    panicked = true;
    what = "unknown exception";
  }
  if (!panicked) co_return;
  std::printf("PANIC [%s] TRACE[%s]\n", what.c_str(), log::StackTrace().c_str());
  std::fflush(stdout);
  m.panics.fetch_add(1);
  c.Abort();  // what the handler wrote stands; nothing after it runs
}

// Gives the slot back on every way out of limiter, exceptions included. Create it only after
// TryAcquire succeeded, or the count drops below the real use.
struct Slot {
  ConnLimiter* l;
  ~Slot() { l->Release(); }
};

// The raw pointer stays valid through the shared_ptr captured by Limiter's callable, which
// therefore must outlive the request.
asio::awaitable<void> limiter(ConnLimiter* l, Context& c) {
  if (!l->TryAcquire()) {
    c.JSON(503, {{"msg", "服务繁忙"}});
    c.Abort();
    co_return;
  }
  Slot slot{l};
  co_await c.Next();
}

// The value of one cookie of the request, or empty.
std::string cookie_of(const Context& c, std::string_view name) {
  std::string_view list = c.Header("Cookie");
  while (!list.empty()) {
    const auto semi = list.find(';');
    std::string_view item = TrimSpace(list.substr(0, semi));
    list = semi == std::string_view::npos ? std::string_view{} : list.substr(semi + 1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
  }
  return {};
}

// The Authorization header, or the "token" query parameter when the header is empty, or
// the device page's cookie (a page token: it passes under its own page's path only).
std::string credential_of(const Context& c) {
  std::string credential(c.Header("Authorization"));
  if (credential.empty()) credential = c.Query("token");
  if (credential.empty()) {
    if (auto page = cookie_of(c, kPageCookie); !page.empty()) credential = "Bearer " + page;
  }
  return credential;
}

bool is_bearer(std::string_view credential) {
  // "Bearer " has 7 characters; demanding more guarantees that substr(7) is never empty.
  return credential.size() > 7 && istarts_with(credential, "Bearer ");
}

asio::awaitable<void> auth(std::string secret, std::shared_ptr<const LoginCheck> check, bool reset_allowed,
                           Context& c) {
  const std::string credential = credential_of(c);
  if (!is_bearer(credential)) {
    AbortWithStatusJSON(c, domain::ErrUnauthorizedToken.SetMsg("身份验证失败"));
    co_return;
  }
  auto payload = co_await CheckLoginToken(credential.substr(7), secret, check.get(), reset_allowed, c.Path());
  if (!payload) {
    AbortWithStatusJSON(c, payload.error());
    co_return;
  }
  c.Set(kTokenKey, credential);
  if (auto it = payload->find("Data"); it != payload->end() && it->is_object()) {
    for (auto& [k, v] : it->items()) c.Set(k, nlohmann::json(v));
  }
  auto epoch = payload->find(std::string(kTokenEpochClaim));
  c.Set(kTokenEpochKey, nlohmann::json(epoch == payload->end() ? 0 : JsonInt(&*epoch)));
  co_await c.Next();
}

asio::awaitable<void> auth_level(int64_t max_level, Context& c) {
  const int64_t level = ContextInt(c, "level");
  // A missing level reads as 0 and is refused. With max_level 2, levels 1 and 2 pass and 3 does
  // not.
  if (level == 0 || level > max_level) {
    // Fail records the error for the log but lets the chain go on, hence the Abort after it.
    Fail(c, domain::ErrBadRequest.SetMsg("权限不足"));
    c.Abort();
    co_return;
  }
  co_await c.Next();
}

asio::awaitable<void> etag(Context& c) {
  co_await c.Next();
  // A streamed answer has already left, so neither its fields nor its status can change. Otherwise
  // the tag covers the body as the inner handlers left it, compressed if Gzip sits inside.
  if (c.Sent()) co_return;
  const std::string tag = "\"" + md5_hex(c.res.body()) + "\"";
  c.res.set(http::field::etag, tag);
  if (c.Header("If-None-Match") == tag) {
    c.Status(304);
    c.res.body().clear();
  }
}

asio::awaitable<void> cache_control(int64_t seconds, CacheIgnore ignore, Context& c) {
  bool skip = c.req.method() != http::verb::get;
  for (const auto& p : ignore.paths) skip = skip || c.Path() == p;
  for (const auto& p : ignore.prefixes) skip = skip || c.Path().starts_with(p);
  // Also set before Next, so streamed answers carry it and a handler can still replace it.
  if (!skip) c.res.set(http::field::cache_control, "max-age=" + std::to_string(seconds));
  co_await c.Next();
}

asio::awaitable<void> debug_access(std::vector<std::string> allowed, Context& c) {
  // An empty list lets everyone in. Entries are compared with the client IP as exact text, so
  // ranges do not work.
  if (!allowed.empty() && c.Path().starts_with("/debug/")) {
    const std::string ip = c.ClientIP();
    bool ok = false;
    for (const auto& a : allowed) ok = ok || a == ip;
    if (!ok) {
      c.JSON(400, {{"msg", ip + " 无权访问"}});
      c.Abort();
      co_return;
    }
  }
  co_await c.Next();
}

}  // namespace

nlohmann::ordered_json Metrics::Snapshot() const {
  // Each counter is loaded separately; under load the four numbers need not belong to the same
  // instant.
  return {{"errors", errors.load()}, {"goroutines", goroutines.load()}, {"panics", panics.load()},
          {"requests", requests.load()}};
}

bool ConnLimiter::TryAcquire() {
  // Adding first and looking at the old value keeps two callers from sharing the last slot. With 2
  // slots, old values 0 and 1 pass, while 2 is undone and refused. InUse can briefly exceed Slots
  // meanwhile.
  if (used_.fetch_add(1) >= slots_) {
    used_.fetch_sub(1);
    return false;
  }
  return true;
}

std::string NewTraceID() {
  std::string b = CryptoRandomBytes(16);
  // The high half of byte 6 becomes version 4 (0xab turns into 0x4b), and the top two bits of byte
  // 8 become the variant 10 (0xff turns into 0xbf).
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  return HexLower(b);
}

int64_t ContextInt(const Context& c, std::string_view key) {
  // Values taken from a token are JSON, while other code may store a plain int64_t; both are
  // accepted.
  if (auto j = c.GetAs<nlohmann::json>(key)) return JsonInt(j);
  if (auto i = c.GetAs<int64_t>(key)) return *i;
  return 0;
}

domain::Caller CallerOf(const Context& c) { return {ContextInt(c, "uid"), ContextInt(c, "level")}; }

domain::Caller CallerOf(const nlohmann::json& payload) {
  auto data = payload.find("Data");
  if (data == payload.end() || !data->is_object()) return {};
  auto num = [&](const char* key) {
    auto it = data->find(key);
    return it == data->end() ? 0 : JsonInt(&*it);
  };
  return {num("uid"), num("level")};
}

std::string GetBaseURL(const Context& c, bool tls) {
  std::string_view target = c.req.target();
  std::string scheme;
  if (auto p = target.find("://"); p != std::string_view::npos && !target.starts_with('/')) {
    scheme = std::string(target.substr(0, p));
  } else {
    scheme = tls ? "https" : "http";
  }
  return scheme + "://" + std::string(c.Header("Host"));
}

HandlerFunc SetupMetrics(std::shared_ptr<Metrics> m) {
  return [m](Context& c) { return setup_metrics(*m, c); };
}
HandlerFunc Logger() { return [](Context& c) { return logger(c); }; }
HandlerFunc Panics(std::shared_ptr<Metrics> m) {
  return [m](Context& c) { return panics(*m, c); };
}
HandlerFunc Limiter(std::shared_ptr<ConnLimiter> l) {
  return [l](Context& c) { return limiter(l.get(), c); };
}
HandlerFunc AuthMiddleware(std::string secret, std::shared_ptr<const LoginCheck> check) {
  return AuthCheck{std::move(secret), std::move(check)};
}
asio::awaitable<void> AuthCheck::operator()(Context& c) const { return auth(secret, check, reset_allowed, c); }

bool BearerPasses(const Context& c, std::string_view secret) {
  const std::string token = BearerToken(c);
  if (token.empty()) return false;
  auto payload = VerifyToken(token, secret);
  // The same signature and time checks as CheckLoginToken, so keep the two in step.
  return payload && TimeClaimsValid(*payload, UnixNow());
}

void LoginCheck::Install(LoginChecker checker) {
  std::lock_guard lock(mu_);
  checker_ = std::move(checker);
}

asio::awaitable<Result<void>> LoginCheck::Run(LoginFacts facts) const {
  LoginChecker checker;
  {
    std::lock_guard lock(mu_);
    checker = checker_;
  }
  if (!checker) co_return std::unexpected(domain::ErrUnauthorizedToken.SetMsg("请重新登录"));
  co_return co_await checker(facts);
}

asio::awaitable<Result<nlohmann::json>> CheckLoginToken(std::string token, std::string secret,
                                                       const LoginCheck* check, bool reset_allowed,
                                                       std::string_view path) {
  auto payload = VerifyToken(token, secret);
  if (!payload) co_return std::unexpected(domain::ErrUnauthorizedToken.SetMsg("身份验证失败"));
  if (auto prefix = payload->find(std::string(kPathPrefixClaim)); prefix != payload->end()) {
    // the path is checked before anything else about the holder is looked up
    if (!prefix->is_string() || prefix->get<std::string>().empty() || path.empty() ||
        !path.starts_with(prefix->get<std::string>()))
      co_return std::unexpected(domain::ErrUnauthorizedToken.SetMsg("身份验证失败"));
  }
  if (!TimeClaimsValid(*payload, UnixNow())) co_return std::unexpected(domain::ErrUnauthorizedToken.SetMsg("请重新登录"));
  if (check) {
    LoginFacts facts;
    if (auto data = payload->find("Data"); data != payload->end() && data->is_object()) {
      if (auto uid = data->find("uid"); uid != data->end()) facts.uid = JsonInt(&*uid);
    }
    if (auto e = payload->find(std::string(kTokenEpochClaim)); e != payload->end()) facts.token_epoch = JsonInt(&*e);
    if (auto i = payload->find("iat"); i != payload->end()) facts.iat = JsonInt(&*i);
    if (auto ok = co_await check->Run(facts); !ok) co_return std::unexpected(ok.error());
  }
  if (auto pending = payload->find(std::string(kResetPendingClaim));
      !reset_allowed && pending != payload->end() && pending->is_boolean() && pending->get<bool>()) {
    co_return std::unexpected(domain::ErrPermissionDenied.SetMsg(std::string(kResetFirst)).SetHTTPStatus(403));
  }
  co_return std::move(*payload);
}

std::string BearerToken(const Context& c) {
  const std::string credential = credential_of(c);
  return is_bearer(credential) ? credential.substr(7) : "";
}
HandlerFunc AuthLevel(int64_t max_level) {
  return [max_level](Context& c) { return auth_level(max_level, c); };
}
HandlerFunc EtagHandler() { return [](Context& c) { return etag(c); }; }

CacheOption IgnorePath(std::vector<std::string> paths) {
  return [paths](CacheIgnore& ig) { ig.paths.insert(ig.paths.end(), paths.begin(), paths.end()); };
}
CacheOption IgnorePrefix(std::vector<std::string> prefixes) {
  return [prefixes](CacheIgnore& ig) { ig.prefixes.insert(ig.prefixes.end(), prefixes.begin(), prefixes.end()); };
}
HandlerFunc CacheControlMaxAge(int64_t seconds, std::vector<CacheOption> options) {
  CacheIgnore ignore;
  // Options run once, while the chain is built, and append to the lists, so several IgnorePath
  // options add up.
  for (auto& o : options) o(ignore);
  return [seconds, ignore](Context& c) { return cache_control(seconds, ignore, c); };
}
HandlerFunc DebugAccess(std::vector<std::string> allowed) {
  return [allowed](Context& c) { return debug_access(allowed, c); };
}

}  // namespace tuv::web
