#include "access/terminal.hpp"

#include <charconv>
#include <deque>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "access/output_pump.hpp"
#include "access/ssh_terminal.hpp"
#include "access/terminal_logins.hpp"
#include "access/terminal_text.hpp"
#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/utils.hpp"
#include "web/audit.hpp"
#include "web/middleware.hpp"
#include "web/response.hpp"
#include "web/token.hpp"
#include "web/websocket.hpp"

namespace tuv::access {

using web::Context;
using namespace std::chrono_literals;
namespace text = terminal_text;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kSshPortCommand = "cat /etc/ssh/sshd_config | grep 'Port ' | awk -F ' ' '{print $2}'";
constexpr auto kRetryPause = 500ms;
constexpr auto kAutoLoginStep = 250ms;
constexpr size_t kTelnetRead = 256;
constexpr size_t kTelnetQueue = 1 << 20;

// A port number the device reported: decimal, above 0.
bool is_port(std::string_view s) {
  int v = 0;
  // The whole text has to be one number. A config with two matching lines gives "22\n2222", where
  // parsing stops at the newline, so it is refused and the saved port is kept.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size() && v > 0 && v <= 65535;
}

// What the operator reads of a service's refusal: its detail ("端口错误"), else its message.
std::string reason_text(const Error& e) {
  return e.GetDetails().empty() ? e.GetMessage() : e.GetDetails().front();
}

asio::awaitable<void> pause(asio::any_io_executor ex, std::chrono::milliseconds d) {
  asio::steady_timer t(ex, d);
  auto [ec] = co_await t.async_wait(kTuple);
  (void)ec;
}

// ---- SSH ----

struct SshSession {
  SshSession(asio::any_io_executor e, std::shared_ptr<const DeviceAccess> acc, store::Device dev,
             std::shared_ptr<web::WebSocket> w)
      : ex(e), a(std::move(acc)), d(std::move(dev)), ws(std::move(w)), pump(OutputPump::Start(e, ws)), idle(e) {}

  asio::any_io_executor ex;  // the request's strand: every member is touched only there
  std::shared_ptr<const DeviceAccess> a;
  store::Device d;
  std::shared_ptr<web::WebSocket> ws;
  std::shared_ptr<OutputPump> pump;
  LoginPrompt prompt;
  int rows = kDefaultRows, cols = kDefaultCols;
  bool efficient = false;  // a token was accepted
  domain::Caller caller;   // whose token it was
  bool started = false;
  bool connecting = false;
  bool closed = false;     // the browser left
  std::shared_ptr<SshTerminal> ssh;
  std::optional<int64_t> temporary;  // the tunnel this terminal made
  asio::steady_timer idle;            // the handler waits here for a connect step to end

