// The local web service's page: the daemon's state as HTML or JSON, behind basic
// authentication or a device token.
#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/utils.hpp"
#include "client/local_web_internal.hpp"

namespace tuv::client::local_web {

using namespace std::chrono_literals;

namespace {

// The page's words in the two languages it speaks.
struct Words {
  const char *title, *connected, *disconnected, *connection, *server, *sessions, *version, *device, *id, *remark,
      *system, *arch, *health, *every, *none, *tunnels, *kind, *address, *active, *links, *last, *errors, *when,
      *what, *no_errors, *no_tunnels, *json;
};
constexpr Words kEnglish{"Device daemon", "Connected", "Not connected", "Connection", "Server", "Sessions",
                         "Version", "Device", "ID", "Name", "System", "Architecture", "Health checks", "every",
                         "No health checks configured.", "Tunnels served", "Kind", "Address", "Active", "Links",
                         "Last used", "Recent errors", "Time", "What", "No errors.", "No tunnel used yet.",
                         "State as JSON"};
constexpr Words kChinese{"设备守护进程", "已连接", "未连接", "连接", "服务器", "会话", "版本", "设备", "编号",
                         "名称", "系统", "架构", "健康检查", "每", "未配置健康检查。", "服务的隧道", "类型",
                         "地址", "活动", "连接数", "最近使用", "最近的错误", "时间", "内容", "没有错误。",
                         "还没有使用过的隧道。", "JSON 状态"};

// Chinese for a browser that asks for it first, English otherwise.
const Words& words_for(std::string_view accept_language) {
  const auto first = TrimSpace(accept_language.substr(0, accept_language.find_first_of(",;")));
  return first.size() >= 2 && EqualFold(first.substr(0, 2), "zh") ? kChinese : kEnglish;
}

std::string text(const nlohmann::json& st, const char* key) {
  auto it = st.find(key);
  if (it == st.end() || it->is_null()) return "&ndash;";
  if (it->is_string()) return it->get<std::string>().empty() ? "&ndash;" : HtmlEscape(it->get<std::string>());
  return HtmlEscape(Dump(*it));
}

std::string row(const char* label, const std::string& value) {
  return std::string("<tr><th>") + label + "</th><td>" + value + "</td></tr>";
}

std::string status_page(const nlohmann::json& state, const Words& w, bool zh) {
  const nlohmann::json st = state.is_object() ? state : nlohmann::json::object();
  const bool connected = st.value("connected", false);
  std::string out =
      std::string("<!doctype html><html lang=\"") + (zh ? "zh-CN" : "en") +
      "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>tuvarid</title><style>"
      ":root{color-scheme:light;--line:#e5e7eb;--muted:#6b7280}"
      "body{font-family:system-ui,-apple-system,'Segoe UI','PingFang SC','Microsoft YaHei',sans-serif;margin:0;"
      "background:#f3f4f6;color:#111827}"
      "header{background:linear-gradient(135deg,#1e3a8a,#2563eb);color:#fff;padding:20px 24px}"
      "header h1{margin:0;font-size:22px}header p{margin:4px 0 0;opacity:.85}"
      ".badge{display:inline-block;margin-left:12px;padding:2px 10px;border-radius:999px;font-size:13px;"
      "vertical-align:middle}.on{background:#dcfce7;color:#166534}.off{background:#fee2e2;color:#991b1b}"
      "main{display:grid;gap:16px;padding:16px;grid-template-columns:repeat(auto-fit,minmax(300px,1fr));"
      "max-width:1100px;margin:0 auto}"
      "section{background:#fff;border-radius:10px;box-shadow:0 1px 2px rgba(0,0,0,.06);padding:14px 16px;"
      "overflow-x:auto}section.wide{grid-column:1/-1}h2{font-size:15px;margin:0 0 10px}"
      "table{border-collapse:collapse;width:100%}th,td{text-align:left;padding:6px 8px;"
      "border-bottom:1px solid var(--line);vertical-align:top;font-size:14px}th{color:var(--muted);"
      "font-weight:500;white-space:nowrap}.muted{color:var(--muted)}ul{margin:0;padding-left:18px}"
      "footer{text-align:center;padding:8px 0 20px}a{color:#2563eb}"
      "</style></head><body><header><h1>";
  std::string name = st.value("remark", std::string());
  out += HtmlEscape(name.empty() ? std::string("tuvarid") : name);
  out += std::string("<span class=\"badge ") + (connected ? "on\">" : "off\">") +
         (connected ? w.connected : w.disconnected) + "</span></h1><p>" + w.title + " &middot; " +
         text(st, "version") + "</p></header><main>";

  out += std::string("<section><h2>") + w.connection + "</h2><table>" + row(w.server, text(st, "server")) +
         row(w.sessions, text(st, "sessions")) + row(w.version, text(st, "version")) + "</table></section>";
  out += std::string("<section><h2>") + w.device + "</h2><table>" + row(w.id, text(st, "id")) +
         row(w.remark, text(st, "remark")) + row(w.system, text(st, "system")) + row(w.arch, text(st, "arch")) +
         "</table></section>";

  out += std::string("<section><h2>") + w.health + "</h2>";
  const auto health = st.value("health", nlohmann::json::array());
  if (!health.is_array() || health.empty()) {
    out += std::string("<p class=\"muted\">") + w.none + "</p>";
  } else {
    out += "<ul>";
    for (const auto& h : health) {
      out += "<li>" + text(h, "target") + " <span class=\"muted\">(" + w.every + " " + text(h, "interval") + ")</span></li>";
    }
    out += "</ul>";
  }
  out += "</section>";

  out += std::string("<section class=\"wide\"><h2>") + w.tunnels + "</h2>";
  const auto tunnels = st.value("tunnels", nlohmann::json::array());
  if (!tunnels.is_array() || tunnels.empty()) {
    out += std::string("<p class=\"muted\">") + w.no_tunnels + "</p>";
  } else {
    out += std::string("<table><tr><th>") + w.kind + "</th><th>" + w.address + "</th><th>" + w.active +
           "</th><th>" + w.links + "</th><th>" + w.last + "</th></tr>";
    for (const auto& t : tunnels) {
      out += "<tr><td>" + text(t, "kind") + "</td><td>" + text(t, "addr") + "</td><td>" + text(t, "active") +
             "</td><td>" + text(t, "links") + "</td><td>" + text(t, "last") + "</td></tr>";
    }
    out += "</table>";
  }
  out += "</section>";

  out += std::string("<section class=\"wide\"><h2>") + w.errors + "</h2>";
  const auto errors = st.value("last_errors", nlohmann::json::array());
  if (!errors.is_array() || errors.empty()) {
    out += std::string("<p class=\"muted\">") + w.no_errors + "</p>";
  } else {
    out += std::string("<table><tr><th>") + w.when + "</th><th>" + w.what + "</th><th></th></tr>";
    for (const auto& e : errors) {
      out += "<tr><td>" + text(e, "time") + "</td><td>" + text(e, "what") + "</td><td>" + text(e, "err") + "</td></tr>";
    }
    out += "</table>";
  }
  out += std::string("</section></main><footer><a href=\"status\">") + w.json + "</a></footer></body></html>";
  return out;
}

std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

bool starts_with_fold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

BasicLogins::Verdict BasicLogins::Check(const LocalWebOptions& o, std::string_view value) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (now - window_ >= 1min) {
    window_ = now;
    failures_ = 0;
  }
  if (failures_ >= o.basic_failures_per_minute) return Verdict::Throttled;
  bool good = false;
  if (!o.username.empty() && !o.password.empty()) {
    auto decoded = Base64Decode(TrimSpace(value.substr(6)));
    if (decoded) {
      auto given = sha256(*decoded), want = sha256(o.username + ":" + o.password);
      good = CRYPTO_memcmp(given.data(), want.data(), given.size()) == 0;
    }
  }
  if (!good) failures_++;
  return good ? Verdict::Ok : Verdict::Wrong;
}

asio::awaitable<Next> ServePage(beast::tcp_stream& stream, Head& head, bool json, const LocalWebOptions& o,
                                BasicLogins& logins) {
  const auto& req = head.get();
  const bool keep = req.keep_alive() && head.is_done();
  auto value = req[http::field::authorization];
  const std::string_view auth(value.data(), value.size());
  const bool basic_on = !o.username.empty() && !o.password.empty();
  auto refuse = [&](http::status st, std::string_view msg) {
    auto res = MsgAnswer(st, msg, keep);
    if (basic_on) res.set(http::field::www_authenticate, "Basic realm=\"tuvarid\", charset=\"UTF-8\"");
    return res;
  };
  if (starts_with_fold(TrimSpace(auth), "basic ")) {
    switch (logins.Check(o, TrimSpace(auth))) {
      case BasicLogins::Verdict::Ok: break;
      case BasicLogins::Verdict::Wrong: {
        Answer res = refuse(http::status::unauthorized, "wrong user name or password");
        co_return co_await Send(stream, res);
      }
      case BasicLogins::Verdict::Throttled:
        co_return co_await Refuse(stream, http::status::too_many_requests, "too many failed logins, try again later", keep);
    }
  } else if (auto st = CheckToken(req, o, TokenPurpose::Proxy); !st) {
    Answer res = refuse(http::status::unauthorized, st.error().message());
    co_return co_await Send(stream, res);
  }
  nlohmann::json state = o.status ? o.status() : nlohmann::json::object();
  Answer res{http::status::ok, 11};
  res.keep_alive(keep);
  res.set(http::field::cache_control, "no-store");
  if (json) {
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.body() = Dump(state);
  } else {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    auto lang = req[http::field::accept_language];
    const Words& w = words_for(std::string_view(lang.data(), lang.size()));
    res.set(http::field::vary, "Accept-Language");
    res.body() = status_page(state, w, &w == &kChinese);
  }
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // the length stays that of the page
  co_return co_await Send(stream, res);
}

}  // namespace tuv::client::local_web
