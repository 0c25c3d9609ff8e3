#include "web/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include "base/runtime.hpp"
#include "base/time.hpp"
#include "base/utils.hpp"
#include "web/setup.hpp"
#include "web/server.hpp"

namespace tuv::web {

namespace {

constexpr size_t kDownloadPiece = 256 * 1024;

// Accepts digits only, with blanks around them: a sign, trailing text or a value beyond 64 bits
// gives nullopt.
std::optional<uint64_t> number(std::string_view s) {
  s = TrimSpace(s);
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One range of "bytes=..." within size: offset and length; nullopt for a header that is
// ignored (several ranges, another unit, malformed); length 0 for an unsatisfiable one.
struct Range {
  uint64_t offset = 0, length = 0;
};
// With size 1000, "bytes=0-99" gives {0, 100}, while "bytes=900-" and "bytes=-100" both give {900,
// 100}. "bytes=1000-" gives length 0, which the caller turns into 416, whereas nullopt makes it
// send the whole body.
std::optional<Range> parse_range(std::string_view h, uint64_t size) {
  h = TrimSpace(h);
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = TrimSpace(h.substr(0, dash)), last = TrimSpace(h.substr(dash + 1));
  if (first.empty()) {  // the last n bytes
    auto n = number(last);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return Range{};
    // A suffix longer than the content means all of it, and the cap keeps size - len from
    // wrapping.
    const uint64_t len = std::min(*n, size);
    return Range{size - len, len};
  }
  auto a = number(first);
  if (!a) return std::nullopt;
  // Also catches size 0, since every offset is then past the end, so size - 1 below cannot wrap.
  if (*a >= size) return Range{};
  uint64_t b = size - 1;
  if (!last.empty()) {
    auto e = number(last);
    if (!e || *e < *a) return std::nullopt;
    b = std::min(*e, size - 1);
  }
  // Both ends are inclusive, hence the + 1.
  return Range{*a, b - *a + 1};
}

// The tag is expected in its strong, quoted form: only the list's items lose a "W/" prefix.
bool tag_listed(std::string_view list, std::string_view tag) {
  list = TrimSpace(list);
  if (list == "*") return true;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = TrimSpace(list.substr(0, comma));
    if (item.starts_with("W/")) item.remove_prefix(2);  // weak comparison for If-None-Match
    if (item == tag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".map", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".ico", "image/x-icon"},                {".webp", "image/webp"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},           {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},             {".zip", "application/zip"},
      {".gz", "application/gzip"},             {".sh", "text/x-shellscript; charset=utf-8"},
      {".bat", "text/plain; charset=utf-8"},   {".toml", "text/plain; charset=utf-8"},
  };
  auto dot = path.rfind('.');
  // A dot followed by a slash belongs to a directory: "a.d/readme" has no extension. Only the last
  // one counts, so "x.tar.gz" is application/gzip.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string ext(path.substr(dot));
    for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& [e, t] : kTypes) {
      if (e == ext) return t;
    }
  }
  return "application/octet-stream";
}

DownloadPlan PlanDownload(Context& c, uint64_t size, std::time_t mtime, const std::string& etag) {
  DownloadPlan plan{200, 0, size};
  const std::string modified = HttpDate(mtime);
  // Set before any decision, so 304 and 416 answers carry the validators too.
  c.res.set(http::field::etag, etag);
  c.res.set(http::field::last_modified, modified);
  c.res.set(http::field::accept_ranges, "bytes");
  const bool get = c.req.method() == http::verb::get || c.req.method() == http::verb::head;
  // When this header is present, If-Modified-Since is not looked at, even if no tag matches.
  if (auto inm = c.Header("If-None-Match"); !inm.empty()) {
    if (get && tag_listed(inm, etag)) return {304, 0, 0};
  } else if (auto since = ParseHttpDate(c.Header("If-Modified-Since")); get && since && mtime <= *since) {
    return {304, 0, 0};
  }
  auto range_h = c.Header("Range");
  if (range_h.empty() || !get) return plan;
  if (auto if_range = TrimSpace(c.Header("If-Range")); !if_range.empty()) {
    // A quoted value is compared as a tag, anything else as the exact text of Last-Modified. A
    // weak tag, starting with W/, equals neither, so the whole body is sent.
    const bool still = if_range.starts_with('"') ? if_range == etag : if_range == modified;
    if (!still) return plan;
  }
  auto r = parse_range(range_h, size);
  if (!r) return plan;
  if (r->length == 0) {
    c.res.set(http::field::content_range, "bytes */" + std::to_string(size));
    return {416, 0, 0};
  }
  // The last position is inclusive: offset 900 and length 100 of 1000 give "bytes 900-999/1000".
  c.res.set(http::field::content_range, "bytes " + std::to_string(r->offset) + "-" +
                                            std::to_string(r->offset + r->length - 1) + "/" + std::to_string(size));
  return {206, r->offset, r->length};
}

