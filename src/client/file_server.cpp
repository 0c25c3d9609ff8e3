/*
 * Answers GET and HEAD requests on a stream with files, folder listings, redirects or errors taken
 * from the configured folders. Serve loops over the requests of one connection and parses each
 * head, then hands the disk work to prepare through run_blocking. That calls Resolve, which
 * decodes the path, picks a folder and follows links to the real path, and then opens the file or
 * builds the listing. The resulting Answer carries either a text body or an open descriptor, which
 * Serve writes out before taking the next request. The folder list is filled and sorted in the
 * constructor, and Resolve only reads it.
 */
#include "client/file_server.hpp"

#include "base/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <ctime>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "base/utils.hpp"

namespace tuv::client {
namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace tr = tuv::transport;

namespace {

constexpr size_t kHeadLimit = 8192;
constexpr size_t kChunk = 16384;
constexpr size_t kMaxListing = 1000;  // entries shown of one folder
// Bounds the reading of one request head, and separately each write of an answer.
constexpr auto kIdle = std::chrono::seconds(60);

// An open file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one owner closes the descriptor; declaring the moves also
  // rules out copies.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// What a request is answered with, prepared off the I/O threads.
struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;      // small bodies: errors, listings
  // A descriptor of 0 or more means the content comes from the file and its length from size;
  // otherwise body is sent.
  Fd file;               // or a file's content
  int64_t size = 0;
  std::string last_modified;
  std::string location;  // for redirects
};

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Internal Server Error";
  }
}

Answer error_answer(int status) {
  Answer a;
  a.status = status;
  a.content_type = "text/plain; charset=utf-8";
  a.body = std::to_string(status) + " " + std::string(reason(status)) + "\n";
  return a;
}

std::string content_type(const fs::path& p) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"}, {".log", "text/plain; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".xml", "application/xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},           {".mp4", "video/mp4"},
      {".zip", "application/zip"},           {".gz", "application/gzip"},
      {".wasm", "application/wasm"},
  };
  // Only the last extension counts, in any letter case: "A.TAR.GZ" gives ".gz".
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto& [e, t] : kTypes)
    if (ext == e) return std::string(t);
  return "application/octet-stream";
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // A slash is escaped too, so this suits single names, not whole paths: "a b" becomes "a%20b".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// True when p is root or lies under it (both real paths).
bool within(const fs::path& root, const fs::path& p) {
  const std::string r = root.string(), s = p.string();
  if (s == r) return true;
  // The closing slash keeps siblings out: with root /srv/a, /srv/ab shares the text but does not
  // lie under it.
  const std::string base = r.back() == '/' ? r : r + "/";
  return s.rfind(base, 0) == 0;
}

// Where an open descriptor really points (after every link, as the kernel resolved it).
std::string fd_path(int fd) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // Empty on failure, which matches no resolved path, so prepare answers 403 when the link cannot
  // be read.
  return ec ? std::string() : p.string();
}

std::string listing(const fs::path& dir, std::string_view shown) {
  std::vector<std::string> names;
  std::error_code ec;
  // The limit applies before sorting, so in a larger folder the directory's own order decides
  // which names appear. An error ends the loop without throwing, and the names gathered so far are
  // shown.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end && names.size() < kMaxListing; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code tec;
    // The slash marks a folder for the loop below; a file name cannot contain one, so the mark is
    // unambiguous.
    if (it->is_directory(tec)) name += "/";
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(shown) +
                    "</title></head><body>\n<h1>" + HtmlEscape(shown) + "</h1>\n<ul>\n";
  for (const auto& n : names) {
    const bool is_dir = n.back() == '/';
    const std::string bare = is_dir ? n.substr(0, n.size() - 1) : n;
    // The links are relative and work only when the page's own address ends in a slash, which is
    // why Resolve redirects folders asked for without it.
    out += "<li><a href=\"" + percent_encode(bare) + (is_dir ? "/" : "") + "\">" + HtmlEscape(n) + "</a></li>\n";
  }
  out += "</ul>\n</body></html>\n";
  return out;
}

}  // namespace

Result<std::string> DecodePath(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); i++) {
    char c = path[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2 and fails, "%41" has size 3 and passes.
      if (i + 2 >= path.size()) return fail("broken escape");
      int hi = hex(path[i + 1]), lo = hex(path[i + 2]);
      if (hi < 0 || lo < 0) return fail("broken escape");
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding so that "%00" is caught too; a NUL would cut the path short at c_str()
    // when the file is opened.
    if (c == '\0') return fail("NUL in path");
    out.push_back(c);
  }
  return out;
}

