#include "web/context.hpp"
#include "base/utils.hpp"
#include "web/server.hpp"

#include <charconv>

namespace tuv::web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%41" passes with i = 0 and size 3, "%4" fails as a broken
      // escape.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool IContains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  // Adding to i instead of subtracting sizes keeps the unsigned arithmetic from wrapping when
  // needle is longer than hay.
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    bool eq = true;
    for (size_t k = 0; k < needle.size() && eq; ++k) {
      eq = std::tolower(static_cast<unsigned char>(hay[i + k])) == std::tolower(static_cast<unsigned char>(needle[k]));
    }
    if (eq) return true;
  }
  return false;
}

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair with a raw ';' is dropped whole, as are the empty pairs of "a=1&&b=2".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // The split comes before decoding, so "a%3Db=c" gives key "a=b" and value "c". Without '=' the
    // value is empty.
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Context::Context(Exchange& ex) : res_(std::make_unique<Response>()), exchange(ex), req(ex.req), res(*res_) {
  res.version(req.version());
  res.result(http::status::ok);
}

Context::~Context() = default;

std::string_view Context::Method() const { return req.method_string(); }

void Context::Status(int code) { res.result(static_cast<unsigned>(code)); }
int Context::StatusCode() const { return static_cast<int>(res.result_int()); }
void Context::SetHeader(std::string_view name, std::string_view value) { res.set(name, value); }
bool Context::CanStream() const { return exchange.sink != nullptr; }

std::string_view Context::RawPath() const {
  std::string_view t = req.target();
  // absolute form "http://host/path?q"
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with('/')) {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return t.substr(0, t.find('?'));
}

std::string_view Context::RawQuery() const {
  std::string_view t = req.target();
  auto q = t.find('?');
  if (q == std::string_view::npos) return {};
  t = t.substr(q + 1);
  return t.substr(0, t.find('#'));
}

const Values& Context::QueryValues() const {
  // Parsed once per request; the reference returned stays valid as long as the Context.
  if (!query_) query_ = ParseQuery(RawQuery());
  return *query_;
}

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  for (const auto& [k, v] : QueryValues()) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Context::Param(std::string_view key) const {
  for (const auto& [k, v] : params_) {
    if (k == key) return v;
  }
  return "";
}

int64_t Context::ParamInt(std::string_view key) const { return AtoiOrZero(Param(key)); }

std::string_view Context::Header(std::string_view name) const {
  auto it = req.find(name);
  if (it == req.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

std::string Context::ClientIP() const {
  auto addr = exchange.remote.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

void Context::Set(std::string_view key, std::any value) {
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.emplace(std::string(key), std::move(value));
  } else {
    // Overwriting destroys the old value, so a pointer taken earlier with GetAs for this key
    // dangles.
    it->second = std::move(value);
  }
}

const std::any* Context::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string Context::GetString(std::string_view key) const {
  if (auto s = GetAs<std::string>(key)) return *s;
  // The cast needs the exact stored type: an ordered_json or a const char* falls through to "".
  if (auto j = GetAs<nlohmann::json>(key); j && j->is_string()) return j->get<std::string>();
  return "";
}

void Context::Data(int code, std::string_view content_type, std::string body) {
  Status(code);
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
}

void Context::JSON(int code, const nlohmann::ordered_json& value) {
  Data(code, "application/json; charset=utf-8", DumpJSON(value));
}

void Context::Redirect(int code, std::string_view location) {
  Status(code);
  res.set(http::field::location, location);
}

asio::awaitable<Result<size_t>> Context::ReadBody(std::span<char> buf) {
  if (exchange.body) co_return co_await exchange.body->Read(buf);
  const std::string& body = req.body();
  // Capped by both the buffer and the unread rest, so n becomes 0 at the end of the body, but also
  // for an empty buf.
  const size_t n = std::min(buf.size(), body.size() - std::min(body_read_, body.size()));
  std::copy_n(body.data() + body_read_, n, buf.data());
  body_read_ += n;
  co_return n;
}

asio::awaitable<::tuv::Result<void>> Context::StartStream(std::optional<uint64_t> length) {
  if (streamed_ || collecting_) co_return fail("the answer has already started");
  if (!exchange.sink) {
    collecting_ = true;
    res.body().clear();
    co_return ok();
  }
  streamed_ = true;
  co_return co_await exchange.sink->Start(res, length);
}

asio::awaitable<::tuv::Result<void>> Context::WriteStream(std::span<const char> data) {
  if (collecting_) {
    if (res.body().size() + data.size() > kCollectLimit) co_return fail("answer too large to collect");
    res.body().append(data.data(), data.size());
    co_return ok();
  }
  if (!streamed_) co_return fail("the answer has not started");
  co_return co_await exchange.sink->Write(data);
}

asio::awaitable<::tuv::Result<void>> Context::EndStream() {
  if (collecting_) co_return ok();
  if (!streamed_) co_return fail("the answer has not started");
  co_return co_await exchange.sink->End();
}

asio::awaitable<void> Context::PeerGone() {
  if (exchange.sink) co_await exchange.sink->PeerGone();
}

asio::awaitable<void> Context::Next() {
  // The start value -1 wraps to 0 here. With handlers A, B, C, a Next inside A runs B and C and
  // leaves the index at 3; back in the outer loop it becomes 4 and nothing runs twice. A handler
  // that never calls Next is still followed by the next one, unless it aborts: that puts the index
  // far past any chain size.
  ++index_;
  while (chain_ && index_ < chain_->size()) {
    co_await (*chain_)[index_](*this);
    ++index_;
  }
}

void Context::Route(const HandlersChain* chain, std::vector<std::pair<std::string, std::string>> params,
                    std::string full_path) {
  // Only the pointer is kept, so the chain must outlive its run.
  chain_ = chain;
  index_ = static_cast<size_t>(-1);
  params_ = std::move(params);
  full_path_ = std::move(full_path);
}

std::string DumpJSON(const nlohmann::ordered_json& v) {
  // The default error handler throws on invalid UTF-8; this one writes U+FFFD in its place. The
  // indent of -1 gives compact text.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string DumpJSON(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tuv::web