  void send(std::string s, bool as_text = true) { ws->Send(std::move(s), as_text); }
};

HostKeyPolicy host_key_policy(const std::shared_ptr<const DeviceAccess>& a, int64_t device) {
  HostKeyPolicy p;
  auto keys = a->host_keys;
  if (!keys) return p;
  p.check = [keys, device](const HostKey& offered) -> Result<void> {
    auto recorded = keys->Get(device);
    if (!recorded) return fail(recorded.error());
    if (*recorded && (*recorded)->fingerprint != offered.fingerprint) {
      log::warn("ssh host key changed",
                {{"device", device}, {"recorded", (*recorded)->fingerprint}, {"offered", offered.fingerprint}});
      return fail(HostKeyChangedText(**recorded, offered));
    }
    return ok();
  };
  p.remember = [keys, device](const HostKey& offered) {
    if (auto s = keys->Remember(device, offered); !s)
      log::error("recording the ssh host key failed", {{"device", device}, {"error", s.error().message()}});
  };
  return p;
}

// The connection step: the tunnel, the login, the credentials saved. A failure shows
// the reason and starts the prompts over.
asio::awaitable<void> connect_ssh(std::shared_ptr<SshSession> s) {
  s->connecting = true;
  std::string failure;
  auto mapping = co_await s->a->find_port(s->d.id, s->prompt.port, "SSH");
  if (!mapping) {
    failure = reason_text(mapping.error());
  } else {
    if (mapping->temporary >= 0 && !s->temporary) s->temporary = mapping->temporary;
    if (!s->closed) {
      SshLogin login;
      login.host = s->a->terminal_host;
      login.port = static_cast<uint16_t>(mapping->port);
      login.user = s->prompt.user;
      login.password = s->prompt.password;
      login.rows = s->rows;
      login.cols = s->cols;
      login.timeout = s->a->ssh_timeout;
      const std::string addr = login.host + ":" + std::to_string(login.port);
      log::info("ConnectSSH", {{"addr", addr},
                               {"username", login.user},
                               {"password_len", static_cast<int64_t>(login.password.size())}});
      s->ssh = std::make_shared<SshTerminal>(s->ex, s->pump);
      auto ssh = s->ssh;
      HostKeyPolicy keys = host_key_policy(s->a, s->d.id);
      Result<void> st = co_await ssh->Connect(std::move(login), std::move(keys));
      if (!st) {
        log::error("ConnectSSH", {{"error", st.error().message()}});
        failure = st.error().message();
        s->ssh.reset();
      } else {
        log::info("ConnectSSH", {{"status", "success"}});
        store::SSHInfo saved{s->prompt.user, s->prompt.password, s->prompt.port};
        Result<void> kept = co_await s->a->save_ssh_credentials(s->caller, s->d.id, std::move(saved));
        if (!kept) log::error("saving ssh credentials failed", {{"id", s->d.id}, {"error", kept.error().message()}});
      }
    }
  }
  if (!failure.empty() && !s->closed) {
    s->send(RedLine(failure + "\n"));
    co_await pause(s->ex, kRetryPause);
    if (!s->closed) {
      s->prompt.Clear();
      s->send(s->prompt.Start());
    }
  }
  s->connecting = false;
  s->idle.cancel();
}

// The first accepted token: the device's SSH port, the saved credentials, then either
// the connection at once or the prompts.
asio::awaitable<void> start_ssh(std::shared_ptr<SshSession> s) {
  s->started = true;
  std::string port;
  auto answer = co_await PostTVDCommand(*s->a, s->d, std::string(kSshPortCommand), "");
  if (answer) {
    std::string_view p = TrimSpace(answer->result);
    if (is_port(p)) port = std::string(p);
  }
  auto saved = co_await s->a->ssh_credentials(s->caller, s->d.id);
  store::SSHInfo creds = saved ? *saved : store::SSHInfo{};
  if (!saved) log::error("reading ssh credentials failed", {{"id", s->d.id}, {"error", saved.error().message()}});
  if (!port.empty()) creds.port = port;
  s->prompt.user = creds.user;
  s->prompt.password = creds.passwd;
  s->prompt.port = creds.port;
  if (creds.NotEmpty()) {
    s->prompt.SetConnecting();
    asio::co_spawn(s->ex, connect_ssh(s), asio::detached);
  } else {
    s->send(s->prompt.Start());
  }
}

asio::awaitable<void> ssh_handle(std::shared_ptr<const DeviceAccess> a, std::string secret,
                                 std::shared_ptr<web::LoginCheck> check, std::shared_ptr<web::OpenSessions> sessions,
                                 Context& c) {
  auto opened = co_await OpenTerminal(*a, c);
  if (!opened) co_return;
  auto ws = opened->ws;
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<SshSession>(ex, a, std::move(opened->device), ws);
  TerminalLogins logins(std::move(sessions), ws);
  for (;;) {
    auto m = co_await ws->Read();
    if (!m || logins.Ended()) break;
    const bool as_text = m->text;
    Control ctl = ReadControl(m->data, true);
    switch (ctl.kind) {
      case Control::Kind::kToken: {
        auto watch = logins.Watch(ctl.token, secret);
        auto st = co_await CheckTerminalToken(ctl.token, secret, check, s->d);
        if (!st) {
          s->send(RedLine(st.error().message()), as_text);
          break;
        }
        logins.Keep(std::move(watch));
        s->caller = *st;
        s->efficient = true;
        if (!s->started) {
          web::AuditAccount(c, st->uid);
          web::AuditNow(c, "opened");
          co_await start_ssh(s);
        }
        break;
      }
      case Control::Kind::kPing:
        s->send(std::string(text::kPing), as_text);
        break;
      case Control::Kind::kResize:
        if (ctl.bad_resize) break;
        if (ctl.rows > 0 && ctl.cols > 0) {
          s->rows = ctl.rows;
          s->cols = ctl.cols;
          if (s->ssh) {
            if (auto st = s->ssh->WindowChange(ctl.rows - 1, ctl.cols); !st)
              std::cout << "ssh window change: " << st.error().message() << std::endl;
          }
        } else {
          s->rows = kDefaultRows;
          s->cols = kDefaultCols;
        }
        break;
      case Control::Kind::kInput:
        if (!s->efficient) {
          s->send(RedLine(text::kAuthFailed), as_text);
        } else if (s->prompt.stage() < 4) {
          auto step = s->prompt.Input(m->data);
          if (!step.echo.empty()) s->send(std::move(step.echo), as_text);
          if (step.connect) asio::co_spawn(s->ex, connect_ssh(s), asio::detached);
        } else if (!s->ssh || !s->ssh->LoggedIn()) {
          s->send(RedLine(text::kNotLoggedIn), as_text);
        } else if (auto st = s->ssh->Write(std::move(m->data)); !st) {
          s->send(RedLine(st.error().message()), as_text);
        }
        break;
    }
  }
  // the browser left: end the session (a connect step in progress fails at once), wait
  // for the step, then remove the tunnel this terminal made
  s->closed = true;
  if (s->ssh) s->ssh->Close();
  while (s->connecting) {
    s->idle.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await s->idle.async_wait(kTuple);
    (void)ec;
    if (s->ssh) s->ssh->Close();
  }
  s->pump->Stop();
  if (s->temporary) {
    Result<void> st = co_await a->delete_tunnel(s->d.id, *s->temporary);
    if (!st) log::error("deleting the temporary ssh tunnel failed", {{"id", *s->temporary}, {"error", st.error().message()}});
  }
  log::info("terminal ended", {{"id", s->d.id}, {"kind", "ssh"}});
  co_await ws->Finish();
}

// ---- telnet ----

// The telnet connection: one reader task, and writes queued and written one at a time.
struct TelnetSession : std::enable_shared_from_this<TelnetSession> {
  TelnetSession(asio::any_io_executor e, std::shared_ptr<web::WebSocket> w)
      : ex(e), ws(std::move(w)), pump(OutputPump::Start(e, ws)), sock(e), wake(e) {}

