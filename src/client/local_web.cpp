#include "client/local_web.hpp"

#include "base/platform.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "client/local_web_internal.hpp"
#include "client/upgrade.hpp"

namespace tuv::client {

// ---- what the routes answer with (local_web_internal.hpp) ----

namespace local_web {

using namespace std::chrono_literals;

namespace {
constexpr auto kWriteTimeout = 30s;
}  // namespace

std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Answer JsonAnswer(http::status st, const nlohmann::json& body, bool keep) {
  Answer res{st, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keep);
  res.body() = Dump(body);
  res.prepare_payload();
  return res;
}

Answer MsgAnswer(http::status st, std::string_view msg, bool keep) {
  return JsonAnswer(st, nlohmann::json{{"msg", msg}}, keep);
}

asio::awaitable<Next> Send(beast::tcp_stream& stream, Answer& res) {
  const bool keep = res.keep_alive();
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return ec || !keep ? Next::Close : Next::Keep;
}

asio::awaitable<Next> Refuse(beast::tcp_stream& stream, http::status st, std::string_view msg, bool keep) {
  Answer res = MsgAnswer(st, msg, keep);
  co_return co_await Send(stream, res);
}

Result<void> CheckToken(const http::request_header<>& h, const LocalWebOptions& o, TokenPurpose purpose) {
  auto value = h[http::field::authorization];
  auto token = TokenOfAuthorization(std::string_view(value.data(), value.size()));
  if (token.empty()) return fail("a device token is required");
  auto p = VerifyDeviceToken(token, TokenKey{o.key, o.device_id}, purpose, UnixNow());
  if (!p) return fail(p.error());
  return ok();
}

}  // namespace local_web

// ---- the service and its router ----

namespace {

using namespace local_web;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr size_t kLinger = 256 * 1024;  // bytes read and dropped before a close

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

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

// The service itself: the acceptor, the connection loop and the router, which checks a
// route's method and token and hands the request to the route's own file.
struct LocalWeb::Impl : std::enable_shared_from_this<LocalWeb::Impl> {
  explicit Impl(asio::any_io_executor ex, LocalWebOptions opts) : o(std::move(opts)), acceptor(ex) {}

  LocalWebOptions o;
  tcp::acceptor acceptor;
  std::atomic<bool> stopped{false};
  std::atomic<int> conns{0};
  std::atomic<bool> upgrading{false};
  BasicLogins logins;

  asio::awaitable<void> Accept();
  asio::awaitable<void> Session(tcp::socket sock);
  asio::awaitable<void> ConfirmUpgrade();
  asio::awaitable<Next> Route(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head);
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

asio::awaitable<Next> LocalWeb::Impl::Route(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head) {
  const auto& req = head.get();
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = path_of(target);
  if (path == "/vidmora" || path.starts_with("/vidmora/")) co_return co_await RelayToRecorder(stream, buffer, head, o);
  // a request whose body nobody reads ends the connection after its answer
  const bool keep = req.keep_alive() && head.is_done();
  if (path == "/command" || path == "/upgrade") {
    if (req.method() != http::verb::post)
      co_return co_await Refuse(stream, http::status::method_not_allowed, "use POST", keep);
    const auto purpose = path == "/command" ? TokenPurpose::Command : TokenPurpose::Upgrade;
    if (auto st = CheckToken(req, o, purpose); !st) {
      log::warn("local web request refused", {{"path", path}, {"err", st.error().message()}});
      co_return co_await Refuse(stream, http::status::unauthorized, st.error().message());
    }
    if (path == "/command") co_return co_await ServeCommand(stream, buffer, head, o);
    co_return co_await ServeUpgrade(stream, buffer, head, o, upgrading);
  }
  if (path == "/" || path == "/index.html" || path == "/status") {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      co_return co_await Refuse(stream, http::status::method_not_allowed, "use GET", keep);
    co_return co_await ServePage(stream, head, path == "/status", o, logins);
  }
  co_return co_await Refuse(stream, http::status::not_found, "not found", keep);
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
