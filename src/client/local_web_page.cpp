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
  return HtmlEscape(Dump(v));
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
    res.body() = status_page(state);
  }
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // the length stays that of the page
  co_return co_await Send(stream, res);
}

}  // namespace tuv::client::local_web