asio::awaitable<void> ServeBlob(Context& c, std::string_view blob, std::string name, std::time_t mtime,
                                std::string etag) {
  if (etag.empty()) {
    char buf[64];
    // Size and time in hex within quotes: 1000 bytes with mtime 256 give "3e8-100".
    snprintf(buf, sizeof buf, "\"%zx-%llx\"", blob.size(), static_cast<unsigned long long>(mtime));
    etag = buf;
  }
  const auto plan = PlanDownload(c, blob.size(), mtime, etag);
  c.Status(plan.status);
  if (plan.status == 304 || plan.status == 416) co_return;
  c.res.set(http::field::content_type, ContentTypeFor(name));
  auto st = co_await c.StartStream(plan.length);
  // HEAD announces the length but writes no piece. A body of 600000 bytes goes out as 262144,
  // 262144 and 75712; a failed write ends the loop and skips EndStream.
  for (uint64_t off = 0; st && off < plan.length && c.req.method() != http::verb::head; off += kDownloadPiece) {
    st = co_await c.WriteStream(blob.substr(plan.offset + off, std::min<uint64_t>(kDownloadPiece, plan.length - off)));
  }
  if (st) st = co_await c.EndStream();
}

asio::awaitable<void> ServeFile(Context& c, std::string path, std::string name) {
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  // Shared with the jobs on the blocking pool, so the descriptor is closed only when the last
  // holder lets go.
  auto file = std::make_shared<Fd>();
  struct stat st {};
  // GCC 12 and co_await: the jobs are named locals, not temporaries of the co_await
  auto open_file = [&path, file, &st] {
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // fstat on the open descriptor describes the very file that will be read, even if the path is
    // replaced meanwhile. Opening a directory read-only succeeds, so the type check is what
    // rejects it.
    return file->fd >= 0 && ::fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode);
  };
  const bool found = co_await run_blocking(std::move(open_file));
  if (!found) {
    WriteNotFound(c);
    co_return;
  }
  char tag[64];
  snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
           static_cast<unsigned long long>(st.st_mtime));
  const auto plan = PlanDownload(c, static_cast<uint64_t>(st.st_size), st.st_mtime, tag);
  c.Status(plan.status);
  if (plan.status == 304 || plan.status == 416) co_return;
  c.res.set(http::field::content_type, ContentTypeFor(name));
  auto ok = co_await c.StartStream(plan.length);
  if (c.req.method() == http::verb::head) {
    if (ok) ok = co_await c.EndStream();
    co_return;
  }
  // One buffer serves all pieces: the next read starts only after the write of the previous one
  // has completed.
  auto buf = std::make_shared<std::vector<char>>(kDownloadPiece);
  for (uint64_t off = 0; ok && off < plan.length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kDownloadPiece, plan.length - off));
    const uint64_t at = plan.offset + off;
    // pread takes its position explicitly, so a range needs no seek beforehand.
    auto read_piece = [file, buf, want, at] { return ::pread(file->fd, buf->data(), want, static_cast<off_t>(at)); };
    const ssize_t n = co_await run_blocking(std::move(read_piece));
    if (n <= 0) break;  // the file shrank: the answer ends short and the connection closes
    ok = co_await c.WriteStream(std::span<const char>(buf->data(), static_cast<size_t>(n)));
    // Advances by what was read, not by what was wanted, so a short read continues where it
    // stopped.
    off += static_cast<uint64_t>(n);
  }
  if (ok) ok = co_await c.EndStream();
}

}  // namespace tuv::web
