#include "access/device_access.hpp"

#include "access/terminal.hpp"
#include "access/terminal_logins.hpp"
#include "access/terminal_text.hpp"

#include <charconv>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utils.hpp"
#include "store/sqlite.hpp"
#include "web/http_client.hpp"
#include "web/middleware.hpp"
#include "web/response.hpp"
#include "web/reverse_proxy.hpp"
#include "web/token.hpp"
#include "web/websocket.hpp"

namespace tuv::access {

using web::Context;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kProxiedBody = 256ull << 20;  // uploads to a device page (an upgrade is 7-9 MB)
constexpr std::string_view kTimeout = "网络超时";
constexpr std::string_view kCommandTimeout = "命令执行超时";
constexpr std::string_view kUnknown = "未知错误";

// Every answer of the device and recorder routes: their pages run in an opaque origin, so
// their script never reaches the console's storage, its login or its API as the caller.
constexpr std::string_view kSandboxField = "Content-Security-Policy";
constexpr std::string_view kSandbox = "sandbox allow-scripts allow-forms allow-popups";

asio::awaitable<void> sandboxed(Context& c) {
  c.res.set(kSandboxField, kSandbox);
  co_return;
}

// The recorder route's one answer when no recorder answers: an unknown device, one that is
// offline and one without a recorder look alike.
constexpr unsigned kNoRecorder = 502;
void no_recorder(Context& c) { c.Data(kNoRecorder, "text/plain; charset=utf-8", ""); }

// The part of the raw (still escaped) path after "/v1/<kind>/<id>", and the query
// without the caller's "token" parameter (a login token must not reach the device).
std::string forwarded_target(const Context& c) {
  std::string_view raw = c.RawPath();
  size_t slashes = 0, at = 0;
  // Stops at the fourth slash: /v1/tvd/7/a/b gives /a/b. With fewer than four slashes the scan
  // reaches the end and the target becomes "/".
  for (; at < raw.size(); ++at)
    if (raw[at] == '/' && ++slashes == 4) break;
  std::string out(at < raw.size() ? raw.substr(at) : std::string_view("/"));
  std::string query;
  for (std::string_view q = c.RawQuery(); !q.empty();) {
    auto amp = q.find('&');
    auto item = q.substr(0, amp);
    // For example, a=1&token=x&b=2 becomes a=1&b=2, while tokens=1 stays because the name must
    // match in full.
    if (!(item == "token" || item.starts_with("token="))) {
      if (!query.empty()) query += '&';
      query += item;
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  if (!query.empty()) out += "?" + query;
  return out;
}

asio::awaitable<void> proxy(std::shared_ptr<const DeviceAccess> a, Context& c, bool nvr) {
  const int64_t id = c.ParamInt("id");
  auto d = co_await a->device(id);
  // another account's device answers as a missing one does
  if (d && !nvr && !web::CallerOf(c).Manages(d->user_id))
    d = std::unexpected(domain::StoreError(tuv::Error(store::kErrRecordNotFound)));
  if (!d) {
    if (nvr) no_recorder(c);
    else web::Fail(c, d.error());
    co_return;
  }
  const std::string target = forwarded_target(c);
  const std::string prefix = std::string(nvr ? "/v1/nvr/" : "/v1/tvd/") + std::to_string(id);
  web::ProxyTarget t;
  t.url = "http://" + DeviceHost(d->verify_key, a->host_suffix) + (nvr ? "/vidmora" : "") + target;
  t.client.connect_to = "127.0.0.1:" + std::to_string(a->shared_port);
  if (c.Header("X-Forwarded-Host").empty()) t.set.emplace_back("X-Forwarded-Host", std::string(c.Header("Host")));
  if (c.Header("X-Forwarded-Proto").empty()) t.set.emplace_back("X-Forwarded-Proto", "http");
  if (c.Header("X-Forwarded-Prefix").empty()) t.set.emplace_back("X-Forwarded-Prefix", prefix);
  t.answer_set.emplace_back(kSandboxField, kSandbox);  // whatever the device sent
  if (nvr) {
    // the daemon answers 502 itself when it has no recorder or the recorder does not answer
    t.wants_rewrite = [](unsigned st) { return st == kNoRecorder; };
    t.rewrite = [](unsigned& st, web::http::fields& f, std::string& b) {
      st = kNoRecorder;
      f = web::http::fields{};
      f.set(web::http::field::content_type, "text/plain; charset=utf-8");
      b.clear();
    };
  } else {
    // the device sees a token of its own, never the caller's credentials
    t.set.emplace_back("Authorization",
                       web::middleware::NewToken(id, d->verify_key, 30min, TokenPurpose::Proxy));
    t.set.emplace_back("Cookie", "");
    t.wants_rewrite = [](unsigned st) { return st == 401 || st == 404; };
    nlohmann::json not_found = web::FailureBody(c, domain::ErrNotFound);
    t.rewrite = [body = web::DumpJSON(not_found)](unsigned& st, web::http::fields& f, std::string& b) {
      if (st == 404) {
        f.set(web::http::field::content_type, "application/json; charset=utf-8");
        b = body;
      }
      st = 400;
    };
    log::debug("Proxy", {{"path", target}});
  }
  const std::string method(c.Method());
  auto st = co_await web::ReverseProxy(c, std::move(t));
  if (!st) {
    if (nvr) {
      no_recorder(c);
      co_return;
    }
    log::error("Proxy forward failed",
               {{"path", target}, {"method", method}, {"remote", c.ClientIP()}, {"error", st.error().message()}});
    nlohmann::ordered_json body{{"msg", "代理转发失败"}, {"details", nlohmann::ordered_json::array({st.error().message()})}};
    c.JSON(502, body);
  }
  if (!nvr) log::info("Proxy request finished", {{"path", target}, {"method", method}, {"remote", c.ClientIP()}});
}

// Formats the current time in the server's local zone; nothing is stored between logins.
// localtime_r fills a local tm, so threads share no buffer.
std::string last_login() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "Last Login: %Y/%m/%d %H:%M:%S\n", &tm);
  return buf;
}

// State of one websocket: whether a token was accepted, the line typed so far and the folder last
// reported by the device.
struct CommandSession {
  bool authorised = false;
  std::string buffer;
  std::string path;
};

asio::awaitable<void> command(std::shared_ptr<const DeviceAccess> a, std::string secret,
                              std::shared_ptr<web::LoginCheck> login_check,
                              std::shared_ptr<web::OpenSessions> sessions, Context& c) {
  auto opened = co_await OpenTerminal(*a, c);
  if (!opened) co_return;
  auto ws = opened->ws;
  const store::Device* d = &opened->device;
  CommandSession s;
  TerminalLogins logins(std::move(sessions), ws);  // nothing runs once they end
  for (;;) {
    auto m = co_await ws->Read();
    if (!m || logins.Ended()) break;
    const bool text = m->text;
    const std::string& raw = m->data;
    auto send = [&](std::string out) { ws->Send(std::move(out), text); };
    Control ctl = ReadControl(raw, false);

    if (ctl.kind == Control::Kind::kToken) {
      auto watch = logins.Watch(ctl.token, secret);
      auto st = co_await CheckTerminalToken(ctl.token, secret, login_check, *d);
      if (!st) {
        send(RedLine(st.error().message()));
        continue;
      }
      logins.Keep(std::move(watch));
      s.authorised = true;
      send(GreyLine("登录成功，欢迎回来\n仅提供简单的命令，如想获得更好的体验，请使用 SSH\n"));
      auto r = co_await PostTVDCommand(*a, *d, s.buffer, s.path);
      if (r) s.path = r->path;
      send(GreyLine(last_login()));
      send(BlueLine(s.path + "\n~$ "));
      continue;
    }
    auto decoded = Base64Decode(raw);
    if (raw == "close" || (decoded && *decoded == "close")) break;
    if (ctl.kind == Control::Kind::kPing) {
      send(std::string(terminal_text::kPing));
      continue;
    }
    if (raw == "\r") {
      if (!s.authorised) {
        send(RedLine(terminal_text::kAuthFailed));
        continue;
      }
      send("\n");
      auto r = co_await PostTVDCommand(*a, *d, s.buffer, s.path);
      if (!r) {
        send(RedLine("err: " + r.error().message()));
      } else {
        s.path = r->path;
        send(GreyLine(r->result));
      }
      s.buffer.clear();
      send(BlueLine("\n" + s.path + "\n~$ "));
      continue;
    }
    if (raw == "\x7f") {
      if (!s.buffer.empty()) {
        s.buffer.pop_back();
        send("\b \b");
      }
      continue;
    }
    if (!s.authorised) {
      send(RedLine(terminal_text::kAuthFailed));
      continue;
    }
    s.buffer += raw;
    send(raw);
  }
  co_await ws->Finish();
}

}  // namespace


