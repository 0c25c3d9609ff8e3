#include "proxy/http_message.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/utils.hpp"
#include "transport/copy.hpp"

namespace tuv::proxy {

namespace http = boost::beast::http;
namespace tr = transport;
using boost::beast::error_code;

namespace {


// Space, colon, control bytes and bytes from 0x80 up are not tokens, so a name or coding that
// passes this test cannot end or split a header line. The ranges are spelled out so that the
// locale has no say.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A head that does not fit doubles the buffer: 4096, 8192, 16384, then 32768, which is
// kMaxRequestHead.
constexpr size_t kSmallRequestBuffer = 4096;
constexpr size_t kBodyBuffer = 32768;

// "http://host:port/path?q" -> authority and the rest ("/path?q"); other targets are
// returned as they are with no authority.
std::pair<std::string_view, std::string_view> SplitAbsolute(std::string_view target) {
  auto scheme_end = target.find("://");
  if (target.empty() || target[0] == '/' || scheme_end == std::string_view::npos) return {{}, target};
  for (size_t i = 0; i < scheme_end; i++) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return {{}, target};
  }
  std::string_view rest = target.substr(scheme_end + 3);
  auto slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return {rest, {}};
  return {rest.substr(0, slash), rest.substr(slash)};
}

int Hex(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

// ---- parsers: heads in place, bodies only measured ----

class RequestParser final : public http::basic_parser<true> {
 public:
  // Keeps a reference: the callbacks write straight into this head, so it has to outlive the
  // parser's use, body included.
  explicit RequestParser(RequestHead& h) : h_(h) {}
  std::string_view host_field;  // valid while the parsed bytes stay in the buffer

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code&) override {
    h_.method.assign(method.data(), method.size());
    h_.target.assign(target.data(), target.size());
    h_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, boost::beast::string_view name_string, boost::beast::string_view value,
                     error_code&) override {
    const std::string_view v(value.data(), value.size());
    if (name == http::field::host) {
      // The first non-empty Host is kept. Later ones are dropped and do not reach the field list
      // either.
      if (host_field.empty()) host_field = v;
      return;
    }
    // The body's framing is kept apart: the device gets only the framing this proxy
    // itself reads the body by.
    if (name == http::field::transfer_encoding) {
      SplitList(v, codings_);
      return;
    }
    if (name == http::field::content_length) {
      // Repeated fields add to the same list as commas do, so "5, 5" and two separate fields of 5
      // both give two entries, which RequestFraming refuses.
      SplitList(v, lengths_);
      return;
    }
    h_.fields.Add(std::string_view(name_string.data(), name_string.size()), v);
  }
  void on_header_impl(error_code& ec) override {
    // Runs once the fields of the head have been seen, so both lists are complete here. The
    // authority of an absolute target wins over the Host field.
    auto [authority, rest] = SplitAbsolute(h_.target);
    h_.host.assign(authority.empty() ? host_field : authority);
    h_.chunked = chunked();
    if (auto framing = RequestFraming(codings_, lengths_)) {
      h_.framing = std::move(*framing);
    } else {
      h_.bad_framing = true;
      // The error stops the parser. The flag set beside it lets callers tell a framing refusal
      // from bad syntax.
      ec = http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  // The return value is the count of bytes accepted; claiming the whole piece keeps the parser
  // going. The content is not stored, because callers copy the raw bytes themselves.
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  // The elements of a comma-separated field value, trimmed; empty ones are skipped.
  static void SplitList(std::string_view v, std::vector<std::string>& out) {
    while (!v.empty()) {
      auto comma = v.find(',');
      const std::string_view item = TrimSpace(v.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }

  RequestHead& h_;
  std::vector<std::string> codings_, lengths_;
};

// Finds the end of a response and notes its status. The other callbacks do nothing, or accept the
// body bytes they are shown, since Relay forwards the raw input.
class ResponseParser final : public http::basic_parser<false> {
 public:
  int status = 0;

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int, error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

// ---- body framing ----

std::optional<std::string> RequestFraming(const std::vector<std::string>& codings,
                                          const std::vector<std::string>& lengths) {
  // With "gzip, chunked" both entries pass and the line becomes "Transfer-Encoding: gzip,
  // chunked". With "chunked, gzip" the first entry is chunked without being last, so there is no
  // result.
  if (!codings.empty()) {
    // chunked once, and last: anything else leaves the body's end to guesswork
    for (size_t i = 0; i < codings.size(); i++)
      if (EqualFold(codings[i], "chunked") != (i + 1 == codings.size())) return std::nullopt;
    // Codings are copied into a header line, so they must be plain tokens. One with parameters,
    // such as "gzip;q=1", fails on the semicolon.
    for (const auto& c : codings)
      if (!ValidHeaderName(c)) return std::nullopt;
    // A single length beside the codings does not fail here, but the line returned names only the
    // codings.
    if (lengths.size() > 1) return std::nullopt;
    std::string line = "Transfer-Encoding: ";
    for (size_t i = 0; i < codings.size(); i++) {
      if (i) line += ", ";
      line += codings[i];
    }
    return line + "\r\n";
  }
  if (lengths.empty()) return std::string();
  if (lengths.size() > 1) return std::nullopt;
  const std::string& n = lengths.front();
  // Nineteen digits are at most 9999999999999999999, which still fits an unsigned 64-bit number;
  // twenty might not. Signs, spaces and hex forms fail the digit test.
  if (n.empty() || n.size() > 19 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return "Content-Length: " + n + "\r\n";
}

// ---- header names ----

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return false;
  return true;
}

// For example "x-REAL-ip" becomes "X-Real-Ip": `upper` starts true and is set again after each
// hyphen. Lookups in HeaderList ignore case, so this changes only how a name is written.
std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// ---- HeaderList ----

void HeaderList::Add(std::string_view name, std::string_view value) {
  // Slots from n_ on are left over from earlier messages, and assign reuses their string storage.
  // For that reason loops over the list must stop at n_, not at fields_.size().
  if (n_ == fields_.size()) fields_.emplace_back();
  fields_[n_].name.assign(name);
  fields_[n_].value.assign(value);
  n_++;
}

// The view points into the list and is good only until the list changes. An empty result may also
// mean a field with an empty value; Has tells the two apart.
std::string_view HeaderList::Get(std::string_view name) const {
  for (size_t i = 0; i < n_; i++)
    if (EqualFold(fields_[i].name, name)) return fields_[i].value;
  return {};
}

bool HeaderList::Has(std::string_view name) const {
  for (size_t i = 0; i < n_; i++)
    if (EqualFold(fields_[i].name, name)) return true;
  return false;
}

std::vector<std::string_view> HeaderList::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < n_; i++)
    if (EqualFold(fields_[i].name, name)) out.emplace_back(fields_[i].value);
  return out;
}

void HeaderList::Set(std::string_view name, std::string_view value) {
  // name and value may point into this list: copy them first
  const std::string n(name), v(value);
  // n_ stands for "not found yet", as no valid index equals it.
  size_t first = n_;
  for (size_t i = 0; i < n_; i++) {
    if (!EqualFold(fields_[i].name, n)) continue;
    if (first == n_) {
      first = i;
      fields_[i].name = n;
      fields_[i].value = v;
    }
  }
  if (first == n_) {
    Add(n, v);
    return;
  }
  // drop the later fields of the name
  size_t w = first + 1;
  // Dropped fields are swapped behind the kept ones instead of erased, so Add can reuse their
  // storage. Setting X in A, X, B, X keeps index 1, leaves B at 2, and ends with n_ = 3.
  for (size_t i = first + 1; i < n_; i++) {
    if (EqualFold(fields_[i].name, n)) continue;
    if (w != i) std::swap(fields_[w], fields_[i]);
    w++;
  }
  n_ = w;
}

void HeaderList::Del(std::string_view name) {
  // The name may be a view into this list, and the swaps below would change the text under it.
  const std::string n(name);
  size_t w = 0;
  for (size_t i = 0; i < n_; i++) {
    if (EqualFold(fields_[i].name, n)) continue;
    if (w != i) std::swap(fields_[w], fields_[i]);
    w++;
  }
  n_ = w;
}

// ---- RequestHead ----

std::string RequestHead::Path() const {
  auto [authority, rest] = SplitAbsolute(target);
  std::string_view raw = rest.substr(0, rest.find('?'));
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    // Both digits must lie inside the path. "%41" gives 4 * 16 + 1 = 65, 'A', while a cut-off "%4"
    // or a bad "%zz" stays as it is.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int hi = Hex(raw[i + 1]), lo = Hex(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

asio::awaitable<Result<size_t>> ReadHeadBytes(tr::Stream& s, std::string& raw, size_t max_bytes) {
  constexpr size_t kStep = 4096;
  size_t scanned = 0;  // bytes known to hold no head end, less the 3 that may start one
  for (;;) {
    if (auto end = raw.find("\r\n\r\n", scanned); end != std::string::npos) {
      // `raw` may come in already longer than max_bytes, so the limit is checked against the
      // head's end and not against the bytes held.
      if (end + 4 > max_bytes) co_return fail("request head too large");
      co_return end + 4;
    }
    if (raw.size() >= max_bytes) co_return fail("request head too large");
    // The last 3 bytes are searched again, because "\r\n\r" may be waiting for its final "\n" in
    // the next read.
    scanned = raw.size() > 3 ? raw.size() - 3 : 0;
    const size_t have = raw.size();
    // Never grows past max_bytes: with 30000 bytes held and a limit of 32768 the step is 2768. The
    // check above rules out a negative difference.
    raw.resize(have + std::min(kStep, max_bytes - have));
    auto r = co_await s.read_some(std::span<char>(raw.data() + have, raw.size() - have));
    // Cuts off the unused part before errors are looked at, so `raw` holds only received bytes on
    // failure too.
    raw.resize(have + r.n);
    // An error that comes with bytes is passed over for now, since those bytes may complete the
    // head. If they do not, the next read has to report it.
    if (r.ec && r.n == 0) co_return fail(r.ec == asio::error::eof ? std::string("unexpected EOF") : r.ec.message());
  }
}

Result<RequestHead> ParseRequestHead(std::string_view head) {
  RequestHead h;
  RequestParser p(h);
  p.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  p.body_limit(boost::none);  // only the head is read here; bodies are streamed on
  p.eager(false);
  error_code ec;
  p.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  // These codes come either from Beast's own checks or from on_header_impl, which uses
  // bad_transfer_encoding for a framing it refuses.
  if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding ||
      ec == http::error::multiple_content_length) {
    h.bad_framing = true;
    // the parser may have stopped before the end of the head: the host as far as known
    if (h.host.empty()) {
      auto [authority, rest] = SplitAbsolute(h.target);
      h.host.assign(authority.empty() ? p.host_field : authority);
    }
  }
  // Returned as a success, so callers must test bad_framing before they use the head. The fields
  // may be incomplete.
  if (h.bad_framing) return h;
  if (ec && ec != http::error::need_more) return fail("malformed HTTP request: " + ec.message());
  // need_more is let through above and ends here: the input stopped before the head's empty line.
  if (!p.is_header_done()) return fail("unexpected EOF");
  return h;
}

namespace {
// A Host that a URL parser would refuse: control bytes, spaces or broken %-escapes.
bool ParsesAsUrl(std::string_view host) {
  for (size_t i = 0; i < host.size(); i++) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
    if (c == '%' && (i + 2 >= host.size() || Hex(host[i + 1]) < 0 || Hex(host[i + 2]) < 0)) return false;
  }
  return true;
}
}  // namespace

// "cam" becomes "cam:80" and "cam:8080" stays. A host that fails the URL check is also returned
// unchanged, so the result does not always carry a port.
std::string HostAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos || !ParsesAsUrl(host)) return std::string(host);
  return std::string(host) + ":80";
}

// ---- rewriting ----

void ChangeHostAndHeader(RequestHead& r, std::string_view host_change, std::string_view header_change,
                         std::string_view remote_addr, bool add_origin) {
  if (!host_change.empty()) r.host.assign(host_change);
  if (!header_change.empty()) {
    size_t start = 0;
    while (start <= header_change.size()) {
      auto nl = header_change.find('\n', start);
      std::string_view line = header_change.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      start = nl == std::string_view::npos ? header_change.size() + 1 : nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto colon = line.find(':');
      if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
      // a field that could not be written as one header line is not set
      if (!ValidHeaderName(name)) continue;
      if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
        continue;
      const std::string key = CanonicalHeaderKey(name);
      // the Host line and the body's framing are the request's own, not header fields
      if (EqualFold(key, "Host") || EqualFold(key, "Content-Length") || EqualFold(key, "Transfer-Encoding") ||
          EqualFold(key, "Trailer"))
        continue;
      r.fields.Set(key, value);
    }
  }
  const std::string peer(remote_addr.substr(0, remote_addr.find(':')));
  std::string forwarded = peer;
  if (r.fields.Has("X-Forwarded-For")) {
    std::string prior;
    for (auto v : r.fields.Values("X-Forwarded-For")) {
      if (!prior.empty()) prior += ", ";
      prior += v;
    }
    forwarded = prior + ", " + peer;
  }
  if (add_origin) {
    r.fields.Set("X-Forwarded-For", forwarded);
    // the one address this server saw itself: what the sender wrote is never kept in it
    r.fields.Set("X-Real-IP", peer);
  }
}

// Appends without clearing `out` and finishes with the empty line, so body bytes can be appended
// directly after it.
void WriteRequestHead(const RequestHead& r, std::string& out) {
  out.append(r.method);
  out.push_back(' ');
  auto [authority, rest] = SplitAbsolute(r.target);
  if (rest.empty()) {
    out.push_back('/');
  } else {
    if (rest[0] == '?') out.push_back('/');
    out.append(rest);
  }
  out.append(" HTTP/1.1\r\nHost: ");
  // r.fields must hold no Host of its own: the loop below filters only the framing names, so a
  // second Host line would go out.
  out.append(r.host);
  out.append("\r\n");
  if (!r.fields.Has("User-Agent")) {
    out.append("User-Agent: ");
    out.append(kDefaultUserAgent);
    out.append("\r\n");
  }
  out.append(r.framing);
  for (size_t i = 0; i < r.fields.Size(); i++) {
    const auto& f = r.fields[i];
    // framing lines come only from `framing`
    if (EqualFold(f.name, "Content-Length") || EqualFold(f.name, "Transfer-Encoding")) continue;
    out.append(f.name);
    out.append(": ");
    out.append(f.value);
    out.append("\r\n");
  }
  // The request line now says HTTP/1.1, where connections persist by default, while HTTP/1.0
  // closes by default. The added line keeps the old meaning; a Connection field already present is
  // passed on as it stands.
  if (r.version == 10) {
    std::string_view conn = r.fields.Get("Connection");
    bool keep = false;
    for (size_t p = 0; p < conn.size();) {
      auto comma = conn.find(',', p);
      if (EqualFold(TrimSpace(conn.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p)),
                  "keep-alive"))
        keep = true;
      p = comma == std::string_view::npos ? conn.size() : comma + 1;
    }
    if (!keep && !r.fields.Has("Connection")) out.append("Connection: close\r\n");
  }
  out.append("\r\n");
}