FileServer::FileServer(std::vector<TVDFileFolder> folders) {
  for (auto& f : folders) {
    Folder out;
    std::string_view p = f.Prefix;
    size_t i = 0;
    // Empty segments are dropped: "/a//b/" becomes a, b. A prefix of "" or "/" has no segments and
    // therefore matches every path.
    while (i < p.size()) {
      auto j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) out.prefix.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    for (auto& s : out.prefix) out.prefix_path += "/" + s;
    // Fixes a relative folder to the working directory at construction, so a later change of
    // directory has no effect.
    out.folder = fs::absolute(f.Folder);
    folders_.push_back(std::move(out));
  }
  // the longest prefix wins
  std::stable_sort(folders_.begin(), folders_.end(),
                   [](const Folder& a, const Folder& b) { return a.prefix.size() > b.prefix.size(); });
}

// The first folder whose prefix matches settles the outcome: if the file is missing there, the
// answer is 404 and no shorter prefix is tried.
FileTarget FileServer::Resolve(std::string_view target) const {
  FileTarget out;
  std::string_view raw = target.substr(0, target.find('?'));
  auto decoded = DecodePath(raw);
  if (!decoded || decoded->empty() || decoded->front() != '/') {
    out.status = 400;
    return out;
  }
  std::vector<std::string> segs;
  size_t i = 0;
  const std::string& d = *decoded;
  // The bound includes d.size() so that the text after a final slash is handled as an empty
  // segment; i then passes the end and the loop stops.
  while (i <= d.size()) {
    auto j = d.find('/', i);
    if (j == std::string::npos) j = d.size();
    std::string seg = d.substr(i, j - i);
    // Decoding came first, so "%2e%2e" is seen here as well. Such a segment is refused wherever it
    // stands, even if the path would stay inside the folder.
    if (seg == "..") {
      out.status = 403;
      return out;
    }
    if (!seg.empty() && seg != ".") segs.push_back(std::move(seg));
    i = j + 1;
  }
  const bool trailing_slash = d.back() == '/';
  for (const auto& f : folders_) {
    // Whole segments are compared, so prefix /a matches /a/x but not /ab.
    if (segs.size() < f.prefix.size() || !std::equal(f.prefix.begin(), f.prefix.end(), segs.begin())) continue;
    std::error_code ec;
    // Resolved anew for each request, so the folder may itself be a link; within needs real paths
    // on both sides.
    const fs::path root = fs::canonical(f.folder, ec);
    if (ec) {
      out.status = 404;
      return out;
    }
    fs::path want = root;
    for (size_t k = f.prefix.size(); k < segs.size(); k++) want /= segs[k];
    // Links are followed here, so one that leads out of the folder shows in the check below; a
    // missing entry fails and gives 404.
    const fs::path real = fs::canonical(want, ec);
    if (ec) {
      out.status = 404;
      return out;
    }
    if (!within(root, real)) {
      out.status = 403;
      return out;
    }
    auto st = fs::status(real, ec);
    if (ec) {
      out.status = 404;
      return out;
    }
    if (fs::is_directory(st)) {
      out.is_dir = true;
      // Built from the undecoded path, so escapes stay intact, and without the query: "/docs?x=1"
      // redirects to "/docs/".
      if (!trailing_slash) out.redirect = std::string(raw) + "/";
    } else if (!fs::is_regular_file(st)) {
      out.status = 403;
      return out;
    }
    out.status = 200;
    out.path = real;
    return out;
  }
  out.status = 404;
  return out;
}

