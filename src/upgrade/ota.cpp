#include "upgrade/ota.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/utils.hpp"

namespace tuv::upgrade {

namespace {

// Texts of the replace step (the cause follows each).
constexpr std::string_view kReplaceExe = "替换可执行文件失败: ";
constexpr std::string_view kChmodExe = "设置可执行权限失败: ";
constexpr std::string_view kBackupWWW = "备份 www 目录失败: ";
constexpr std::string_view kReplaceWWW = "替换 www 目录失败: ";
// Texts of the signature check and of the backup.
constexpr std::string_view kNoKey = "未配置发布公钥 ReleasePublicKey，拒绝升级";
constexpr std::string_view kBadKey = "发布公钥 ReleasePublicKey 无法读取";
constexpr std::string_view kNotEd25519 = "发布公钥 ReleasePublicKey 不是 Ed25519 公钥";
constexpr std::string_view kSigFetch = "获取升级包签名失败: ";
constexpr std::string_view kSigMissing = "升级包签名不存在，状态码: ";
constexpr std::string_view kSigSize = "升级包签名格式错误，应为 64 字节，实为 ";
constexpr std::string_view kSigWrong = "升级包签名校验失败，升级包不可信";
constexpr std::string_view kNoExecutable = "升级包中没有可执行文件: ";
constexpr std::string_view kBackupExe = "备份可执行文件失败: ";

constexpr auto kReportEvery = std::chrono::milliseconds(100);
constexpr size_t kIoPiece = 64 * 1024;

Error errno_error(std::string_view what, const fs::path& path, int code = errno) {
  return Error(std::string(what) + " " + path.string() + ": " + std::strerror(code));
}
Error fs_error(std::string_view prefix, const std::error_code& ec) { return Error(std::string(prefix) + ec.message()); }

// A file descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

Result<void> write_all(int fd, const char* p, size_t n, const fs::path& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write", path));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ok();
}

// Copies a regular file to dst (created or truncated, with mode), never through a link.
Result<void> copy_file(const fs::path& src, const fs::path& dst, mode_t mode) {
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(errno_error("open", src));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return fail(errno_error("open", dst));
  std::vector<char> buf(kIoPiece);
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("read", src));
    }
    if (n == 0) break;
    if (auto st = write_all(out.fd, buf.data(), static_cast<size_t>(n), dst); !st) return st;
  }
  if (::fsync(out.fd) != 0) return fail(errno_error("sync", dst));
  return ok();
}

// Makes the renames and links in folder durable.
Result<void> sync_folder(const fs::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(errno_error("open", folder));
  if (::fsync(dir.fd) != 0) return fail(errno_error("sync", folder));
  return ok();
}

// Copies the tree src to dst: folders keep their modes, files get 0755.
Result<void> copy_tree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return fail(errno_error("stat", src));
  if (::mkdir(dst.c_str(), st.st_mode & 07777) != 0) return fail(errno_error("mkdir", dst));
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path to = dst / it->path().filename();
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      if (auto r = copy_tree(it->path(), to); !r) return r;
    } else if (fs::is_regular_file(status)) {
      if (auto r = copy_file(it->path(), to, 0755); !r) return r;
    }
  }
  if (ec) return fail(Error("read " + src.string() + ": " + ec.message()));
  return ok();
}

// Creates the folders of rel below base, one level at a time with mode 0755; a level
// that exists must be a real folder (never a link).
Result<void> make_dirs(const fs::path& base, const fs::path& rel) {
  fs::path at = base;
  for (const auto& part : rel) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(Error("not a folder: " + at.string()));
      continue;
    }
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return fail(errno_error("mkdir", at));
  }
  return ok();
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

Result<ArchivePtr> open_archive(const fs::path& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail("archive_read_new failed");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), kIoPiece) != ARCHIVE_OK)
    return fail(Error("open " + path.string() + ": " + archive_error_string(a.get())));
  return a;
}

Error archive_failure(archive* a) {
  const char* why = archive_error_string(a);
  return Error(std::string("read archive: ") + (why ? why : "unknown error"));
}