  asio::any_io_executor ex;  // the request's strand
  std::shared_ptr<web::WebSocket> ws;
  std::shared_ptr<OutputPump> pump;
  tcp::socket sock;
  bool efficient = false;
  bool connected = false;
  bool closed = false;
  std::optional<int64_t> temporary;
  std::deque<std::string> queue;
  size_t queued = 0;
  bool writing = false;
  bool reading = false;
  asio::steady_timer wake;  // the handler waits here for the tasks to end

  void send(std::string s, bool as_text = true) { ws->Send(std::move(s), as_text); }

  // Queues bytes for the device (already escaped); false when too much is waiting.
  bool Write(std::string bytes);
  // Makes pending reads and writes fail, which is how telnet_reader and telnet_writer come to an
  // end. Errors are ignored, as the socket may never have been connected.
  void Close() {
    closed = true;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

asio::awaitable<void> telnet_writer(std::shared_ptr<TelnetSession> t) {
  while (!t->queue.empty() && !t->closed) {
    std::string next = std::move(t->queue.front());
    t->queue.pop_front();
    t->queued -= next.size();
    auto [ec, n] = co_await asio::async_write(t->sock, asio::buffer(next), kTuple);
    if (ec) break;
  }
  // Nothing suspends between the last look at the queue and this line, so on the strand a Write
  // either adds to a queue that is still being emptied or starts a new writer.
  t->writing = false;
  t->wake.cancel();
}

bool TelnetSession::Write(std::string bytes) {
  if (closed || !connected) return false;
  if (queued + bytes.size() > kTelnetQueue) return false;
  queued += bytes.size();
  queue.push_back(std::move(bytes));
  // One writer at a time, because overlapping async_write calls on a socket could mix their bytes.
  // The flag is set here and not in the task, so a second Write before the task first runs does
  // not start another.
  if (!writing) {
    writing = true;
    asio::co_spawn(ex, telnet_writer(shared_from_this()), asio::detached);
  }
  return true;
}

asio::awaitable<void> telnet_reader(std::shared_ptr<TelnetSession> t) {
  TelnetReader reader;
  char buf[kTelnetRead];
  std::string out, reply;
  for (;;) {
    auto [ec, n] = co_await t->sock.async_read_some(asio::buffer(buf), kTuple);
    if (ec) {
      reader.Finish(out);
      break;
    }
    out.clear();
    reply.clear();
    Result<void> st = reader.Feed(std::string_view(buf, n), out, reply);
    if (!reply.empty()) t->Write(std::move(reply));
    if (!st) {
      log::info("telnet reading ended", {{"error", st.error().message()}});
      break;
    }
    if (!out.empty()) t->pump->Push(out);
    const bool room = co_await t->pump->Room();
    if (!room) break;
  }
  if (!out.empty()) t->pump->Push(out);
  t->pump->End();
  t->reading = false;
  t->wake.cancel();
}

// The first accepted token: the tunnel, the connection, the automatic login.
asio::awaitable<void> start_telnet(std::shared_ptr<const DeviceAccess> a, const store::Device& d,
                                   std::shared_ptr<TelnetSession> t) {
  auto mapping = co_await a->find_port(d.id, "23", "Telnet");
  if (!mapping) {
    t->send(GreyLine(reason_text(mapping.error()) + "\n"));
    co_return;
  }
  if (mapping->temporary >= 0 && !t->temporary) t->temporary = mapping->temporary;
  boost::system::error_code perr;
  const auto addr = asio::ip::make_address(a->terminal_host, perr);
  if (perr) {
    t->send(GreyLine("dial tcp: " + perr.message() + "\n"));
    co_return;
  }
  const tcp::endpoint ep(addr, static_cast<uint16_t>(mapping->port));
  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(t->ex, a->telnet_timeout);
    // Whichever finishes first wins and the other is cancelled. kTuple returns errors as values,
    // so a refused connection also counts as finished: index 0 is the connect with its own error
    // code, index 1 the time limit.
    auto done = co_await (t->sock.async_connect(ep, kTuple) || limit.async_wait(kTuple));
    boost::system::error_code ec;
    if (done.index() == 1) ec = asio::error::timed_out;
    else ec = std::get<0>(std::get<0>(done));
    if (ec) {
      boost::system::error_code ignored;
      t->sock.close(ignored);
      t->send(GreyLine("dial tcp " + ep.address().to_string() + ":" + std::to_string(ep.port()) + ": " +
                       ec.message() + "\n"));
      co_return;
    }
  }
  boost::system::error_code ignored;
  t->sock.set_option(tcp::no_delay(true), ignored);
  t->connected = true;
  t->efficient = true;
  // Set before the spawn, so the handler's closing loop waits for the reader even if it has not
  // run yet.
  t->reading = true;
  asio::co_spawn(t->ex, telnet_reader(t), asio::detached);
  // The login is sent by time alone, without looking at what the device prints: the user name
  // about 250 ms after connecting, the password about 500 ms after.
  co_await pause(t->ex, kAutoLoginStep);
  t->Write("root\n");
  co_await pause(t->ex, kAutoLoginStep);
  t->Write(TelnetEscape(a->telnet_password) + "\n");
}

asio::awaitable<void> telnet_handle(std::shared_ptr<const DeviceAccess> a, std::string secret,
                                    std::shared_ptr<web::LoginCheck> check,
                                    std::shared_ptr<web::OpenSessions> sessions, Context& c) {
  auto opened = co_await OpenTerminal(*a, c);
  if (!opened) co_return;
  auto ws = opened->ws;
  const store::Device& d = opened->device;
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<TelnetSession>(ex, ws);
  TerminalLogins logins(std::move(sessions), ws);
  bool started = false;
  for (;;) {
    auto m = co_await ws->Read();
    if (!m || logins.Ended()) break;
    const bool as_text = m->text;
    Control ctl = ReadControl(m->data, false);
    if (ctl.kind == Control::Kind::kToken) {
      auto watch = logins.Watch(ctl.token, secret);
      auto st = co_await CheckTerminalToken(ctl.token, secret, check, d);
      if (st) logins.Keep(std::move(watch));
      if (!st) {
        t->send(RedLine(st.error().message()), as_text);
      } else if (!started) {
        started = true;
        web::AuditAccount(c, st->uid);
        web::AuditNow(c, "opened");
        co_await start_telnet(a, d, t);
      }
    } else if (ctl.kind == Control::Kind::kPing) {
      t->send(std::string(text::kPing), as_text);
    } else if (!t->efficient) {
      t->send(RedLine(text::kAuthFailed), as_text);
    } else if (!t->Write(TelnetEscape(m->data))) {
      t->send(RedLine("telnet: the device does not take input"), as_text);
    }
  }
  t->Close();
  while (t->reading || t->writing) {
    t->wake.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await t->wake.async_wait(kTuple);
    (void)ec;
  }
  t->pump->Stop();
  if (t->temporary) {
    Result<void> st = co_await a->delete_tunnel(d.id, *t->temporary);
    if (!st)
      log::error("deleting the temporary telnet tunnel failed", {{"id", *t->temporary}, {"error", st.error().message()}});
  }
  log::info("terminal ended", {{"id", d.id}, {"kind", "telnet"}});
  co_await ws->Finish();
}

}  // namespace

asio::awaitable<std::optional<OpenedTerminal>> OpenTerminal(const DeviceAccess& a, Context& c) {
  web::WebSocketOptions o;
  o.any_origin = true;
  auto ws = co_await web::WebSocket::Accept(c, o);
  if (!ws) {
    // Unless the connection was taken over for the websocket, the request is still plain HTTP and
    // can carry an error. The body is copied before Fail puts its own answer together.
    if (!c.Hijacked()) {
      // the API's bad-request answer, carrying the refusal's text
      const std::string why = c.res.body();
      web::Fail(c, domain::ErrBadRequest.With(why));
    }
    co_return std::nullopt;
  }
  auto d = co_await a.device(c.ParamInt("id"));
  if (!d) {
    co_await ws->Finish();
    co_return std::nullopt;
  }
  co_return OpenedTerminal{std::move(ws), std::move(*d)};
}

asio::awaitable<Result<domain::Caller>> CheckTerminalToken(std::string control, std::string secret,
                                                          std::shared_ptr<web::LoginCheck> check,
                                                          const store::Device& device) {
  auto claims = web::ParseTokenInMessage(control, secret);
  if (!claims) co_return fail(claims.error());
  auto pos = control.find(' ');
  std::string token(TrimSpace(std::string_view(control).substr(pos + 1)));
  if (auto sp = token.find(' '); sp != std::string::npos) token.resize(sp);
  auto held = co_await web::CheckLoginToken(token, secret, check.get());
  if (!held) co_return fail(std::string(text::kAuthFailed));
  // another account's device answers as a bad token does
  const domain::Caller caller = web::CallerOf(*held);
  if (!caller.Manages(device.user_id)) co_return fail(std::string(text::kAuthFailed));
  co_return caller;
}

void InstallTerminals(web::RouteSetup& setup, std::shared_ptr<const DeviceAccess> a) {
  auto& v1 = setup.v1;
  v1.GET("/ws/tvd/:id/ssh", [a, secret = setup.secret, check = setup.login_check, sessions = setup.sessions](Context& c) {
    return ssh_handle(a, secret, check, sessions, c);
  });
  v1.GET("/ws/tvd/:id/telnet",
         [a, secret = setup.secret, check = setup.login_check, sessions = setup.sessions](Context& c) {
           return telnet_handle(a, secret, check, sessions, c);
         });
}

}  // namespace tuv::access