namespace {

// Resolves and opens what the request names (runs off the I/O threads).
Answer prepare(const FileServer& server, const std::string& target) {
  FileTarget t = server.Resolve(target);
  if (t.status != 200) return error_answer(t.status);
  Answer a;
  if (!t.redirect.empty()) {
    a.status = 301;
    a.location = t.redirect;
    a.content_type = "text/plain; charset=utf-8";
    a.body = "301 Moved Permanently\n";
    return a;
  }
  if (t.is_dir) {
    a.content_type = "text/html; charset=utf-8";
    a.body = listing(t.path, target.substr(0, target.find('?')));
    return a;
  }
  // O_NOFOLLOW refuses a link that has taken the file's place since Resolve, and O_NONBLOCK keeps
  // the open from hanging on a FIFO.
  Fd fd(::open(t.path.string().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return error_answer(errno == ENOENT ? 404 : 403);
  // the file opened is the one checked: a link swapped in meanwhile shows here
  const std::string opened = fd_path(fd.get());
  if (opened != t.path.string()) return error_answer(403);
  struct stat st {};
  // Asked of the descriptor, not the path, so type, size and time belong to the very file that is
  // sent.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return error_answer(403);
  a.content_type = content_type(t.path);
  a.size = st.st_size;
  a.last_modified = HttpDate(st.st_mtime);
  a.file = std::move(fd);
  return a;
}

}  // namespace

// The coroutine uses this object across suspensions, so the server must outlive it; the stream is
// held by its own pointer.
asio::awaitable<void> FileServer::Serve(tr::StreamPtr s) const {
  // Lives across requests: bytes of a following request that arrived early stay here for the next
  // turn.
  std::string buf;  // bytes read and not yet parsed
  char in[4096];
  for (;;) {
    // Set once per request, so the limit covers the whole head, waiting included, and is not
    // renewed by each read.
    s->set_read_deadline(std::chrono::steady_clock::now() + kIdle);
    http::request_parser<http::empty_body> p;
    p.header_limit(kHeadLimit);
    // The parser stops at the end of the head, leaving later bytes in buf.
    p.eager(false);
    int bad = 0;
    bool ended = false;
    while (!p.is_header_done()) {
      boost::beast::error_code ec;
      if (!buf.empty()) {
        size_t n = p.put(asio::buffer(buf), ec);
        // Only what the parser consumed is removed; an unfinished line stays and is offered again
        // with more data.
        buf.erase(0, n);
        if (!ec) continue;
        if (ec != http::error::need_more) {
          bad = ec == http::error::header_limit ? 431 : 400;
          break;
        }
      }
      if (buf.size() > kHeadLimit) {
        bad = 431;
        break;
      }
      auto r = co_await s->read_some(in);
      buf.append(in, r.n);
      // Bytes that arrive together with an error are still parsed; the stream counts as ended only
      // when nothing came.
      if (r.ec && r.n == 0) {
        ended = true;
        break;
      }
    }
    if (ended) break;
    Answer a;
    bool keep_alive = false;
    bool head_only = false;
    std::string target;
    // Both refusals here leave keep_alive false, because the start of the next request in the byte
    // stream is not known.
    if (bad) {
      a = error_answer(bad);
    } else if (!p.is_done()) {
      a = error_answer(400);  // a body this server does not take
    } else {
      auto& req = p.get();
      keep_alive = req.keep_alive();
      head_only = req.method() == http::verb::head;
      if (req.method() != http::verb::get && !head_only) {
        a = error_answer(405);
      } else {
        target = std::string(req.target());
        const FileServer& self = *this;
        // The references stay valid because this coroutine is suspended, with its frame intact,
        // until prepare has finished.
        a = co_await run_blocking([&self, &target] { return prepare(self, target); });
      }
    }
    log::debug("file request", {{"path", target}, {"status", a.status}});
    // Computed for HEAD as for GET, so both announce the same length though HEAD sends no content.
    const int64_t length = a.file.get() >= 0 ? a.size : static_cast<int64_t>(a.body.size());
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(reason(a.status)) + "\r\n";
    head += "Content-Type: " + a.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!a.last_modified.empty()) head += "Last-Modified: " + a.last_modified + "\r\n";
    if (!a.location.empty()) head += "Location: " + a.location + "\r\n";
    if (a.status == 405) head += "Allow: GET, HEAD\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!head_only && a.file.get() < 0) head += a.body;
    // a reader that takes nothing for this long is given up
    s->set_write_deadline(std::chrono::steady_clock::now() + kIdle);
    auto w = co_await s->write(head);
    if (w.ec) break;
    if (!head_only && a.file.get() >= 0) {
      std::vector<char> chunk(kChunk);
      int64_t off = 0;
      const int fd = a.file.get();
      bool failed = false;
      while (off < a.size) {
        // A file of 40000 bytes goes out as 16384, 16384 and 7232; a shorter read is fine too,
        // since off advances by what was read.
        const size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, a.size - off));
        ssize_t n = co_await run_blocking([fd, &chunk, want, off] { return platform::ReadAt(fd, chunk.data(), want, off); });
        if (n <= 0) {
          failed = true;  // the file shrank or failed: the length promised cannot be kept
          break;
        }
        // Renewed for each chunk, so a long download may take any time as long as the reader keeps
        // accepting data.
        s->set_write_deadline(std::chrono::steady_clock::now() + kIdle);
        auto wr = co_await s->write(std::span<const char>(chunk.data(), static_cast<size_t>(n)));
        if (wr.ec) {
          failed = true;
          break;
        }
        off += n;
      }
      // The head is already sent, so closing early is the one way left to show the reader that the
      // content is incomplete.
      if (failed) break;
    }
    if (!keep_alive) break;
  }
  s->close();
}

}  // namespace tuv::client