Result<void> write_entry(archive* a, archive_entry* e, const fs::path& base, const fs::path& rel) {
  const fs::path target = base / rel;
  const mode_t mode = archive_entry_perm(e) & 07777;
  if (archive_entry_filetype(e) == AE_IFDIR) {
    if (auto st = make_dirs(base, rel); !st) return st;
    if (::chmod(target.c_str(), mode) != 0) return fail(errno_error("chmod", target));
    return ok();
  }
  if (auto st = make_dirs(base, rel.parent_path()); !st) return st;
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return fail(errno_error("open", target));
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(archive_failure(a));
    if (::lseek(out.fd, offset, SEEK_SET) < 0) return fail(errno_error("seek", target));
    if (auto st = write_all(out.fd, static_cast<const char*>(block), size, target); !st) return st;
  }
  if (::fchmod(out.fd, mode) != 0) return fail(errno_error("chmod", target));
  return ok();
}

// The archive's bytes mapped read-only for the signature check.
class MappedFile {
 public:
  static Result<MappedFile> Open(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errno_error("open", path));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return fail(errno_error("stat", path));
    MappedFile m;
    m.size_ = static_cast<size_t>(st.st_size);
    if (m.size_ == 0) return m;
    void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (p == MAP_FAILED) return fail(errno_error("mmap", path));
    m.data_ = p;
    return m;
  }
  MappedFile(MappedFile&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  std::string_view bytes() const { return data_ ? std::string_view(static_cast<const char*>(data_), size_) : ""; }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Bytes copied so far, reported every 100 ms by a task of its own and once at the end.
struct ProgressReader {
  ProgressReader(asio::any_io_executor ex, int64_t t, ProgressFunc f) : total(t), callback(std::move(f)), timer(ex) {}
  const int64_t total;
  std::atomic<int64_t> done{0};
  ProgressFunc callback;
  asio::steady_timer timer;
  std::atomic<bool> quit{false};

  void Report() {
    if (callback) callback(done.load(), total);
  }
  void Close() {
    quit = true;
    timer.cancel();
    Report();
  }
};

asio::awaitable<void> report_progress(std::shared_ptr<ProgressReader> r) {
  for (;;) {
    r->timer.expires_after(kReportEvery);
    co_await r->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (r->quit) co_return;
    r->Report();
  }
}

std::shared_ptr<ProgressReader> NewProgressReader(asio::any_io_executor ex, int64_t total, ProgressFunc cb) {
  auto r = std::make_shared<ProgressReader>(ex, total, std::move(cb));
  if (r->callback) asio::co_spawn(ex, report_progress(r), asio::detached);
  return r;
}

int64_t announced_length(const web::ResponseHead& head) {
  const auto it = head.find(web::http::field::content_length);
  if (it == head.end()) return -1;
  int64_t n = -1;
  const auto v = it->value();
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && p == v.data() + v.size() ? n : -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

std::string TopFolder(std::string_view entry_name) {
  return std::string(entry_name.substr(0, entry_name.find('/')));
}

std::optional<std::string> EntryPath(std::string_view top, std::string_view name) {
  std::string_view rest = name;
  if (!top.empty() && rest.size() > top.size() && rest.starts_with(top) && rest[top.size()] == '/')
    rest.remove_prefix(top.size() + 1);
  if (rest.empty() || rest == top || rest.front() == '/') return std::nullopt;
  std::string out;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<void> VerifySignature(std::string_view public_key_pem, std::string_view signature, std::string_view data) {
  if (TrimSpace(public_key_pem).empty()) return fail(std::string(kNoKey));
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return fail(std::string(kBadKey));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(std::string(kBadKey));
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail(std::string(kNotEd25519));
  if (signature.size() != kSignatureSize)
    return fail(std::string(kSigSize) + std::to_string(signature.size()) + " 字节");
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail(std::string(kBadKey));
  // Ed25519 signs the message itself: one call over all of it, no digest in between.
  const int r = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (r != 1) return fail(std::string(kSigWrong));
  return ok();
}

// ---- Download ----

namespace {
// A failed step on the archive leaves no archive: a part of one, or one that is not
// trusted, is of no use to anybody.
asio::awaitable<void> KeepArchiveOnlyOnSuccess(const Result<void>& st, fs::path archive) {
  if (st) co_return;
  auto drop = [path = std::move(archive)] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  co_await run_blocking(std::move(drop));
}
}  // namespace

asio::awaitable<void> LinuxOTA::Download() {
  if (err_) co_return;
  auto st = co_await download();
  fs::path path = archive();  // named before the co_await (GCC 12 and co_await: see README)
  co_await KeepArchiveOnlyOnSuccess(st, std::move(path));
  Record(st);
}

asio::awaitable<Result<void>> LinuxOTA::download() {
  auto ex = co_await asio::this_coro::executor;
  auto opened = co_await web::HttpExchange::Open(o_.package_url, o_.client);
  if (!opened) co_return fail(opened.error());
  web::HttpExchange exchange = std::move(*opened);
  const web::http::fields no_headers;
  auto sent = co_await exchange.WriteHead("GET", no_headers, 0);
  if (!sent) co_return fail(sent.error());
  auto finished = co_await exchange.Finish();
  if (!finished) co_return fail(finished.error());
  auto head = co_await exchange.ReadHead();
  if (!head) co_return fail(head.error());
  // whatever body arrives is saved: the signature decides whether it is used
  const fs::path path = archive();
  auto create = [path]() -> Result<int> {
    std::error_code ec;
    fs::remove(path, ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) return fail(errno_error("open", path));
    return fd;
  };
  auto created = co_await run_blocking(create);
  if (!created) co_return fail(created.error());
  auto file = std::make_shared<Fd>(*created);
  auto reader = NewProgressReader(ex, announced_length(*head), progress_);
  std::vector<char> buf(web::kReadBuffer);
  Result<void> st = ok();
  for (;;) {
    auto n = co_await exchange.ReadBody(buf);
    if (!n) {
      st = fail(n.error());
      break;
    }
    if (*n == 0) break;
    auto write = [file, &buf, len = *n, &path] { return write_all(file->fd, buf.data(), len, path); };
    st = co_await run_blocking(write);
    if (!st) break;
    reader->done += static_cast<int64_t>(*n);
  }
  reader->Close();
  auto close = [file] {
    ::close(file->fd);
    file->fd = -1;
  };
  co_await run_blocking(close);
  co_return st;
}

// ---- Verify ----

asio::awaitable<void> LinuxOTA::Verify() {
  if (err_) co_return;
  auto st = co_await verify();
  fs::path path = archive();  // named before the co_await (GCC 12 and co_await: see README)
  co_await KeepArchiveOnlyOnSuccess(st, std::move(path));
  Record(st);
}

asio::awaitable<Result<void>> LinuxOTA::verify() {
  if (TrimSpace(o_.public_key).empty()) co_return fail(std::string(kNoKey));
  web::ClientRequest req;
  req.url = o_.package_url + std::string(kSignatureSuffix);
  web::ClientOptions opts = o_.client;
  opts.body_limit = 4096;
  opts.max_redirects = 0;
  auto sig = co_await web::Do(std::move(req), std::move(opts));
  if (!sig) co_return fail(std::string(kSigFetch) + sig.error().message());
  if (sig->status() != 200) co_return fail(std::string(kSigMissing) + std::to_string(sig->status()));
  auto check = [path = archive(), key = o_.public_key, signature = std::move(sig->body)]() -> Result<void> {
    auto mapped = MappedFile::Open(path);
    if (!mapped) return fail(mapped.error());
    return VerifySignature(key, signature, mapped->bytes());
  };
  auto st = co_await run_blocking(check);
  co_return st;
}

// ---- Unzip ----

asio::awaitable<void> LinuxOTA::Unzip() {
  if (err_) co_return;
  auto job = [this] { return unzip(); };
  auto st = co_await run_blocking(job);
  Record(st);
}

Result<void> LinuxOTA::unzip() const {
  const fs::path base = unpacked();
  std::error_code ec;
  fs::remove_all(base, ec);
  if (ec) return fail(Error("remove " + base.string() + ": " + ec.message()));
  // first pass: the top folder
  std::string top;
  {
    auto a = open_archive(archive());
    if (!a) return fail(a.error());
    archive_entry* e = nullptr;
    for (;;) {
      const int r = archive_read_next_header(a->get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archive_failure(a->get()));
      const char* name = archive_entry_pathname(e);
      if (name && name[0] != '/' && name[0] != '\0') {
        top = TopFolder(name);
        break;
      }
    }
  }
  // second pass: regular files and folders below the top folder
  auto a = open_archive(archive());
  if (!a) return fail(a.error());
  if (::mkdir(base.c_str(), 0755) != 0) return fail(errno_error("mkdir", base));
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archive_failure(a->get()));
    const char* name = archive_entry_pathname(e);
    if (!name) continue;
    const auto type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR) continue;  // links, devices, fifos
    // a hard link entry is a regular file without data of its own: skipped as a link
    if (archive_entry_hardlink(e) != nullptr) continue;
    auto rel = EntryPath(top, name);
    if (!rel) continue;
    if (auto st = write_entry(a->get(), e, base, *rel); !st) return st;
  }
  return ok();
}

