#include "web/audit.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "web/middleware.hpp"
#include "web/server.hpp"

namespace tuv::web {

namespace {

// Parts of field names that mark a credential.
constexpr std::array<std::string_view, 12> kSecretParts = {
    "pass", "pwd", "token", "secret", "key", "captcha", "credential", "ticket", "auth", "cookie", "signature",
    "private"};

// Request bodies above this size are not kept.
constexpr size_t kKeptBody = 64 * 1024;

constexpr std::string_view kAuditKey = "AUDIT_ROW";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// The terminal websockets, opened with a GET.
bool terminal_route(std::string_view pattern) {
  return pattern.starts_with("/v1/ws/") && (pattern.ends_with("/ssh") || pattern.ends_with("/telnet"));
}

bool audited(const Context& c) {
  const std::string_view path = c.Path();
  if (path.starts_with("/admin/") || path.starts_with("/debug/")) return false;
  return state_changing(c.Method()) || terminal_route(c.FullPath());
}

// The body as JSON with its secrets masked; empty for bodies that are neither JSON nor a
// form, that are too large, or that do not parse (an upload is never kept).
std::string kept_body(const Context& c, std::vector<std::string>& secrets) {
  const std::string& body = c.req.body();
  if (body.empty() || body.size() > kKeptBody) return {};
  const std::string type = lower(c.Header("Content-Type"));
  nlohmann::json value;
  if (type.find("json") != std::string::npos || type.empty()) {
    value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return {};
  } else if (type.starts_with("application/x-www-form-urlencoded")) {
    value = nlohmann::json::object();
    for (auto& [k, v] : ParseQuery(body)) value[k] = v;
  } else {
    return {};
  }
  return DumpJSON(MaskSecrets(std::move(value), &secrets));
}

// The account name a body names (a login's, a new account's), not a secret.
std::string named_account(const std::string& data) {
  if (data.empty()) return {};
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find("username");
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string singular(std::string_view kind) {
  if (kind == "tvd" || kind == "nvr") return "device";
  if (kind.size() > 1 && kind.ends_with('s')) kind.remove_suffix(1);
  return std::string(kind);
}

struct Pending {
  AuditLog* log = nullptr;
  store::SysLog row;
  std::vector<std::string> secrets;  // the body's masked values
  std::chrono::steady_clock::time_point start;
  bool written = false;
};

void finish(Context& c, Pending& p, std::string_view extra = {}) {
  if (p.written) return;
  p.written = true;
  auto& row = p.row;
  row.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - p.start).count();
  row.status_code = c.Hijacked() ? 101 : c.StatusCode();  // a websocket switched protocols
  if (row.uid == 0) row.uid = ContextInt(c, "uid");
  row.error_msg = ScrubSecrets(c.GetString(kResponseErrKey), p.secrets);
  if (!extra.empty()) row.remark += (row.remark.empty() ? "" : " ") + std::string(extra);
  p.log->Record(std::move(row));
}

asio::awaitable<void> audit(std::shared_ptr<AuditLog> log, Context& c) {
  std::string trace = c.GetString(kTraceIDKey);
  if (trace.empty()) {
    trace = NewTraceID();
    c.Set(kTraceIDKey, trace);
  }
  c.SetHeader("X-Trace-Id", trace);
  if (!audited(c)) {
    co_await c.Next();
    co_return;
  }
  auto p = std::make_shared<Pending>();
  p->log = log.get();
  p->start = std::chrono::steady_clock::now();
  auto& row = p->row;
  row.created_at = row.updated_at = Time::Now();
  row.method = std::string(c.Method());
  row.url = c.Path();  // the path alone: a query may carry a token
  row.ip = c.ClientIP();
  row.trace_id = trace;
  row.data = kept_body(c, p->secrets);
  row.remark = AuditTarget(c);
  if (auto name = named_account(row.data); !name.empty()) row.remark += (row.remark.empty() ? "" : " ") + name;
  c.Set(kAuditKey, p);
  co_await c.Next();
  // an error that quotes a secret of the body (a refused duplicate key) is not logged
  // with it either
  if (const std::string err = c.GetString(kResponseErrKey); !err.empty() && !p->secrets.empty()) {
    if (std::string clean = ScrubSecrets(err, p->secrets); clean != err) c.Set(kResponseErrKey, std::move(clean));
  }
  finish(c, *p);
}

}  // namespace

bool SecretFieldName(std::string_view name) {
  const std::string n = lower(name);
  return std::any_of(kSecretParts.begin(), kSecretParts.end(),
                     [&n](std::string_view part) { return n.find(part) != std::string::npos; });
}

namespace {

// The texts inside a masked value (a secret may be an object or a list of them).
void collect_texts(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    if (!v.get_ref<const std::string&>().empty()) out.push_back(v.get<std::string>());
  } else if (v.is_structured()) {
    for (const auto& e : v) collect_texts(e, out);
  }
}

}  // namespace

nlohmann::json MaskSecrets(nlohmann::json value, std::vector<std::string>* masked) {
  if (value.is_object()) {
    for (auto& [k, v] : value.items()) {
      if (SecretFieldName(k)) {
        if (v.is_null()) continue;
        if (masked) collect_texts(v, *masked);
        v = kMasked;
      } else {
        v = MaskSecrets(std::move(v), masked);
      }
    }
  } else if (value.is_array()) {
    for (auto& v : value) v = MaskSecrets(std::move(v), masked);
  }
  return value;
}

std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + kMasked.size()))
      text.replace(at, s.size(), kMasked);
  }
  return text;
}