// Tokens are compared one by one, so "keep-alive, Upgrade" matches while a longer word that merely
// contains "upgrade" does not.
bool WantsProtocolSwitch(const RequestHead& r) {
  if (r.fields.Get("Upgrade").empty()) return false;
  std::string_view conn = r.fields.Get("Connection");
  for (size_t p = 0; p < conn.size();) {
    auto comma = conn.find(',', p);
    if (EqualFold(TrimSpace(conn.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p)),
                  "upgrade"))
      return true;
    p = comma == std::string_view::npos ? conn.size() : comma + 1;
  }
  return false;
}

// ---- paths ----

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdot_floor = 0;  // leading ".." of a relative path stay
  size_t i = 0;
  while (i < p.size()) {
    auto slash = p.find('/', i);
    std::string_view el = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    i = slash == std::string_view::npos ? p.size() : slash + 1;
    if (el.empty() || el == ".") continue;
    // For "../a/../../b" the first ".." is kept and the floor becomes 1, "a" is added and removed
    // again, the next ".." is kept with floor 2, and the result is "../../b". In a rooted path a
    // ".." at the top is dropped: "/../a" gives "/a".
    if (el == "..") {
      if (parts.size() > dotdot_floor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        dotdot_floor = parts.size();
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // Only a relative path can end up empty here, as "a/.." does; a rooted one keeps at least its
  // "/".
  if (out.empty()) return ".";
  return out;
}

std::string CacheKey(std::string_view host, std::string_view path) {
  // empty parts are left out, as a path join does
  if (host.empty() && path.empty()) return {};
  if (host.empty()) return CleanPath(path);
  if (path.empty()) return CleanPath(host);
  // The path may bring its own leading slash, as cleaning merges the two: "cam" and "/img//a.png"
  // give "cam/img/a.png".
  std::string joined(host);
  joined.push_back('/');
  joined.append(path);
  return CleanPath(joined);
}

// ---- deadlines ----

void CoarseDeadline::arm(tr::Stream& s, bool read) {
  const auto when = std::chrono::steady_clock::now() + timeout;
  // With a timeout of 30 s armed at 0 s, a call at 0.5 s compares 30 with 29.5 and returns; at 1 s
  // it compares 30 with 30 and moves the deadline to 31. `armed` records neither stream nor
  // direction, so one object should serve a single stream in a single direction.
  if (armed > when - kDeadlineSlack) return;
  armed = when;
  if (read) s.set_read_deadline(when);
  else s.set_write_deadline(when);
}

// ---- RequestReader ----

struct RequestReader::Impl {
  // Small while waiting for heads; grown for a long head (up to the limit) and while a
  // body streams, and made small again once empty.
  std::vector<char> buf;
  // The bytes in [pos, end) have been read but not yet parsed. They may already belong to the next
  // request.
  size_t pos = 0, end = 0;
  std::optional<RequestParser> p;
  // TakeBuffered has no way to report an error, so it is kept here for the next NextBodyPiece to
  // return. ReadHead clears it.
  error_code body_err;

  void compact() {
    if (pos == 0) return;
    std::memmove(buf.data(), buf.data() + pos, end - pos);
    end -= pos;
    pos = 0;
  }
  void shrink_if_empty() {
    if (pos == end && buf.size() > kSmallRequestBuffer) {
      // A swap with a new vector gives the memory back, which resize would not. The positions are
      // reset because they may lie beyond the smaller buffer.
      std::vector<char>(kSmallRequestBuffer).swap(buf);
      pos = end = 0;
    }
  }
  // Feeds the buffered bytes to the body parser, appending what it took to out.
  void feed_body(std::string& out) {
    if (!p || p->is_done() || body_err || pos == end) return;
    error_code ec;
    const size_t n = p->put(boost::asio::const_buffer(buf.data() + pos, end - pos), ec);
    // Copies the raw bytes the parser consumed, not its body callbacks, so chunk sizes and
    // trailers stay in the output. Bytes taken before an error are copied too.
    out.append(buf.data() + pos, n);
    pos += n;
    if (ec && ec != http::error::need_more) body_err = ec;
  }
};

RequestReader::RequestReader() : impl_(std::make_unique<Impl>()) {}
RequestReader::~RequestReader() = default;

asio::awaitable<Result<void>> RequestReader::ReadHead(tr::Stream& src, RequestHead& head) {
  auto& m = *impl_;
  head.fields.Clear();
  head.host.clear();
  head.chunked = false;
  head.framing.clear();
  head.bad_framing = false;
  m.p.emplace(head);
  m.p->header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
  m.p->body_limit(boost::none);
  m.p->eager(false);
  m.body_err = {};
  eof_ = stream_error_ = timed_out_ = false;
  if (m.buf.empty()) m.buf.resize(kSmallRequestBuffer);
  for (;;) {
    if (m.pos < m.end) {
      error_code ec;
      const size_t n = m.p->put(boost::asio::const_buffer(m.buf.data() + m.pos, m.end - m.pos), ec);
      m.pos += n;
      if (!ec && m.p->is_header_done()) {
        m.p->eager(true);
        co_return ok();
      }
      if (ec && ec != http::error::need_more) {
        if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding ||
            ec == http::error::multiple_content_length)
          head.bad_framing = true;
        co_return fail(ec.message());
      }
    }
    m.compact();
    if (m.end == m.buf.size()) {
      if (m.buf.size() >= kMaxRequestHead) co_return fail("request head too large");
      m.buf.resize(std::min(2 * m.buf.size(), kMaxRequestHead));
    }
    auto r = co_await src.read_some(std::span<char>(m.buf.data() + m.end, m.buf.size() - m.end));
    m.end += r.n;
    if (r.ec) {
      if (r.n > 0) continue;  // parse what came, the error shows again on the next read
      eof_ = r.ec == asio::error::eof && m.pos == m.end && !m.p->got_some();
      stream_error_ = r.ec != asio::error::eof;
      timed_out_ = r.ec == boost::system::errc::timed_out;
      co_return fail(r.ec == asio::error::eof ? std::string("EOF") : r.ec.message());
    }
  }
}

void RequestReader::TakeBuffered(std::string& out) {
  impl_->feed_body(out);
  // The buffer shrinks only when empty, so bytes of a following request survive.
  if (done()) impl_->shrink_if_empty();
}

void RequestReader::TakeRest(std::string& out) {
  auto& m = *impl_;
  out.append(m.buf.data() + m.pos, m.end - m.pos);
  m.pos = m.end;
}

// Also true before the first ReadHead, when there is no parser yet.
bool RequestReader::done() const { return !impl_->p || impl_->p->is_done(); }

asio::awaitable<Result<void>> RequestReader::NextBodyPiece(tr::Stream& src, std::string& out) {
  auto& m = *impl_;
  out.clear();
  for (;;) {
    if (m.body_err) co_return fail(m.body_err.message());
    if (done()) {
      m.shrink_if_empty();
      co_return ok();
    }
    m.feed_body(out);
    if (!out.empty() || done()) {
      if (done()) m.shrink_if_empty();
      if (m.body_err) co_return fail(m.body_err.message());
      co_return ok();
    }
    m.compact();
    if (m.buf.size() < kBodyBuffer) m.buf.resize(kBodyBuffer);
    if (m.end == m.buf.size()) co_return fail("request body framing too large");
    auto r = co_await src.read_some(std::span<char>(m.buf.data() + m.end, m.buf.size() - m.end));
    m.end += r.n;
    if (r.ec && r.n == 0) co_return fail(r.ec == asio::error::eof ? std::string("unexpected EOF") : r.ec.message());
  }
}

// ---- ResponseRelay ----

ResponseRelay::ResponseRelay() = default;
ResponseRelay::~ResponseRelay() = default;

void ResponseRelay::TakeRest(std::string& out) {
  if (pos_ < end_) out.append(buf_.data() + pos_, end_ - pos_);
  pos_ = end_ = 0;
}

void ResponseRelay::Release() {
  // The buffer is kept while unread bytes wait in it, as they would be lost with it. The next
  // Relay fetches another one if none is held.
  if (pos_ == end_ && buf_.size()) {
    buf_ = tr::PooledBuffer();
    pos_ = end_ = 0;
  }
}

asio::awaitable<Result<void>> ResponseRelay::Relay(tr::Stream& src, tr::Stream& dst, bool no_body, std::string* capture,
                                                   size_t capture_limit, bool& capture_overflow,
                                                   CoarseDeadline& write_deadline, Outcome& res) {
  res = Outcome{};
  std::optional<ResponseParser> p;
  auto fresh = [&] {
    p.emplace();
    p->skip(no_body);
    p->header_limit(static_cast<std::uint32_t>(kMaxResponseHead));
    p->body_limit(boost::none);
    p->eager(true);
  };
  fresh();
  if (!buf_.size()) {
    buf_ = tr::CopyBuff().Get();
    pos_ = end_ = 0;
  }
  for (;;) {
    if (pos_ < end_) {
      error_code ec;
      const size_t n = p->put(boost::asio::const_buffer(buf_.data() + pos_, end_ - pos_), ec);
      if (n > 0) {
        if (capture && !capture_overflow) {
          if (capture->size() + n > capture_limit) {
            capture_overflow = true;
            capture->clear();
          } else {
            capture->append(buf_.data() + pos_, n);
          }
        }
        write_deadline.Write(dst);
        auto w = co_await dst.write(std::span<const char>(buf_.data() + pos_, n));
        res.written += static_cast<int64_t>(w.n);
        pos_ += n;
        if (w.ec) {
          res.write_failed = true;
          co_return fail(w.ec.message());
        }
      }
      if (ec && ec != http::error::need_more) co_return fail(ec.message());
      if (p->is_done()) {
        res.status = p->status;
        // interim answers (100 Continue, 103 Early Hints) precede the final one
        if (res.status >= 100 && res.status < 200 && res.status != 101) {
          fresh();
          continue;
        }
        co_return ok();
      }
      if (!ec && n > 0 && pos_ < end_) continue;
    }
    if (eof_) {
      if (p->is_header_done() && p->need_eof()) {
        error_code ec;
        p->put_eof(ec);
        if (!ec && p->is_done()) {
          res.status = p->status;
          co_return ok();
        }
      }
      co_return fail("unexpected EOF");
    }
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) co_return fail("response head too large");
    auto r = co_await src.read_some(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    end_ += r.n;
    if (r.ec) {
      if (r.ec != asio::error::eof) {
        if (r.n == 0) co_return fail(r.ec.message());
      } else {
        eof_ = true;
      }
    }
  }
}

}  // namespace tuv::proxy
