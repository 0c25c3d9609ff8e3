#include "client/local_web.hpp"

#include "base/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "client/device_token.hpp"
#include "client/multipart.hpp"

namespace tuv::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr size_t kPiece = 64 * 1024;          // body bytes moved at a time
constexpr size_t kReadBuffer = 128 * 1024;    // what a connection's read buffer may grow to
constexpr auto kWriteTimeout = 30s;
constexpr size_t kLinger = 256 * 1024;        // bytes read and dropped before a close
constexpr auto kRecorderConnect = 5s;
constexpr auto kRecorderIdle = 60s;

using Head = http::request_parser<http::empty_body>;
using Answer = http::response<http::string_body>;

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Answer json_answer(http::status st, const nlohmann::json& body, bool keep) {
  Answer res{st, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keep);
  res.body() = dump(body);
  res.prepare_payload();
  return res;
}

Answer msg_answer(http::status st, std::string_view msg, bool keep = false) {
  return json_answer(st, nlohmann::json{{"msg", msg}}, keep);
}

std::string html_value(const nlohmann::json& v) {
  if (v.is_string()) return HtmlEscape(v.get<std::string>());
  if (v.is_array()) {
    if (v.empty()) return "&ndash;";
    std::string out = "<ul>";
    for (auto& e : v) out += "<li>" + html_value(e) + "</li>";
    return out + "</ul>";
  }
  if (v.is_object()) {
    std::string out = "<table>";
    for (auto& [k, e] : v.items()) out += "<tr><th>" + HtmlEscape(k) + "</th><td>" + html_value(e) + "</td></tr>";
    return out + "</table>";
  }
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  return HtmlEscape(dump(v));
}

std::string status_page(const nlohmann::json& st) {
  std::string out =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>tuvarid</title>"
      "<style>body{font-family:sans-serif;margin:2em}th{text-align:left;padding-right:1em;vertical-align:top}"
      "td,th{padding:.2em .5em}ul{margin:0;padding-left:1.2em}</style></head><body><h1>tuvarid</h1>";
  out += html_value(st.is_object() ? st : nlohmann::json::object());
  return out + "</body></html>";
}