std::string AuditTarget(const Context& c) {
  std::string_view pattern = c.FullPath();
  std::vector<std::string_view> segs;
  while (!pattern.empty()) {
    if (pattern.front() == '/') {
      pattern.remove_prefix(1);
      continue;
    }
    auto slash = pattern.find('/');
    segs.push_back(pattern.substr(0, slash));
    pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
  }
  auto is_param = [](std::string_view s) { return s.starts_with(':') || s.starts_with('*'); };
  const bool any_param = std::any_of(segs.begin(), segs.end(), is_param);
  std::string out;
  auto add = [&out](std::string_view s) {
    if (!out.empty()) out += ' ';
    out += s;
  };
  bool named = false;  // a parameter has been named
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string_view s = segs[i];
    if (s == "v1") continue;
    if (is_param(s)) {
      add(c.Param(s.substr(1)));
      named = true;
    } else if (i + 1 < segs.size() && is_param(segs[i + 1])) {
      add(singular(s));
    } else if (!any_param || named) {
      add(s);
    }
  }
  return out;
}

void AuditAccount(Context& c, int64_t uid) {
  if (uid == 0) return;
  if (auto p = c.GetAs<std::shared_ptr<Pending>>(kAuditKey); p && *p) (*p)->row.uid = uid;
}

void AuditNow(Context& c, std::string_view remark) {
  if (auto p = c.GetAs<std::shared_ptr<Pending>>(kAuditKey); p && *p) finish(c, **p, remark);
}

HandlerFunc Audit(std::shared_ptr<AuditLog> log) {
  return [log](Context& c) { return audit(log, c); };
}

// ---- the queue

using RowChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, store::SysLog)>;
struct AuditQueue::Channel : RowChannel {
  using RowChannel::RowChannel;
};

using SignalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
struct AuditLog::StopChannel : SignalChannel {
  using SignalChannel::SignalChannel;
};

AuditQueue::AuditQueue(asio::any_io_executor ex, size_t capacity)
    : ch_(std::make_unique<Channel>(std::move(ex), capacity)) {}
AuditQueue::~AuditQueue() = default;

bool AuditQueue::Push(store::SysLog row) {
  if (ch_->try_send(boost::system::error_code{}, std::move(row))) return true;
  if (!ch_->is_open()) return false;  // stopped: nothing is written any more
  dropped_.fetch_add(1);
  if (!warned_.exchange(true))
    log::warn("audit queue full, dropping rows", {{"dropped", static_cast<int64_t>(dropped_.load())}});
  return false;
}

asio::awaitable<std::vector<store::SysLog>> AuditQueue::Take(size_t max) {
  std::vector<store::SysLog> out;
  auto [ec, first] = co_await ch_->async_receive(kTuple);
  if (ec) co_return out;
  out.push_back(std::move(first));
  while (out.size() < max &&
         ch_->try_receive([&out](boost::system::error_code e, store::SysLog row) {
           if (!e) out.push_back(std::move(row));
         })) {
  }
  warned_.store(false);
  co_return out;
}

std::vector<store::SysLog> AuditQueue::TakeQueued() {
  std::vector<store::SysLog> out;
  while (ch_->try_receive([&out](boost::system::error_code e, store::SysLog row) {
    if (!e) out.push_back(std::move(row));
  })) {
  }
  return out;
}

void AuditQueue::Close() { ch_->close(); }

// ---- the writer

AuditLog::AuditLog(store::DB db, asio::any_io_executor ex, Options options)
    : db_(std::move(db)), ex_(ex), options_(options), queue_(ex, std::max<size_t>(options.capacity, 1)),
      stop_(std::make_unique<StopChannel>(ex, 0)) {}
AuditLog::~AuditLog() = default;

void AuditLog::Start() {
  if (started_) return;
  started_ = true;
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->write_loop(); }, asio::detached);
  if (options_.keep_days > 0)
    asio::co_spawn(ex_, [self = shared_from_this()] { return self->prune_loop(); }, asio::detached);
}

void AuditLog::Stop() {
  auto rest = queue_.TakeQueued();
  queue_.Close();
  stop_->close();
  if (rest.empty()) return;
  if (auto st = store::InsertSysLogs(*db_, rest); !st)
    log::error("audit rows not written", {{"rows", static_cast<int64_t>(rest.size())}, {"err", st.error().message()}});
}

bool AuditLog::Record(store::SysLog row) { return queue_.Push(std::move(row)); }

asio::awaitable<void> AuditLog::write_loop() {
  for (;;) {
    auto batch = co_await queue_.Take(std::max<size_t>(options_.batch, 1));
    if (batch.empty()) co_return;
    auto st = co_await run_blocking([this, &batch] { return store::InsertSysLogs(*db_, batch); });
    if (!st) log::error("audit rows not written", {{"rows", static_cast<int64_t>(batch.size())}, {"err", st.error().message()}});
  }
}

asio::awaitable<void> AuditLog::prune_loop() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex_);
  for (;;) {
    const Time before = Time::Now().Add(-std::chrono::hours(24) * options_.keep_days);
    auto gone = co_await run_blocking([this, before] { return store::PruneSysLogs(*db_, before); });
    if (!gone) log::error("audit prune failed", {{"err", gone.error().message()}});
    timer.expires_after(options_.prune_every);
    auto r = co_await (timer.async_wait(kTuple) || stop_->async_receive(kTuple));
    if (r.index() == 1) co_return;
  }
}

}  // namespace tuv::web
