// The console's static files under /admin/.

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "base/runtime.hpp"
#include "base/utils.hpp"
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

// What a console address names: a regular file, or a folder (served by its index.html).
struct Resolved {
  enum { Missing, Dir, File } kind = Missing;
  bool has_index = false;
  std::string path;      // the file to answer with (a folder's index.html)
  std::string encoding;  // "br", "gzip" or empty: path names the compressed copy
  bool has_variants = false;
};

bool regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether an Accept-Encoding list takes the coding (a q of 0 refuses it).
bool accepts(std::string_view list, std::string_view coding) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    const auto semi = item.find(';');
    if (!EqualFold(TrimSpace(item.substr(0, semi)), coding)) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view q = TrimSpace(item.substr(semi + 1));
    if (!q.starts_with("q=") && !q.starts_with("Q=")) return true;
    q.remove_prefix(2);
    return q.find_first_not_of("0.") != std::string_view::npos;  // "0", "0.0", "0.000" refuse
  }
  return false;
}

// Finds the file, and the build's compressed copy of it (name.br, name.gz) that the
// browser takes.
Resolved resolve(const std::string& path, bool br, bool gz) {
  Resolved r;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return r;
  r.path = path;
  if (S_ISDIR(st.st_mode)) {
    r.kind = Resolved::Dir;
    r.path = (fs::path(path) / "index.html").string();
    r.has_index = regular(r.path);
    if (!r.has_index) return r;
  } else if (S_ISREG(st.st_mode)) {
    r.kind = Resolved::File;
  } else {
    return r;
  }
  const bool have_br = regular(r.path + ".br"), have_gz = regular(r.path + ".gz");
  r.has_variants = have_br || have_gz;
  if (br && have_br) {
    r.path += ".br";
    r.encoding = "br";
  } else if (gz && have_gz) {
    r.path += ".gz";
    r.encoding = "gzip";
  }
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
  const std::string accept(c.Header("Accept-Encoding"));
  const bool br = accepts(accept, "br"), gz = accepts(accept, "gzip");
  auto find = [path = dir + rel, br, gz] { return resolve(path, br, gz); };
  Resolved f = co_await run_blocking(std::move(find));
  if (f.kind == Resolved::Missing || (f.kind == Resolved::Dir && !f.has_index)) {
    WriteNotFound(c);
    co_return;
  }
  if (f.kind == Resolved::Dir && !c.Path().ends_with('/')) {
    c.Redirect(301, c.Path() + "/");
    co_return;
  }
  const bool index = f.kind == Resolved::Dir;
  // The build names every asset for its content: cached for good. The page that names them
  // is checked on every visit, so a new build is seen at once.
  if (index)
    c.SetHeader("Cache-Control", "no-cache");
  else if (rel.starts_with("/assets/"))
    c.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
  if (f.has_variants) c.SetHeader("Vary", "Accept-Encoding");
  if (!f.encoding.empty()) c.SetHeader("Content-Encoding", f.encoding);
  // GCC 12 and co_await: the arguments are named locals, not temporaries of the co_await
  std::string name = index ? std::string("index.html") : rel;
  co_await ServeFile(c, std::move(f.path), std::move(name));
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
  // On Linux this link names the running executable. When it cannot be read, the relative "www"
  // depends on the working directory.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "www";
  return (exe.parent_path() / "www").string();
}

}  // namespace tuv::web
