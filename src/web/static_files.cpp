// The console's static files under /admin/.

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/runtime.hpp"
#include "base/time.hpp"
#include "web/download.hpp"
#include "web/setup.hpp"

namespace tuv::web {

namespace {

namespace fs = std::filesystem;

// The console's own pages: script only from its files (none inline, no eval), no framing by
// other pages, no content-type guessing, no address in Referer beyond the console itself.
// Inline style attributes (Element Plus, the terminal's and the charts' styles), data: and
// blob: pictures (the captcha) and its own API and websockets are what the console uses.
constexpr std::string_view kConsolePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

void console_fields(Context& c) {
  c.SetHeader("Content-Security-Policy", kConsolePolicy);
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("Referrer-Policy", "same-origin");
}

struct FileRead {
  enum { Missing, Dir, File } kind = Missing;
  bool has_index = false;
  std::string body;
  std::time_t mtime = 0;
};

// Reads path, or dir/index.html for a folder.
FileRead read_file(const std::string& path) {
  FileRead r;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return r;
  std::string file = path;
  if (S_ISDIR(st.st_mode)) {
    r.kind = FileRead::Dir;
    file = (fs::path(path) / "index.html").string();
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return r;
    r.has_index = true;
  } else if (S_ISREG(st.st_mode)) {
    r.kind = FileRead::File;
  } else {
    return r;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    r.kind = FileRead::Missing;
    return r;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  r.body = std::move(ss).str();
  r.mtime = st.st_mtime;
  return r;
}

asio::awaitable<void> serve_static(std::string dir, Context& c) {
  console_fields(c);
  std::string rel = c.Param("filepath");
  // no way out of the folder
  for (std::string_view rest = rel; !rest.empty();) {
    auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      WriteNotFound(c);
      co_return;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (rel.ends_with("/index.html")) {
    // the folder's own address serves its index
    c.Redirect(301, c.Path().substr(0, c.Path().size() - std::string_view("index.html").size()));
    co_return;
  }
  std::string path = dir + rel;
  auto read = [path] { return read_file(path); };
  FileRead f = co_await run_blocking(std::move(read));
  if (f.kind == FileRead::Missing || (f.kind == FileRead::Dir && !f.has_index)) {
    WriteNotFound(c);
    co_return;
  }
  if (f.kind == FileRead::Dir && !c.Path().ends_with('/')) {
    c.Redirect(301, c.Path() + "/");
    co_return;
  }
  c.SetHeader("Last-Modified", HttpDate(f.mtime));
  if (auto since = ParseHttpDate(c.Header("If-Modified-Since")); since && f.mtime <= *since) {
    c.Status(304);
    co_return;
  }
  c.Data(200, ContentTypeFor(f.kind == FileRead::Dir ? "index.html" : rel), std::move(f.body));
}

}  // namespace

void WriteNotFound(Context& c) { c.Data(404, "application/json; charset=utf-8", "\"来到了无人的荒漠\""); }

HandlerFunc NotFound() {
  return [](Context& c) -> asio::awaitable<void> {
    WriteNotFound(c);
    co_return;
  };
}

void StaticFS(RouterGroup& group, std::string dir) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  HandlerFunc h = [dir](Context& c) { return serve_static(dir, c); };
  group.GET("/*filepath", h);
  group.HEAD("/*filepath", h);
}

std::string DefaultWWWDir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "www";
  return (exe.parent_path() / "www").string();
}

}  // namespace tuv::web
