// Streamed bodies, websockets and event streams through a real server on 127.0.0.1, with
// blocking clients on the test's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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

#include "base/time.hpp"
#include "eventually.hpp"
#include "runtime_test_util.hpp"
#include "web/download.hpp"
#include "web/events.hpp"
#include "web/middleware.hpp"
#include "web/reverse_proxy.hpp"
#include "web/router.hpp"
#include "web/websocket.hpp"

using namespace tuv;
using namespace std::chrono_literals;
namespace http = web::http;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tuv::test_util::eventually;

namespace {

constexpr size_t kPiece = 64 * 1024;

uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
  return 0;
}

// The byte at offset i of a generated body: a pattern that shows lost or reordered pieces.
char pattern(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 65521) % 26); }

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
asio::awaitable<void> upload(web::Context& c) {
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
asio::awaitable<void> download(Shared& sh, web::Context& c) {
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

asio::awaitable<void> echo_ws(Shared& sh, web::Context& c, web::WebSocketOptions o) {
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
    router->Use(web::Gzip(9));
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
http::response<http::string_body> post_pattern(web::tcp::socket& s, const std::string& target, uint64_t size,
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
std::pair<uint64_t, bool> get_pattern(web::tcp::socket& s, beast::flat_buffer& fb, const std::string& target,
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

}  // namespace

// 200 MiB each way through one kept-alive connection, with the server holding only its
// pieces: the process grows by a few MiB, not by the size of the bodies.
TEST_F(StreamTest, LargeBodiesStreamBothWaysInBoundedMemory) {
  constexpr uint64_t kSize = 200ull << 20;
  const uint64_t before = status_kib("VmRSS:");
  auto s = connect();
  for (bool chunked : {false, true}) {
    auto res = post_pattern(s, "/upload", kSize, chunked);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), std::to_string(kSize) + " ok") << "chunked " << chunked;
  }
  beast::flat_buffer fb;
  for (std::string q : {"", "?chunked"}) {
    http::response_parser<http::buffer_body>::value_type head;
    auto [n, good] = get_pattern(s, fb, "/download/" + std::to_string(kSize) + q, &head);
    EXPECT_EQ(n, kSize) << q;
    EXPECT_TRUE(good) << q;
    EXPECT_EQ(head.chunked(), !q.empty());
    EXPECT_EQ(head.count(http::field::content_encoding), 0u) << "the gzip middleware left the stream alone";
  }
  const uint64_t peak = status_kib("VmHWM:");
  EXPECT_LT(peak - std::min(peak, before), 24u * 1024) << "KiB grown while moving 800 MiB";
}

TEST_F(StreamTest, BodyLimitsEmptyBodiesAndHead) {
  auto s = connect();
  // over the route's limit: the declared length is refused before the body is read
  auto res = post_pattern(s, "/small", 5000, false);
  EXPECT_EQ(res.result_int(), 413u);
  // chunked past the limit: the handler's read fails
  auto s2 = connect();
  res = post_pattern(s2, "/small", 5000, true);
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(res.body(), "request body too large");
  // within it, and an empty body
  auto s3 = connect();
  EXPECT_EQ(post_pattern(s3, "/small", 1000, true).body(), "1000 ok");
  EXPECT_EQ(post_pattern(s3, "/small", 0, false).body(), "0 ok");
  // HEAD: the head with the length, no body, the connection goes on
  std::string req = "HEAD /download/5000 HTTP/1.1\r\nHost: t\r\n\r\n";
  asio::write(s3, asio::buffer(req));
  beast::flat_buffer fb;
  http::response_parser<http::empty_body> p;
  p.skip(true);
  http::read(s3, fb, p);
  EXPECT_EQ(p.get()[http::field::content_length], "5000");
  auto [n, good] = get_pattern(s3, fb, "/download/10");
  EXPECT_EQ(n, 10u);
  EXPECT_TRUE(good);
}

// A client that stops reading stops the producer: it waits in a write, having sent no
// more than the socket buffers hold; when the client leaves, the write fails and the
// handler ends.
TEST_F(StreamTest, SlowReaderHoldsTheProducerBack) {
  sh->written = 0;
  sh->producer_done = false;
  {
    auto s = connect();
    std::string req = "GET /download/" + std::to_string(8ull << 30) + " HTTP/1.1\r\nHost: t\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::vector<char> buf(1 << 20);
    asio::read(s, asio::buffer(buf));
    uint64_t last = ~0ull;
    ASSERT_TRUE(eventually(
        [&] {
          const uint64_t now = sh->written.load();
          const bool stuck = sh->in_write && now == last;
          last = now;
          return stuck;
        },
        10s));
    EXPECT_LT(sh->written.load(), 64ull << 20);
  }
  EXPECT_TRUE(eventually([] { return sh->producer_done.load(); }));
}

TEST_F(StreamTest, WebSocketEchoLimitsAndSenders) {
  websocket::stream<web::tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  beast::flat_buffer fb;
  auto roundtrip = [&](const std::string& data, bool text) {
    ws.text(text);
    ws.write(asio::buffer(data));
    fb.clear();
    ws.read(fb);
    EXPECT_EQ(ws.got_text(), text);
    return beast::buffers_to_string(fb.data());
  };
  EXPECT_EQ(roundtrip("hello", true), "hello");
  const std::string binary("\x00\x01\xff\x7f", 4);
  EXPECT_EQ(roundtrip(binary, false), binary);
  // a message sent in fragments comes back whole
  ws.text(true);
  ws.write_some(false, asio::buffer(std::string("frag")));
  ws.write_some(true, asio::buffer(std::string("mented")));
  fb.clear();
  ws.read(fb);
  EXPECT_EQ(beast::buffers_to_string(fb.data()), "fragmented");
  // a ping is answered
  bool pong = false;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) { pong = pong || kind == websocket::frame_type::pong; });
  ws.ping({});
  EXPECT_EQ(roundtrip("after ping", true), "after ping");
  EXPECT_TRUE(pong);
  // two senders at once: 400 whole messages, each sender's in its order
  ws.text(true);
  ws.write(asio::buffer(std::string("burst")));
  int next_a = 0, next_b = 0;
  for (int i = 0; i < 400; ++i) {
    fb.clear();
    ws.read(fb);
    auto m = beast::buffers_to_string(fb.data());
    ASSERT_EQ(m.size(), 3001 + std::to_string(m[0] == 'a' ? next_a : next_b).size());
    int& next = m[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(m.substr(1, m.size() - 3001), std::to_string(next));
    EXPECT_EQ(m.find_first_not_of(m[0], 1 + std::to_string(next).size()), std::string::npos);
    ++next;
  }
  EXPECT_EQ(next_a, 200);
  EXPECT_EQ(next_b, 200);
  // a message over the limit ends the websocket (with 1009, unless the rest of the
  // message still in flight makes the server's close a reset)
  sh->ws_ended = false;
  sh->ws_too_big = false;
  boost::system::error_code ec;
  ws.write(asio::buffer(std::string(100 * 1024, 'x')), ec);
  fb.clear();
  if (!ec) ws.read(fb, ec);
  EXPECT_TRUE(ec);
  if (ec == websocket::error::closed) {
    EXPECT_EQ(ws.reason().code, web::kWsTooBig);
  }
  EXPECT_TRUE(eventually([] { return sh->ws_ended.load(); }));
  EXPECT_TRUE(sh->ws_too_big.load());
}

TEST_F(StreamTest, WebSocketCloseVanishingClientOriginAndRefusals) {
  {
    websocket::stream<web::tcp::socket> ws(connect());
    ws.handshake("127.0.0.1", "/ws");
    sh->ws_ended = false;
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"));
    EXPECT_TRUE(eventually([] { return sh->ws_ended.load(); }));
    EXPECT_EQ(sh->ws_peer_code.load(), 4001);
  }
  {
    auto ws = std::make_unique<websocket::stream<web::tcp::socket>>(connect());
    ws->handshake("127.0.0.1", "/ws");
    sh->ws_ended = false;
    ws.reset();  // gone without a close frame
    EXPECT_TRUE(eventually([] { return sh->ws_ended.load(); }));
  }
  auto handshake = [](const std::string& path, const std::string& origin) {
    websocket::stream<web::tcp::socket> ws(connect());
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
    return res.result_int();
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(handshake("/ws", ""), 101u);
  EXPECT_EQ(handshake("/ws", own), 101u);
  EXPECT_EQ(handshake("/ws", "http://evil.example"), 403u);
  EXPECT_EQ(handshake("/ws-any", "http://evil.example"), 101u);
  // a plain request on a websocket route, and an HTTP/2 stream
  auto s = connect();
  asio::write(s, asio::buffer(std::string("GET /ws HTTP/1.1\r\nHost: t\r\n\r\n")));
  beast::flat_buffer fb;
  http::response<http::string_body> res;
  http::read(s, fb, res);
  EXPECT_EQ(res.result_int(), 400u);
  beast::tcp_stream unused(tuv::test_util::TestIo());
  web::Exchange ex{web::Request(http::verb::get, "/ws", 11), unused, {}};
  ex.http2 = true;
  ex.req.set(http::field::upgrade, "websocket");
  web::Context c(ex);
  auto ws = tuv::test_util::run(web::WebSocket::Accept(c));
  EXPECT_EQ(ws, nullptr);
  EXPECT_EQ(c.StatusCode(), 505);
}

// Events reach the subscribers present when they are published; nothing is replayed; a
// stream the server made outlives its subscribers; heartbeats keep an idle stream moving;
// a name the server never made is refused at once.
TEST_F(StreamTest, EventStreams) {
  auto& ev = *sh->events;
  {
    auto s = connect();
    asio::write(s, asio::buffer(std::string("GET /sse?stream=s1 HTTP/1.1\r\nHost: t\r\n\r\n")));
    beast::flat_buffer fb;
    http::response<http::string_body> res;
    http::read(s, fb, res);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(ev.Streams(), 0u);
  }
  ASSERT_TRUE(ev.Create("s1"));
  ev.Publish("s1", "progress", "lost");
  auto subscribe = [] {
    auto s = connect();
    asio::write(s, asio::buffer(std::string("GET /sse?stream=s1 HTTP/1.1\r\nHost: t\r\n\r\n")));
    return s;
  };
  // reads until `want` shows up in the de-chunked text
  auto read_until = [](web::tcp::socket& s, std::string& seen, const std::string& want) {
    char buf[4096];
    while (seen.find(want) == std::string::npos) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      seen.append(buf, n);
    }
    return true;
  };
  auto a = subscribe();
  std::string seen_a;
  ASSERT_TRUE(read_until(a, seen_a, ": open"));
  EXPECT_NE(seen_a.find("text/event-stream"), std::string::npos);
  EXPECT_EQ(ev.Subscribers("s1"), 1u);
  ev.Publish("s1", "progress", "current=1&total=10");
  ASSERT_TRUE(read_until(a, seen_a, "event: progress\ndata: current=1&total=10\n\n"));
  auto b = subscribe();
  std::string seen_b;
  ASSERT_TRUE(read_until(b, seen_b, ": open"));
  ASSERT_TRUE(eventually([&] { return ev.Subscribers("s1") == 2; }));
  std::thread([&] { ev.Publish("s1", "error", "err=two\nlines"); }).join();
  ASSERT_TRUE(read_until(a, seen_a, "event: error\ndata: err=two\ndata: lines\n\n"));
  ASSERT_TRUE(read_until(b, seen_b, "event: error\ndata: err=two\ndata: lines\n\n"));
  EXPECT_EQ(seen_b.find("current=1"), std::string::npos) << "no replay";
  EXPECT_EQ(seen_a.find("lost"), std::string::npos);
  ASSERT_TRUE(read_until(b, seen_b, ": ping"));
  a.close();
  EXPECT_TRUE(eventually([&] { return ev.Subscribers("s1") == 1; }));
  b.close();
  EXPECT_TRUE(eventually([&] { return ev.Subscribers("s1") == 0; }));
  EXPECT_EQ(ev.Streams(), 1u);
}

// Ranges and conditions, the same for a blob in memory and a file on disk.
TEST_F(StreamTest, DownloadsWithRangesAndConditions) {
  const auto file = std::filesystem::temp_directory_path() / ("tuv_dl_" + std::to_string(::getpid()) + ".zip");
  std::ofstream(file) << kBlob;
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::from_sys(
                                             std::chrono::system_clock::from_time_t(kBlobTime)));
  const std::string date = HttpDate(kBlobTime);
  auto s = connect();
  beast::flat_buffer fb;
  auto fetch = [&](const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& method = "GET") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    asio::write(s, asio::buffer(req + "\r\n"));
    http::response_parser<http::string_body> p;
    p.skip(method == "HEAD");
    boost::system::error_code ec;
    http::read(s, fb, p, ec);
    if (ec) {
      ADD_FAILURE() << req << ": " << ec.message();
      s = connect();
      fb.clear();
    }
    return p.release();
  };
  for (std::string target : {std::string("/blob"), "/file/" + file.filename().string()}) {
    auto full = fetch(target, {});
    ASSERT_EQ(full.result_int(), 200u) << target;
    EXPECT_EQ(full.body(), kBlob);
    EXPECT_EQ(full[http::field::content_type], "application/zip");
    EXPECT_EQ(full[http::field::last_modified], date);
    const std::string tag(full[http::field::etag]);
    ASSERT_FALSE(tag.empty());
    struct Case {
      std::vector<std::pair<std::string, std::string>> headers;
      unsigned status;
      std::string body, content_range;
    };
    const Case cases[] = {
        {{{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/20"},
        {{{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
        {{{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
        {{{"Range", "bytes=18-99"}}, 206, "ij", "bytes 18-19/20"},
        {{{"Range", "bytes=20-"}}, 416, "", "bytes */20"},
        {{{"Range", "bytes=0-1,4-5"}}, 200, std::string(kBlob), ""},
        {{{"Range", "lines=1-2"}}, 200, std::string(kBlob), ""},
        {{{"Range", "bytes=2-3"}, {"If-Range", tag}}, 206, "23", "bytes 2-3/20"},
        {{{"Range", "bytes=2-3"}, {"If-Range", "\"other\""}}, 200, std::string(kBlob), ""},
        {{{"Range", "bytes=2-3"}, {"If-Range", date}}, 206, "23", "bytes 2-3/20"},
        {{{"If-None-Match", tag}}, 304, "", ""},
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", date}}, 200, std::string(kBlob), ""},
        {{{"If-Modified-Since", date}}, 304, "", ""},
        {{{"If-Modified-Since", HttpDate(kBlobTime - 60)}}, 200, std::string(kBlob), ""},
    };
    for (const auto& c : cases) {
      auto r = fetch(target, c.headers);
      const std::string what = target + " " + c.headers.front().first + ": " + c.headers.front().second;
      EXPECT_EQ(r.result_int(), c.status) << what;
      EXPECT_EQ(r.body(), c.body) << what;
      EXPECT_EQ(r[http::field::content_range], c.content_range) << what;
    }
    auto head = fetch(target, {}, "HEAD");
    EXPECT_EQ(head[http::field::content_length], "20");
  }
  EXPECT_EQ(fetch("/file/no-such-file.zip", {}).result_int(), 404u);
  std::filesystem::remove(file);
}

// The reverse proxy in front of this same server: bodies streamed both ways, the header
// rules, rewriting, an unreachable origin and a websocket carried through.
TEST_F(StreamTest, ReverseProxy) {
  auto s = connect();
  beast::flat_buffer fb;
  auto [n, good] = get_pattern(s, fb, "/proxy/download/3000000?chunked");
  EXPECT_EQ(n, 3000000u);
  EXPECT_TRUE(good);
  auto up = post_pattern(s, "/proxy/upload", 20 << 20, true);
  EXPECT_EQ(up.body(), std::to_string(20 << 20) + " ok");

  auto fetch = [&](const std::string& target, const std::string& extra) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
    auto c = connect();
    asio::write(c, asio::buffer(req));
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(c, b, res);
    return res;
  };
  auto res = fetch("/proxy/headers?x=1",
                   "Authorization: Basic callers-own\r\nX-Forwarded-For: 10.0.0.9\r\nConnection: close, X-Secret\r\n"
                   "X-Secret: hop\r\nKeep-Alive: timeout=5\r\nX-Kept: yes\r\n");
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  auto seen = nlohmann::json::parse(res.body());
  EXPECT_EQ(seen["Host"], "origin.test");
  EXPECT_EQ(seen["Authorization"], "Bearer device-token");
  EXPECT_EQ(seen["X-Forwarded-For"], "10.0.0.9, 127.0.0.1");
  EXPECT_EQ(seen["X-Forwarded-Prefix"], "/proxy");
  EXPECT_EQ(seen["X-Kept"], "yes");
  for (const char* gone : {"X-Secret", "Keep-Alive"}) EXPECT_FALSE(seen.contains(gone)) << gone;

  res = fetch("/proxy/status/404", "");
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body(), "{\"msg\":\"rewritten\"}");
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
  res = fetch("/proxy/status/503", "");
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(res.body(), "origin says 503");

  web::tcp::acceptor closed(tuv::test_util::TestIo(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto dead = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  res = fetch("/proxy/headers", "X-Origin: " + dead + "\r\n");
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_NE(res.body().find("refused"), std::string::npos) << res.body();

  websocket::stream<web::tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/proxy/ws");
  ws.text(true);
  ws.write(asio::buffer(std::string("through the proxy")));
  beast::flat_buffer wb;
  ws.read(wb);
  EXPECT_EQ(beast::buffers_to_string(wb.data()), "through the proxy");
  ws.close(websocket::close_code::normal);
}
