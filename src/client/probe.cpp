/*
 * Makes short outgoing connections that cannot hang past a time limit. ConnectWithin races a TCP
 * connect against a timer; HttpGet builds on it, sends one request, collects bytes until the peer
 * closes and hands them to ParseHttpAnswer. Failures come back as error results, and HttpGet
 * closes the stream on each path once it is connected.
 */
#include "client/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "base/awaitable.hpp"

namespace tuv::client {
namespace tr = tuv::transport;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr size_t kMaxHead = 8192;
}  // namespace

asio::awaitable<Result<std::shared_ptr<tr::TcpStream>>> ConnectWithin(std::string address,
                                                                     std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto r = co_await (tr::TcpStream::Connect(address) || timer.async_wait(kTuple));
  // Index 1 means the timer finished first; the operator has then cancelled the connect.
  if (r.index() == 1) co_return fail("dial tcp " + address + ": i/o timeout");
  co_return std::move(std::get<0>(r));
}

Result<HttpAnswer> ParseHttpAnswer(std::string_view raw) {
  // "HTTP/1.x NNN reason"
  if (raw.size() < 12 || raw.substr(0, 7) != "HTTP/1." || raw[8] != ' ') return fail("not an HTTP answer");
  int status = 0;
  // The status is the three characters at offsets 9 to 11, as in "HTTP/1.1 200 OK"; requiring ptr
  // to reach offset 12 rejects "20x".
  auto [ptr, ec] = std::from_chars(raw.data() + 9, raw.data() + 12, status);
  if (ec != std::errc() || ptr != raw.data() + 12 || status < 100) return fail("not an HTTP answer");
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail("the answer's head has no end");
  return HttpAnswer{status, std::string(raw.substr(end + 4))};
}

asio::awaitable<Result<HttpAnswer>> HttpGet(std::string address, std::string host, std::string target,
                                            std::chrono::nanoseconds limit, size_t max_body) {
  // Fixed before the connect, so all steps share one budget: with a limit of 5 s, a connect taking
  // 2 s leaves 3 s.
  const auto until = std::chrono::steady_clock::now() + limit;
  auto c = co_await ConnectWithin(address, limit);
  if (!c) co_return fail(c.error());
  auto s = *c;
  s->set_read_deadline(until);
  s->set_write_deadline(until);
  const std::string req = "GET " + target + " HTTP/1.0\r\nHost: " + host +
                          "\r\nUser-Agent: tuvarid\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  auto w = co_await s->write(req);
  if (w.ec) {
    s->close();
    co_return fail("write request: " + w.ec.message());
  }
  std::string raw;
  const size_t cap = kMaxHead + max_body;
  char buf[4096];
  for (;;) {
    auto r = co_await s->read_some(buf);
    // Appended before r.ec is looked at, so bytes delivered together with an end or error still
    // count.
    raw.append(buf, r.n);
    if (raw.size() > cap) {
      s->close();
      co_return fail("the answer is longer than " + std::to_string(cap) + " bytes");
    }
    if (r.ec == asio::error::eof) break;
    if (r.ec) {
      s->close();
      co_return fail("read answer: " + r.ec.message());
    }
  }
  s->close();
  co_return ParseHttpAnswer(raw);
}

}  // namespace tuv::client
