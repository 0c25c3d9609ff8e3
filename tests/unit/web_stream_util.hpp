#pragma once
// The fixture of the streaming tests: one real server on 127.0.0.1 for the suite, with
// routes that stream bodies, echo websockets, serve events and downloads and proxy to
// the server itself; and blocking clients for the test's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "runtime_test_util.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "web/download.hpp"
#include "web/events.hpp"
#include "web/middleware.hpp"
#include "web/reverse_proxy.hpp"
#include "web/router.hpp"
#include "web/websocket.hpp"

namespace tuv::web_stream_util {

namespace http = web::http;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr size_t kPiece = 64 * 1024;

inline uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
  return 0;
}

// The byte at offset i of a generated body: a pattern that shows lost or reordered pieces.
inline char pattern(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 65521) % 26); }

constexpr std::string_view kBlob = "0123456789abcdefghij";
constexpr std::time_t kBlobTime = 1'700'000'000;

struct Shared {
  std::atomic<uint64_t> written{0};
  std::atomic<bool> in_write{false};
  std::atomic<bool> producer_done{false};
  std::atomic<bool> ws_ended{false};
  std::atomic<int> ws_peer_code{0};
  std::atomic<bool> ws_too_big{false};
  std::shared_ptr<web::EventStreams> events = std::make_shared<web::EventStreams>();
};

// Reads the body as it comes, checks the pattern, answers "<bytes> <ok|bad>".
inline asio::awaitable<void> upload(web::Context& c) {
  std::vector<char> buf(kPiece);
  uint64_t total = 0;
  bool good = true;
  for (;;) {
    auto n = co_await c.ReadBody(buf);
    if (!n) {
      c.Data(413, "text/plain", n.error().message());
      co_return;
    }
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) good = good && buf[i] == pattern(total + i);
    total += *n;
  }
  c.Data(200, "text/plain", std::to_string(total) + (good ? " ok" : " bad"));
}

// GET /download/N[?chunked]: N pattern bytes in 64 KiB writes.
inline asio::awaitable<void> download(Shared& sh, web::Context& c) {
  const uint64_t size = std::stoull(c.Param("size"));
  c.res.set(http::field::content_type, "application/octet-stream");
  const bool chunked = c.GetQuery("chunked").has_value();
  auto st = co_await c.StartStream(chunked ? std::nullopt : std::optional<uint64_t>(size));
  std::vector<char> buf(kPiece);
  for (uint64_t off = 0; st && off < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, size - off));
    for (size_t i = 0; i < n; ++i) buf[i] = pattern(off + i);
    sh.in_write = true;
    st = co_await c.WriteStream(std::span<const char>(buf.data(), n));
    sh.in_write = false;
    if (st) sh.written += n;
    off += n;
  }
  if (st) st = co_await c.EndStream();
  sh.producer_done = true;
}

inline asio::awaitable<void> echo_ws(Shared& sh, web::Context& c, web::WebSocketOptions o) {
  auto ws = co_await web::WebSocket::Accept(c, o);
  if (!ws) co_return;
  for (;;) {
    auto m = co_await ws->Read();
    if (!m) {
      sh.ws_too_big = m.error().message() == "websocket message too big";
      break;
    }
    if (m->data == "burst") {
      // two threads send at once; each message must arrive whole and in its sender's order
      auto send = [ws](char tag) {
        for (int i = 0; i < 200; ++i) ws->Send(std::string(1, tag) + std::to_string(i) + std::string(3000, tag));
      };
      std::thread a(send, 'a'), b(send, 'b');
      a.join();
      b.join();
      continue;
    }
    ws->Send(std::move(m->data), m->text);
  }
  sh.ws_peer_code = ws->PeerCloseCode().value_or(-1);
  co_await ws->Finish();
  sh.ws_ended = true;
}

struct StreamTest : ::testing::Test {
  static inline std::unique_ptr<web::Router> router;
  static inline std::unique_ptr<web::Server> server;
  static inline Shared* sh = nullptr;
  static inline uint16_t port = 0;