// ---- Backup ----

asio::awaitable<void> LinuxOTA::Backup() {
  if (err_) co_return;
  auto job = [this] { return backup(); };
  auto st = co_await run_blocking(job);
  Record(st);
}

Result<void> LinuxOTA::backup() const {
  // the running executable gets a backup only when there is one to take its place
  const fs::path fresh = unpacked() / o_.executable.filename();
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(std::string(kNoExecutable) + o_.executable.filename().string());
  // A second name of the same file, or a copy where links cannot be made: the
  // executable itself stays where it is until its replacement is renamed over it.
  const fs::path bak = backup_path();
  std::error_code ec;
  fs::remove(bak, ec);
  const fs::path folder = o_.executable.parent_path();
  if (::link(o_.executable.c_str(), bak.c_str()) != 0) {
    if (auto c = copy_file(o_.executable, bak, 0755); !c) {
      fs::remove(bak, ec);
      return fail(std::string(kBackupExe) + c.error().message());
    }
  }
  (void)sync_folder(folder);
  return ok();
}

// ---- Replace ----

asio::awaitable<void> LinuxOTA::Replace() {
  if (err_) co_return;
  auto job = [this] { return replace(); };
  auto st = co_await run_blocking(job);
  Record(st);
}

Result<void> LinuxOTA::replace() const {
  // Each file and folder is swapped by a rename, so that a crash at any moment leaves
  // the old one or the new one whole under its name, never neither and never a part.
  const fs::path& exe = o_.executable;
  const fs::path folder = exe.parent_path();
  const fs::path bak = backup_path();
  const fs::path incoming = exe.string() + ".new";
  std::error_code ec;
  // before the swap: the executable is untouched, and the backup of this run goes
  auto drop_incoming = [&] {
    fs::remove(incoming, ec);
    fs::remove(bak, ec);
  };
  const fs::path fresh = unpacked() / o_.executable.filename();
  fs::remove(incoming, ec);
  if (auto st = copy_file(fresh, incoming, 0755); !st) {
    drop_incoming();
    return fail(std::string(kReplaceExe) + st.error().message());
  }
  if (::chmod(incoming.c_str(), 0755) != 0) {
    const Error why = errno_error("chmod", exe);
    drop_incoming();
    return fail(std::string(kChmodExe) + why.message());
  }
  if (::rename(incoming.c_str(), exe.c_str()) != 0) {
    const Error why = errno_error("rename", exe);
    drop_incoming();
    return fail(std::string(kReplaceExe) + why.message());
  }
  (void)sync_folder(folder);
  // after the swap: the backup goes back under the executable's name
  auto restore_exe = [&] {
    if (::rename(bak.c_str(), exe.c_str()) == 0) (void)sync_folder(folder);
  };
  const fs::path fresh_www = unpacked() / "www";
  if (fs::is_directory(fs::symlink_status(fresh_www, ec))) {
    const fs::path www = o_.root / "www";
    const fs::path www_bak = o_.root / "www.bak";
    const fs::path www_new = o_.root / "www.new";
    // the new tree is made whole beside the old one first; then two renames swap them
    fs::remove_all(www_new, ec);
    if (auto st = copy_tree(fresh_www, www_new); !st) {
      fs::remove_all(www_new, ec);
      restore_exe();
      return fail(std::string(kReplaceWWW) + st.error().message());
    }
    fs::remove_all(www_bak, ec);
    const bool had_www = fs::exists(fs::symlink_status(www, ec));
    if (had_www) {
      fs::rename(www, www_bak, ec);
      if (ec) {
        const Error why = fs_error(kBackupWWW, ec);
        fs::remove_all(www_new, ec);
        restore_exe();
        return fail(why);
      }
    }
    fs::rename(www_new, www, ec);
    if (ec) {
      const Error why = fs_error(kReplaceWWW, ec);
      fs::remove_all(www_new, ec);
      if (had_www) fs::rename(www_bak, www, ec);
      restore_exe();
      return fail(why);
    }
    (void)sync_folder(o_.root);
    fs::remove_all(www_bak, ec);
  }
  fs::remove(archive(), ec);
  return ok();
}

asio::awaitable<Result<void>> Upgrade(LinuxOTA& ota) {
  co_await ota.Download();
  co_await ota.Verify();
  co_await ota.Unzip();
  co_await ota.Backup();
  co_await ota.Replace();
  if (ota.error()) co_return fail(*ota.error());
  co_return ok();
}

}  // namespace tuv::upgrade
