// The local web service's upgrade upload: the new executable streamed from a multipart
// form into a file beside the daemon's own, checked as soon as its head is in, installed,
// and the daemon restarted on it.
#include "base/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "client/command.hpp"
#include "client/local_web_internal.hpp"
#include "client/multipart.hpp"
#include "client/upgrade.hpp"

namespace tuv::client::local_web {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

// The file an upload is written to; removed unless kept.
class Incoming {
 public:
  explicit Incoming(std::filesystem::path path) : path_(std::move(path)) {}
  ~Incoming() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_ && opened_) ::unlink(path_.string().c_str());
  }
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  Result<void> Open() {
    ::unlink(path_.string().c_str());  // a leftover of an upload that was cut off
    fd_ = ::open(path_.string().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd_ < 0) return fail("create " + path_.string() + ": " + std::strerror(errno));
    opened_ = true;
    return ok();
  }
  Result<void> Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("write " + path_.string() + ": " + std::strerror(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }
  Result<void> Finish() {
    if (::fsync(fd_) != 0 || ::fchmod(fd_, 0755) != 0) return fail("finish " + path_.string() + ": " + std::strerror(errno));
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail("close " + path_.string() + ": " + std::strerror(errno));
    return ok();
  }
  void Keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool opened_ = false, kept_ = false;
};

}  // namespace

asio::awaitable<Next> ServeUpgrade(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head,
                                   const LocalWebOptions& o, std::atomic<bool>& upgrading) {
  // refused before anything of the body is read: the sender gets the answer at once
  if (auto st = ReplacesItself(); !st)
    co_return co_await Refuse(stream, http::status::not_implemented, st.error().message());
  const auto& req = head.get();
  auto ct = req[http::field::content_type];
  auto boundary = MultipartReader::Boundary(std::string_view(ct.data(), ct.size()));
  if (!boundary) co_return co_await Refuse(stream, http::status::bad_request, boundary.error().message());
  if (o.executable.empty())
    co_return co_await Refuse(stream, http::status::internal_server_error, "the daemon does not know its executable");
  const uint64_t body_limit = o.upload_limit + 64 * 1024;  // the file and the form around it
  if (auto len = head.content_length(); len && *len > body_limit)
    co_return co_await Refuse(stream, http::status::payload_too_large, "the upload is too large");
  if (upgrading.exchange(true))
    co_return co_await Refuse(stream, http::status::conflict, "an upgrade is under way");
  struct Release {
    std::atomic<bool>& flag;
    bool keep = false;
    ~Release() {
      if (!keep) flag = false;
    }
  } release{upgrading};

  const UpgradePaths paths{o.executable};
  auto file = std::make_shared<Incoming>(paths.incoming());
  {
    auto open = [file] { return file->Open(); };  // GCC 12 and co_await: see README
    const Result<void> st = co_await run_blocking(open);
    if (!st) co_return co_await Refuse(stream, http::status::internal_server_error, st.error().message());
  }
  http::request_parser<http::buffer_body> p(std::move(head));
  p.body_limit(body_limit);
  MultipartReader form(*boundary, "file");
  std::vector<char> piece(kPiece);
  std::string out, elf_head;
  uint64_t size = 0;
  while (!p.is_done()) {
    p.get().body().data = piece.data();
    p.get().body().size = piece.size();
    stream.expires_after(o.body_idle);
    auto [ec, n] = co_await http::async_read(stream, buffer, p, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit)
      co_return co_await Refuse(stream, http::status::payload_too_large, "the upload is too large");
    if (ec) co_return Next::Close;  // the sender went away
    const size_t got = piece.size() - p.get().body().size;
    out.clear();
    if (auto st = form.Feed(std::string_view(piece.data(), got), out); !st)
      co_return co_await Refuse(stream, http::status::bad_request, st.error().message());
    if (out.empty()) continue;
    if (elf_head.size() < kElfHeadSize) {
      elf_head.append(out, 0, std::min(out.size(), kElfHeadSize - elf_head.size()));
      if (elf_head.size() == kElfHeadSize) {
        // refused as soon as its head is in: nothing of a wrong file is kept
        if (auto st = CheckExecutable(elf_head); !st)
          co_return co_await Refuse(stream, http::status::bad_request, st.error().message());
      }
    }
    size += out.size();
    if (size > o.upload_limit)
      co_return co_await Refuse(stream, http::status::payload_too_large, "the upload is too large");
    auto write = [file, data = std::move(out)] { return file->Write(data); };  // GCC 12 and co_await: see README
    out = std::string();
    const Result<void> st = co_await run_blocking(std::move(write));
    if (!st) co_return co_await Refuse(stream, http::status::internal_server_error, st.error().message());
  }
  stream.expires_never();
  if (!form.found())
    co_return co_await Refuse(stream, http::status::bad_request, "the form has no complete field \"file\"");
  if (elf_head.size() < kElfHeadSize) {
    if (auto st = CheckExecutable(elf_head); !st)
      co_return co_await Refuse(stream, http::status::bad_request, st.error().message());
  }
  {
    auto install = [file, paths] {  // GCC 12 and co_await: see README
      auto s = file->Finish();
      if (!s) return s;
      s = InstallIncoming(paths);
      if (s) file->Keep();
      return s;
    };
    const Result<void> st = co_await run_blocking(std::move(install));
    if (!st) {
      log::error("upgrade refused", {{"err", st.error().message()}});
      co_return co_await Refuse(stream, http::status::internal_server_error, st.error().message());
    }
  }
  log::info("upgrade installed, restarting", {{"size", size}, {"file", form.filename()}});
  release.keep = true;  // no second upload while this one restarts
  (void)co_await Refuse(stream, http::status::ok, "upgrade accepted, restarting");

  // Let the answer leave before the process image goes: wait for the peer (normally the
  // daemon's own relay to the server) to close, then give the tunnel a moment to send.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(5s);
  for (;;) {
    char sink[512];
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
  auto ex = co_await asio::this_coro::executor;  // GCC 12 and co_await: see README
  asio::steady_timer grace(ex, 300ms);
  co_await grace.async_wait(kTuple);
  KillRunningCommands();
  auto st = RestartInstalled(paths, o.restart, o.argv);
  // only here when the new executable could not be started: the old one is back
  log::error("upgrade restart failed, the previous executable is restored", {{"err", st.error().message()}});
  upgrading = false;
  co_return Next::Close;
}

}  // namespace tuv::client::local_web