  static void SetUpTestSuite() {
    tuv::test_util::TestRuntime();
    sh = new Shared;
    router = std::make_unique<web::Router>();
    auto& r = *router;
    r.Handle("POST", "/upload", {web::StreamBody(1ull << 30), [](web::Context& c) { return upload(c); }});
    r.Handle("POST", "/small", {web::StreamBody(1000), [](web::Context& c) { return upload(c); }});
    r.Handle("GET", "/download/:size", {[](web::Context& c) { return download(*sh, c); }});
    r.Handle("HEAD", "/download/:size", {[](web::Context& c) { return download(*sh, c); }});
    r.Handle("GET", "/ws", {[](web::Context& c) {
               web::WebSocketOptions o;
               o.max_message = 64 * 1024;
               return echo_ws(*sh, c, o);
             }});
    r.Handle("GET", "/ws-any", {[](web::Context& c) {
               web::WebSocketOptions o;
               o.any_origin = true;
               return echo_ws(*sh, c, o);
             }});
    r.Handle("GET", "/blob", {[](web::Context& c) { return web::ServeBlob(c, kBlob, "tuvarid.zip", kBlobTime); }});
    r.Handle("HEAD", "/blob", {[](web::Context& c) { return web::ServeBlob(c, kBlob, "tuvarid.zip", kBlobTime); }});
    web::HandlerFunc file = [](web::Context& c) {
      return web::ServeFile(c, (std::filesystem::temp_directory_path() / c.Param("name")).string(), c.Param("name"));
    };
    r.Handle("GET", "/file/:name", {file});
    r.Handle("HEAD", "/file/:name", {file});
    // an origin route that shows what reached it, and a status of choice
    r.Handle("GET", "/headers", {[](web::Context& c) -> asio::awaitable<void> {
               nlohmann::ordered_json j;
               for (const auto& f : c.req) j[std::string(f.name_string())] = std::string(f.value());
               c.JSON(200, j);
               co_return;
             }});
    r.Handle("GET", "/status/:code", {[](web::Context& c) -> asio::awaitable<void> {
               c.Data(std::stoi(c.Param("code")), "text/plain", "origin says " + c.Param("code"));
               co_return;
             }});
    // the proxy: /proxy/<path> goes to this same server as host origin.test
    web::HandlerFunc proxy = [](web::Context& c) -> asio::awaitable<void> {
      web::ProxyTarget t;
      t.url = "http://origin.test" + c.Param("path") + (c.RawQuery().empty() ? "" : "?" + std::string(c.RawQuery()));
      t.client.connect_to = c.Header("X-Origin").empty() ? "127.0.0.1:" + std::to_string(port) : std::string(c.Header("X-Origin"));
      t.set = {{"Authorization", "Bearer device-token"}, {"X-Forwarded-Prefix", "/proxy"}};
      t.wants_rewrite = [](unsigned st) { return st == 401 || st == 404; };
      t.rewrite = [](unsigned& st, http::fields& f, std::string& body) {
        st = 400;
        f.set(http::field::content_type, "application/json");
        body = "{\"msg\":\"rewritten\"}";
      };
      auto st = co_await web::ReverseProxy(c, std::move(t));
      if (!st) c.JSON(502, {{"msg", "proxy failed"}, {"details", st.error().message()}});
    };
    r.Handle("GET", "/proxy/*path", {proxy});
    r.Handle("POST", "/proxy/*path", {web::StreamBody(1ull << 30), proxy});
    auto sse = sh->events->Handler(50ms);
    r.Handle("GET", "/sse", {[sse](web::Context& c) { return sse(c); }});
    server = std::make_unique<web::Server>(tuv::test_util::TestIo(), router->AsHandler(),
                                           std::vector<web::Option>{web::Port("127.0.0.1:0"), web::OnHead(router->AsHeadHook())});
    server->Start();
    port = server->BoundPort();
  }
  static void TearDownTestSuite() {
    (void)server->Shutdown();
    server.reset();
    router.reset();
    delete sh;
  }

  static web::tcp::socket connect() {
    web::tcp::socket s(tuv::test_util::TestIo());
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    return s;
  }
};

// Sends a body of `size` pattern bytes in pieces, with Content-Length or chunked.
inline http::response<http::string_body> post_pattern(web::tcp::socket& s, const std::string& target, uint64_t size,
                                               bool chunked) {
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: t\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  asio::write(s, asio::buffer(head));
  std::vector<char> buf(kPiece);
  boost::system::error_code ec;
  for (uint64_t off = 0; off < size && !ec;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, size - off));
    for (size_t i = 0; i < n; ++i) buf[i] = pattern(off + i);
    if (chunked) {
      char line[32];
      snprintf(line, sizeof line, "%zx\r\n", n);
      asio::write(s, std::array<asio::const_buffer, 3>{asio::buffer(line, strlen(line)), asio::buffer(buf.data(), n),
                                                       asio::buffer("\r\n", 2)},
                  ec);
    } else {
      asio::write(s, asio::buffer(buf.data(), n), ec);
    }
    off += n;
  }
  if (chunked && !ec) asio::write(s, asio::buffer("0\r\n\r\n", 5), ec);
  beast::flat_buffer fb;
  http::response<http::string_body> res;
  http::read(s, fb, res, ec);
  return res;
}

// Reads a streamed answer without holding it; bytes and whether the pattern held.
inline std::pair<uint64_t, bool> get_pattern(web::tcp::socket& s, beast::flat_buffer& fb, const std::string& target,
                                      http::response_parser<http::buffer_body>::value_type* head = nullptr) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n";
  asio::write(s, asio::buffer(req));
  http::response_parser<http::buffer_body> p;
  p.body_limit(boost::none);
  http::read_header(s, fb, p);
  std::vector<char> buf(kPiece);
  uint64_t total = 0;
  bool good = true;
  while (!p.is_done()) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    boost::system::error_code ec;
    http::read_some(s, fb, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
    const size_t n = buf.size() - p.get().body().size;
    for (size_t i = 0; i < n; ++i) good = good && buf[i] == pattern(total + i);
    total += n;
  }
  if (head) *head = p.get();
  return {total, good && p.is_done()};
}

}  // namespace tuv::web_stream_util
