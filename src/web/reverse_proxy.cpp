#include "web/reverse_proxy.hpp"

#include <array>
#include <vector>

#include <boost/beast/websocket/rfc6455.hpp>

#include "base/utils.hpp"
#include "transport/copy.hpp"
#include "transport/tcp_stream.hpp"
#include "web/server.hpp"

namespace tuv::web {

namespace {

constexpr size_t kProxyPiece = 64 * 1024;

bool wants_upgrade(const Request& req) {
  return beast::websocket::is_upgrade(req);
}

// The origin's fields into the answer, then the proxy's own in place of any of their names.
void answer_fields(Context& c, const http::fields& back, const ProxyTarget& t) {
  for (const auto& f : back) c.res.insert(f.name_string(), f.value());
  for (const auto& [k, v] : t.answer_set) {
    c.res.erase(k);
    if (!v.empty()) c.res.set(k, v);
  }
}

}  // namespace

void DropHopByHop(http::fields& f) {
  // Names are collected as copies before anything is erased, since erasing would invalidate the
  // iterator and the views. "Connection: close, X-Foo" thus also removes X-Foo.
  std::vector<std::string> named;
  // Fields of the same name are adjacent in the container, so this walks all Connection fields.
  for (auto it = f.find(http::field::connection); it != f.end() && it->name() == http::field::connection; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    for (size_t p = 0; p <= v.size();) {
      auto comma = v.find(',', p);
      auto tok = TrimSpace(v.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p));
      if (!tok.empty()) named.emplace_back(tok);
      if (comma == std::string_view::npos) break;
      p = comma + 1;
    }
  }
  for (auto& n : named) f.erase(n);
  for (auto name : {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
                    http::field::proxy_authorization, http::field::proxy_authenticate, http::field::te,
                    http::field::trailer, http::field::transfer_encoding, http::field::upgrade})
    f.erase(name);
}

asio::awaitable<Result<void>> ReverseProxy(Context& c, ProxyTarget t) {
  // the request as it goes to the origin
  http::fields out;
  for (const auto& f : c.req) {
    if (f.name() == http::field::host || f.name() == http::field::content_length) continue;
    out.insert(f.name_string(), f.value());
  }
  const bool upgrade = wants_upgrade(c.req) && c.exchange.sink;
  const std::string upgrade_to(c.req[http::field::upgrade]);
  DropHopByHop(out);
  if (t.forwarded_for) {
    std::string xff(c.req["X-Forwarded-For"]);
    xff = xff.empty() ? c.ClientIP() : xff + ", " + c.ClientIP();
    out.set("X-Forwarded-For", xff);
  }
  for (auto& [k, v] : t.set) {
    if (v.empty()) out.erase(k);
    else out.set(k, v);
  }
  if (upgrade) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, upgrade_to);
  }
  std::optional<uint64_t> length = 0;
  if (c.req.chunked()) length.reset();
  else if (auto cl = c.req[http::field::content_length]; !cl.empty()) length = std::stoull(std::string(cl));
  else if (!c.exchange.body) length = c.req.body().size();

  auto opened = co_await HttpExchange::Open(t.url, t.client);
  if (!opened) co_return fail(opened.error());
  HttpExchange& ex = *opened;
  if (auto st = co_await ex.WriteHead(c.Method(), out, length); !st) co_return st;
  std::vector<char> buf(kProxyPiece);
  for (;;) {
    auto n = co_await c.ReadBody(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    auto w = co_await ex.WriteBody(std::span<const char>(buf.data(), *n));
    if (!w) co_return w;
  }
  if (auto st = co_await ex.Finish(); !st) co_return st;
  auto head = co_await ex.ReadHead();
  if (!head) co_return fail(head.error());
  unsigned status = head->result_int();

  if (status == 101 && upgrade) {
    // both connections become one pipe
    auto origin = co_await ex.TakeOver();
    if (!origin) co_return fail(origin.error());
    c.res.result(http::status::switching_protocols);
    for (const auto& f : *head) c.res.insert(f.name_string(), f.value());
    auto started = co_await c.StartStream(0);
    if (!started) co_return ok();  // the client is gone; nothing more to answer
    c.Hijack();
    std::string early;
    if (c.exchange.buffer && c.exchange.buffer->size() > 0) {
      auto data = c.exchange.buffer->data();
      early.assign(static_cast<const char*>(data.data()), data.size());
      c.exchange.buffer->consume(data.size());
    }
    auto browser = transport::TcpStream::Create(std::move(c.exchange.stream.socket()));
    if (!early.empty()) (void)co_await (*origin)->write(early);
    co_await transport::CopyBothWays(browser, *origin);
    co_return ok();
  }

  http::fields back;
  for (const auto& f : *head) back.insert(f.name_string(), f.value());
  DropHopByHop(back);
  std::optional<uint64_t> back_length;
  if (auto cl = (*head)[http::field::content_length]; !cl.empty() && (*head)[http::field::transfer_encoding].empty())
    back_length = std::stoull(std::string(cl));
  back.erase(http::field::content_length);

  if (t.wants_rewrite && t.rewrite && t.wants_rewrite(status)) {
    std::string body;
    for (;;) {
      auto n = co_await ex.ReadBody(buf);
      if (!n) co_return fail(n.error());
      if (*n == 0) break;
      if (body.size() + *n > kRewriteLimit) co_return fail("answer too large to rewrite");
      body.append(buf.data(), *n);
    }
    t.rewrite(status, back, body);
    c.Status(static_cast<int>(status));
    answer_fields(c, back, t);
    c.res.body() = std::move(body);
    co_return ok();
  }

  c.Status(static_cast<int>(status));
  answer_fields(c, back, t);
  const bool head_only = c.req.method() == http::verb::head || status == 204 || status == 304;
  auto st = co_await c.StartStream(head_only ? back_length.value_or(0) : back_length);
  if (!st) co_return ok();  // the client is gone
  if (!head_only) {
    for (;;) {
      auto n = co_await ex.ReadBody(buf);
      if (!n || *n == 0) {
        if (!n) co_return ok();  // the origin broke off: the client's answer ends short
        break;
      }
      st = co_await c.WriteStream(std::span<const char>(buf.data(), *n));
      if (!st) co_return ok();
    }
  }
  (void)co_await c.EndStream();
  co_return ok();
}

}  // namespace tuv::web