std::string DeviceHost(const std::string& verify_key, const std::string& suffix) { return verify_key + "." + suffix; }

asio::awaitable<Result<CommandResult>> PostTVDCommand(const DeviceAccess& a, const store::Device& d,
                                                      std::string command, std::string path) {
  web::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + DeviceHost(d.verify_key, a.host_suffix) + "/command";
  req.headers.set(web::http::field::content_type, "application/json");
  req.headers.set(web::http::field::authorization,
                  "tuvarid " + web::middleware::NewToken(d.id, d.verify_key, 2h, TokenPurpose::Command));
  req.body = nlohmann::json{{"path", path}, {"command", command}}.dump();
  web::ClientOptions o;
  o.connect_to = "127.0.0.1:" + std::to_string(a.shared_port);
  o.timeout = a.command_timeout;
  o.connect_timeout = a.command_timeout;
  o.body_limit = 4 << 20;
  auto res = co_await web::Do(std::move(req), o);
  // the device took the command but did not answer in time: the command is too slow,
  // not the network
  if (!res) co_return fail(std::string(res.error().message() == "timeout" ? kCommandTimeout : kTimeout));
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (res->status() == 200) {
    if (doc.is_discarded() || !doc.is_object()) co_return fail("invalid character in the command answer");
    CommandResult r;
    if (auto p = doc.find("path"); p != doc.end() && p->is_string()) r.path = p->get<std::string>();
    if (auto p = doc.find("result"); p != doc.end() && p->is_string()) r.result = p->get<std::string>();
    co_return r;
  }
  if (doc.is_object()) {
    if (auto msg = doc.find("msg"); msg != doc.end() && msg->is_string() && !msg->get<std::string>().empty())
      co_return fail(msg->get<std::string>());
  }
  co_return fail(std::string(kUnknown));
}

void InstallDeviceAccess(web::RouteSetup& setup, std::shared_ptr<const DeviceAccess> a) {
  auto& v1 = setup.v1;
  v1.Any("/tvd/:id/*path", {sandboxed, setup.auth, web::StreamBody(kProxiedBody),
                            [a](Context& c) { return proxy(a, c, false); }});
  v1.Any("/nvr/:id/*path",
         {sandboxed, web::StreamBody(kProxiedBody), [a](Context& c) { return proxy(a, c, true); }});
  v1.GET("/ws/tvd/:id/command",
         [a, secret = setup.secret, check = setup.login_check, sessions = setup.sessions](Context& c) {
           return command(a, secret, check, sessions, c);
         });
}

}  // namespace tuv::access
