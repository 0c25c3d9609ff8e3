// The local web service's relay to the recorder: a request under /vidmora passed on to
// VidmoraAPI without this connection's own fields and credentials, and the answer passed
// back, both streamed piece by piece.
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/utils.hpp"
#include "client/local_web_internal.hpp"

namespace tuv::client::local_web {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kRecorderConnect = 5s;
constexpr auto kRecorderIdle = 60s;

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
template <bool is_request>
asio::awaitable<Result<void>> relay_message(beast::tcp_stream& in, beast::flat_buffer& inbuf,
                                            http::parser<is_request, http::buffer_body>& p, beast::tcp_stream& out,
                                            std::chrono::seconds idle) {
  http::serializer<is_request, http::buffer_body> sr(p.get());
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

}  // namespace

asio::awaitable<Next> RelayToRecorder(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head,
                                      const LocalWebOptions& o) {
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
  const Result<void> sent = co_await relay_message(stream, buffer, rp, upstream, o.body_idle);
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
  const Result<void> st = co_await relay_message(upstream, ubuf, resp, stream, kRecorderIdle);
  if (!st) log::warn("recorder answer cut off", {{"err", st.error().message()}});
  co_return Next::Close;
}

}  // namespace tuv::client::local_web