std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool starts_with_fold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Header fields that belong to one connection and are not passed on.
template <class Fields>
void drop_hop_by_hop(Fields& f) {
  std::vector<std::string> named;
  auto [first, last] = f.equal_range(http::field::connection);
  for (auto it = first; it != last; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    size_t start = 0;
    while (start <= v.size()) {
      auto comma = v.find(',', start);
      auto tok = TrimSpace(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!tok.empty()) named.emplace_back(tok);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (auto& n : named)
    if (!EqualFold(n, "transfer-encoding") && !EqualFold(n, "content-length")) f.erase(n);
  for (auto field : {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
                     http::field::proxy_authorization, http::field::proxy_authenticate, http::field::te,
                     http::field::trailer, http::field::upgrade, http::field::expect})
    f.erase(field);
}

// Moves one message's body from `in` to `out` piece by piece; the head goes first.
template <bool isRequest>
asio::awaitable<Result<void>> relay(beast::tcp_stream& in, beast::flat_buffer& inbuf,
                                    http::parser<isRequest, http::buffer_body>& p, beast::tcp_stream& out,
                                    std::chrono::seconds idle) {
  http::serializer<isRequest, http::buffer_body> sr(p.get());
  std::vector<char> buf(kPiece);
  do {
    if (!p.is_done()) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      in.expires_after(idle);
      auto [ec, n] = co_await http::async_read(in, inbuf, p, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return fail("read: " + ec.message());
      p.get().body().size = buf.size() - p.get().body().size;
      p.get().body().data = buf.data();
      p.get().body().more = !p.is_done();
    } else {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    out.expires_after(idle);
    auto [wec, wn] = co_await http::async_write(out, sr, kTuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return fail("write: " + wec.message());
  } while (!p.is_done() || !sr.is_done());
  co_return ok();
}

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

LocalWebOptions LocalWebOptionsFrom(const TVDConfig& cfg) {
  LocalWebOptions o;
  if (!cfg.Web.Bind.empty()) o.bind = cfg.Web.Bind;
  o.port = static_cast<uint16_t>(cfg.Web.Port);
  o.username = cfg.Web.Username;
  o.password = cfg.Web.Password;
  o.device_id = cfg.ID;
  o.key = cfg.Vkey;
  o.vidmora = cfg.VidmoraAPI;
  return o;
}

struct LocalWeb::Impl : std::enable_shared_from_this<LocalWeb::Impl> {
  explicit Impl(asio::any_io_executor ex, LocalWebOptions opts) : o(std::move(opts)), acceptor(ex) {}

  LocalWebOptions o;
  tcp::acceptor acceptor;
  std::atomic<bool> stopped{false};
  std::atomic<int> conns{0};
  std::atomic<bool> upgrading{false};
  std::mutex basic_mu;
  std::chrono::steady_clock::time_point basic_window{};
  int basic_failures = 0;

  enum class Next { Keep, Close };

  asio::awaitable<void> Accept();
  asio::awaitable<void> Session(tcp::socket sock);
  asio::awaitable<void> ConfirmUpgrade();
  asio::awaitable<Next> Route(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head);
  asio::awaitable<Next> Page(beast::tcp_stream& stream, Head& head, bool json);
  asio::awaitable<Next> Command(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head);
  asio::awaitable<Next> Upgrade(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head);
  asio::awaitable<Next> Vidmora(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head);

  // Both take only references and trivially destructible values: the answers they send
  // are never temporaries of an expression that awaits (GCC 12 and co_await: see README).
  static asio::awaitable<Next> Send(beast::tcp_stream& stream, Answer& res) {
    const bool keep = res.keep_alive();
    stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    co_return ec || !keep ? Next::Close : Next::Keep;
  }
  static asio::awaitable<Next> Refuse(beast::tcp_stream& stream, http::status st, std::string_view msg,
                                      bool keep = false) {
    Answer res = msg_answer(st, msg, keep);
    co_return co_await Send(stream, res);
  }

  Result<void> CheckToken(const http::request_header<>& h, TokenPurpose purpose) const {
    auto value = h[http::field::authorization];
    auto token = TokenOfAuthorization(std::string_view(value.data(), value.size()));
    if (token.empty()) return fail("a device token is required");
    auto p = VerifyDeviceToken(token, TokenKey{o.key, o.device_id}, purpose, UnixNow());
    if (!p) return fail(p.error());
    return ok();
  }

  // Basic authentication with the configured pair; a failure costs one of the minute's
  // allowance, after which basic logins are refused until the minute is over.
  enum class Basic { Ok, Wrong, Throttled };
  Basic CheckBasic(std::string_view value) {
    std::lock_guard lock(basic_mu);
    auto now = std::chrono::steady_clock::now();
    if (now - basic_window >= 1min) {
      basic_window = now;
      basic_failures = 0;
    }
    if (basic_failures >= o.basic_failures_per_minute) return Basic::Throttled;
    bool good = false;
    if (!o.username.empty() && !o.password.empty()) {
      auto decoded = Base64Decode(TrimSpace(value.substr(6)));
      if (decoded) {
        auto given = sha256(*decoded), want = sha256(o.username + ":" + o.password);
        good = CRYPTO_memcmp(given.data(), want.data(), given.size()) == 0;
      }
    }
    if (!good) basic_failures++;
    return good ? Basic::Ok : Basic::Wrong;
  }
};

asio::awaitable<void> LocalWeb::Impl::Accept() {
  auto self = shared_from_this();
  while (!stopped) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (stopped || ec == asio::error::operation_aborted) break;
      // out of descriptors and the like: give the system a moment
      asio::steady_timer t(acceptor.get_executor(), 100ms);
      co_await t.async_wait(kTuple);
      continue;
    }
    if (conns.load() >= o.max_connections) {
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    conns++;  // given back when the session ends
    asio::co_spawn(acceptor.get_executor(), Session(std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> LocalWeb::Impl::Session(tcp::socket sock) {
  auto self = shared_from_this();
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n--; }
  } leave{conns};
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer(kReadBuffer);
  for (;;) {
    if (stopped) break;
    Head head;
    head.header_limit(static_cast<std::uint32_t>(o.head_limit));
    head.body_limit(boost::none);  // each route sets its own once it reads a body
    stream.expires_after(o.head_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, head, kTuple);
    if (ec) {
      if (ec == http::error::header_limit) (void)co_await Refuse(stream, http::status::request_header_fields_too_large, "request head too large");
      else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
               ec != asio::error::connection_reset && ec != asio::error::operation_aborted)
        (void)co_await Refuse(stream, http::status::bad_request, "malformed request");
      break;
    }
    stream.expires_never();
    const Next next = co_await Route(stream, buffer, head);
    if (next == Next::Close) break;
  }
  // A lingering close: what the peer still sends (a refused request's body) is read and
  // dropped for a moment, so that closing does not reset the connection under the answer.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(2s);
  for (size_t dropped = 0; dropped < kLinger;) {
    char sink[4096];
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    dropped += n;
  }
  stream.socket().close(ignored);
}

asio::awaitable<LocalWeb::Impl::Next> LocalWeb::Impl::Route(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                              Head& head) {
  const auto& req = head.get();
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = path_of(target);
  if (path == "/vidmora" || path.starts_with("/vidmora/")) co_return co_await Vidmora(stream, buffer, head);
  // a request whose body nobody reads ends the connection after its answer
  const bool keep = req.keep_alive() && head.is_done();
  if (path == "/command" || path == "/upgrade") {
    if (req.method() != http::verb::post)
      co_return co_await Refuse(stream, http::status::method_not_allowed, "use POST", keep);
    const auto purpose = path == "/command" ? TokenPurpose::Command : TokenPurpose::Upgrade;
    if (auto st = CheckToken(req, purpose); !st) {
      log::warn("local web request refused", {{"path", path}, {"err", st.error().message()}});
      co_return co_await Refuse(stream, http::status::unauthorized, st.error().message());
    }
    if (path == "/command") co_return co_await Command(stream, buffer, head);
    co_return co_await Upgrade(stream, buffer, head);
  }
  if (path == "/" || path == "/index.html" || path == "/status") {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      co_return co_await Refuse(stream, http::status::method_not_allowed, "use GET", keep);
    co_return co_await Page(stream, head, path == "/status");
  }
  co_return co_await Refuse(stream, http::status::not_found, "not found", keep);
}

asio::awaitable<LocalWeb::Impl::Next> LocalWeb::Impl::Page(beast::tcp_stream& stream, Head& head, bool json) {
  const auto& req = head.get();
  const bool keep = req.keep_alive() && head.is_done();
  auto value = req[http::field::authorization];
  const std::string_view auth(value.data(), value.size());
  const bool basic_on = !o.username.empty() && !o.password.empty();
  auto refuse = [&](http::status st, std::string_view msg) {
    auto res = msg_answer(st, msg, keep);
    if (basic_on) res.set(http::field::www_authenticate, "Basic realm=\"tuvarid\", charset=\"UTF-8\"");
    return res;
  };
  if (starts_with_fold(TrimSpace(auth), "basic ")) {
    switch (CheckBasic(TrimSpace(auth))) {
      case Basic::Ok: break;
      case Basic::Wrong: {
        Answer res = refuse(http::status::unauthorized, "wrong user name or password");
        co_return co_await Send(stream, res);
      }
      case Basic::Throttled:
        co_return co_await Refuse(stream, http::status::too_many_requests, "too many failed logins, try again later", keep);
    }
  } else if (auto st = CheckToken(req, TokenPurpose::Proxy); !st) {
    Answer res = refuse(http::status::unauthorized, st.error().message());
    co_return co_await Send(stream, res);
  }
  nlohmann::json state = o.status ? o.status() : nlohmann::json::object();
  Answer res{http::status::ok, 11};
  res.keep_alive(keep);
  res.set(http::field::cache_control, "no-store");
  if (json) {
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = dump(state);
  } else {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = status_page(state);
  }
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // the length stays that of the page
  co_return co_await Send(stream, res);
}

asio::awaitable<LocalWeb::Impl::Next> LocalWeb::Impl::Command(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                                Head& head) {
  http::request_parser<http::string_body> p(std::move(head));
  p.body_limit(o.command_body_limit);
  if (auto len = p.content_length(); len && *len > o.command_body_limit)
    co_return co_await Refuse(stream, http::status::payload_too_large, "request body too large");
  stream.expires_after(o.body_idle);
  auto [ec, n] = co_await http::async_read(stream, buffer, p, kTuple);
  stream.expires_never();
  if (ec == http::error::body_limit)
    co_return co_await Refuse(stream, http::status::payload_too_large, "request body too large");
  if (ec) co_return Next::Close;
  const bool keep = p.get().keep_alive();

  auto body = nlohmann::json::parse(p.get().body(), nullptr, false);
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto folder = text("path");
  auto line = text("command");
  if (!folder || !line)
    co_return co_await Refuse(stream, http::status::bad_request, "the body must be JSON {path, command} with texts", keep);
  if (folder->empty()) *folder = DefaultCommandFolder();
  log::info("command", {{"path", *folder}, {"len", static_cast<uint64_t>(line->size())}});
  auto job = RunShellCommand(std::move(*folder), std::move(*line), o.command);  // GCC 12 and co_await: see README
  auto r = co_await std::move(job);
  if (!r) {
    const bool busy = r.error().message() == "too many commands are running";
    co_return co_await Refuse(stream, busy ? http::status::service_unavailable : http::status::bad_request,
                                               r.error().message(), keep);
  }
  std::string result = std::move(r->output);
  if (r->cut) result += "\n[output cut at " + std::to_string(o.command.output_cap) + " bytes; the command was ended]\n";
  if (r->timed_out)
    result += "\n[the command did not finish within " + std::to_string(o.command.timeout.count() / 1000) +
              " s and was ended]\n";
  Answer res = json_answer(http::status::ok, nlohmann::json{{"path", r->path}, {"result", result}}, keep);
  co_return co_await Send(stream, res);
}

asio::awaitable<LocalWeb::Impl::Next> LocalWeb::Impl::Upgrade(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                                Head& head) {
  auto self = shared_from_this();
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

asio::awaitable<LocalWeb::Impl::Next> LocalWeb::Impl::Vidmora(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                                Head& head) {
  if (o.vidmora.empty())
    co_return co_await Refuse(stream, http::status::bad_gateway, "no recorder address is configured");
  auto hp = SplitHostPort(o.vidmora);
  if (!hp) co_return co_await Refuse(stream, http::status::bad_gateway, "the recorder address is invalid");
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream upstream(ex);
  {
    tcp::resolver resolver(ex);
    upstream.expires_after(kRecorderConnect);
    auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second, kTuple);
    boost::system::error_code cec = rec;
    if (!rec) {
      auto [e, ep] = co_await upstream.async_connect(results, kTuple);
      cec = e;
    }
    if (cec) {
      log::warn("recorder unreachable", {{"addr", o.vidmora}, {"err", cec.message()}});
      const std::string msg = "the recorder is unreachable: " + cec.message();
      co_return co_await Refuse(stream, http::status::bad_gateway, msg);
    }
  }
  http::request_parser<http::buffer_body> rp(std::move(head));
  rp.body_limit(o.upload_limit);
  auto& req = rp.get();
  const auto host_field = req[http::field::host];
  const std::string host(host_field.data(), host_field.size());
  drop_hop_by_hop(req);
  // The recorder is another program: a device token (the device page's requests carry
  // one) or any other credential meant for this daemon never reaches it.
  req.erase(http::field::authorization);
  if (!host.empty() && req.find("X-Forwarded-Host") == req.end()) req.set("X-Forwarded-Host", host);
  req.set(http::field::host, o.vidmora);
  req.set(http::field::connection, "close");
  const Result<void> sent = co_await relay(stream, buffer, rp, upstream, o.body_idle);
  if (!sent) {
    log::warn("recorder request failed", {{"err", sent.error().message()}});
    co_return co_await Refuse(stream, http::status::bad_gateway, "the recorder request failed");
  }

  beast::flat_buffer ubuf(kReadBuffer);
  http::response_parser<http::buffer_body> resp;
  resp.header_limit(64 * 1024);
  resp.body_limit(boost::none);  // streamed through, never held
  resp.skip(req.method() == http::verb::head);
  upstream.expires_after(kRecorderIdle);
  auto [hec, hn] = co_await http::async_read_header(upstream, ubuf, resp, kTuple);
  if (hec) {
    log::warn("recorder answer failed", {{"err", hec.message()}});
    co_return co_await Refuse(stream, http::status::bad_gateway, "the recorder did not answer");
  }
  drop_hop_by_hop(resp.get());
  resp.get().set(http::field::connection, "close");  // this exchange ends the connection
  const Result<void> st = co_await relay(upstream, ubuf, resp, stream, kRecorderIdle);
  if (!st) log::warn("recorder answer cut off", {{"err", st.error().message()}});
  co_return Next::Close;
}

asio::awaitable<void> LocalWeb::Impl::ConfirmUpgrade() {
  auto self = shared_from_this();
  const UpgradePaths paths{o.executable};
  const auto began = std::chrono::steady_clock::now();
  asio::steady_timer t(acceptor.get_executor());
  while (!stopped) {
    const bool reached = o.connected && o.connected();
    if (reached || std::chrono::steady_clock::now() - began >= kTrialAlive) {
      auto accept = [paths] { client::Accept(paths); };  // GCC 12 and co_await: see README
      co_await run_blocking(std::move(accept));
      log::info("upgrade accepted", {{"reason", reached ? "connected to the server" : "running"}});
      co_return;
    }
    t.expires_after(1s);
    co_await t.async_wait(kTuple);
  }
}

Result<std::shared_ptr<LocalWeb>> LocalWeb::Start(asio::any_io_executor ex, LocalWebOptions o) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(o.bind, ec);
  if (ec) return fail("web bind address " + o.bind + ": " + ec.message());
  auto impl = std::make_shared<Impl>(ex, std::move(o));
  tcp::endpoint ep(addr, impl->o.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on " + impl->o.bind + ":" + std::to_string(impl->o.port) + ": " + ec.message());
  platform::SetCloseOnExec(impl->acceptor.native_handle());
  std::shared_ptr<LocalWeb> web(new LocalWeb());
  web->port_ = impl->acceptor.local_endpoint().port();
  web->impl_ = impl;
  asio::co_spawn(ex, impl->Accept(), asio::detached);
  if (!impl->o.executable.empty() && OnTrial(UpgradePaths{impl->o.executable}))
    asio::co_spawn(ex, impl->ConfirmUpgrade(), asio::detached);
  return web;
}

void LocalWeb::Stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

LocalWeb::~LocalWeb() { Stop(); }

}  // namespace tuv::client
