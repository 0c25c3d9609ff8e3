// The HTTP(S) client against small servers on 127.0.0.1 inside the test.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/awaitable.hpp"
#include "runtime_test_util.hpp"
#include "web/http_client.hpp"

namespace tuv {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using test_util::run;
using web::ClientOptions;
using web::ClientRequest;
using web::ClientResponse;
using web::HttpExchange;

constexpr uint64_t kBig = 50ull << 20;

// Byte i depends on its offset alone, so sender and receiver can each compute and check a long
// stream without storing it. Offset 25 is 'z' and 26 is 'a' again; a lost or repeated piece shows
// up as a shift unless its length is a multiple of 26.
char Pattern(uint64_t i) { return static_cast<char>('a' + i % 26); }

// ---- the test server ----

// Arguments are views or plain values: a class-type temporary beside co_await is what
// GCC 12 miscompiles (see README).
template <class S>
asio::awaitable<void> Reply(S& s, unsigned status, std::string_view body, std::string_view location = {},
                            bool head = false) {
  // Building the whole response first lets prepare_payload work out Content-Length. For HEAD the
  // fields are then copied onto an empty body, so the client sees the length a GET would have but
  // gets no body bytes. An empty location adds no Location header.
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  if (!location.empty()) res.set(http::field::location, location);
  res.body() = body;
  res.prepare_payload();
  if (head) {
    http::response<http::empty_body> h{res.result(), 11};
    for (const auto& f : res) h.insert(f.name_string(), f.value());
    co_await http::async_write(s, h, kTuple);
    co_return;
  }
  co_await http::async_write(s, res, kTuple);
}

template <class S>
asio::awaitable<void> Redirect(S& s, unsigned status, std::string_view location) {
  co_await Reply(s, status, "moved", location);
}

// /stream/<n>[?chunked]: n bytes of the pattern, written piece by piece.
template <class S>
asio::awaitable<void> StreamOut(S& s, uint64_t n, bool chunked) {
  // The serializer is fed by hand: body().data and size name the next piece, and more says whether
  // others follow. Null data with more set lets the header go out alone, before a first piece
  // exists.
  http::response<http::buffer_body> res{http::status::ok, 11};
  if (chunked) res.chunked(true);
  else res.content_length(n);
  http::response_serializer<http::buffer_body> sr(res);
  res.body().data = nullptr;
  res.body().more = true;
  auto [hec, hn] = co_await http::async_write_header(s, sr, kTuple);
  if (hec) co_return;
  std::vector<char> piece(48 * 1024);
  for (uint64_t off = 0; off < n;) {
    const size_t len = std::min<uint64_t>(piece.size(), n - off);
    // Pieces are 49152 bytes, which is 12 past a multiple of 26, so the second piece begins with
    // 'm'. Pattern therefore needs the stream offset off + i and not the index i.
    for (size_t i = 0; i < len; i++) piece[i] = Pattern(off + i);
    res.body().data = piece.data();
    res.body().size = len;
    auto [ec, m] = co_await http::async_write(s, sr, kTuple);
    // need_buffer only says that the piece is used up and the serializer wants another, so it is
    // the normal result inside this loop; other errors end the stream.
    if (ec && ec != http::error::need_buffer) co_return;
    off += len;
  }
  // No data and more = false mark the end of the body. With chunked encoding this write sends the
  // final chunk, without which the client would keep waiting.
  res.body().data = nullptr;
  res.body().more = false;
  co_await http::async_write(s, sr, kTuple);
}

// One request per connection. /echo answers what it saw:
//   "<method> <target> host=<host> framing=<length|chunked|none> bytes=<n>\n<body>"
template <class S>
asio::awaitable<void> Serve(S& s, uint16_t port) {
  beast::flat_buffer buf;
  http::request_parser<http::buffer_body> p;
  // Beast limits a request body to 1 MiB by default, which the 50 MiB uploads would exceed.
  p.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(s, buf, p, kTuple);
  if (ec) co_return;
  auto& req = p.get();
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  std::string body;
  uint64_t count = 0;
  bool pattern_ok = true;
  std::vector<char> chunk(64 * 1024);
  // The body is read in pieces of at most 64 KiB into one reused buffer, so memory stays flat
  // whatever the size of the upload. The parser lowers body().size to the room left, which makes
  // got the number of bytes it wrote.
  while (!p.is_done()) {
    req.body().data = chunk.data();
    req.body().size = chunk.size();
    auto [e, m] = co_await http::async_read_some(s, buf, p, kTuple);
    if (e && e != http::error::need_buffer) co_return;
    const size_t got = chunk.size() - req.body().size;
    if (path == "/upload") {  // uploads send the pattern
      for (size_t i = 0; i < got; i++)
        pattern_ok = pattern_ok && chunk[i] == Pattern(count + i);
    }
    // Bodies up to 4096 bytes are kept for the echo. A longer one may leave its first pieces in
    // body, but count is then above 4096 and the answer leaves the body out.
    if (count + got <= 4096) body.append(chunk.data(), got);
    count += got;
  }
  const std::string framing = req.chunked() ? "chunked" : req.has_content_length() ? "length" : "none";
  const std::string echo = std::string(req.method_string()) + " " + target +
                           " host=" + std::string(req[http::field::host]) + " framing=" + framing +
                           " bytes=" + std::to_string(count) + (pattern_ok ? "" : " pattern=broken") + "\n" +
                           (count <= 4096 ? body : "");
  const bool head = req.method() == http::verb::head;
  // These two routes compare path and so ignore a query, while the other branches look at the
  // whole target: /echo?q=1 is echoed, but /loop?q=1 gets the 404.
  if (path == "/echo" || path == "/upload") {
    co_await Reply(s, 200, echo, "", head);
  } else if (target.starts_with("/stream/")) {
    const uint64_t size = std::stoull(target.substr(8));
    co_await StreamOut(s, size, target.ends_with("?chunked"));
  } else if (target.starts_with("/redirect/")) {
    // The number counts the redirects still to come: /redirect/2 leads to /redirect/1 and then to
    // /redirect/0, which answers 200.
    const int left = std::stoi(target.substr(10));
    if (left == 0) co_await Reply(s, 200, "arrived");
    const std::string next = "/redirect/" + std::to_string(left - 1);
    if (left > 0) co_await Redirect(s, 302, next);
  } else if (target == "/loop") {
    co_await Redirect(s, 302, "/loop");
  } else if (target == "/see-other") {
    co_await Redirect(s, 303, "/echo");
  } else if (target == "/temporary") {
    const std::string absolute = "http://127.0.0.1:" + std::to_string(port) + "/echo";
    co_await Redirect(s, 307, absolute);
  } else if (target == "/moved") {
    co_await Redirect(s, 301, "/echo");
  } else if (target == "/interim") {
    // Both answers go out in one write, so the final head may already be in the client's buffer
    // when it finishes with the 100, and must not be dropped along with it.
    constexpr std::string_view kAnswer =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    co_await asio::async_write(s, asio::buffer(kAnswer), kTuple);
  } else if (target == "/upgrade") {
    // The 101 head and the first bytes of the new protocol in one write.
    constexpr std::string_view kSwitch =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly";
    auto [we, wn] = co_await asio::async_write(s, asio::buffer(kSwitch), kTuple);
    if (we) co_return;
    char raw[4096];
    buf.consume(buf.size());
    for (;;) {
      auto [re, rn] = co_await s.async_read_some(asio::buffer(raw), kTuple);
      if (re) co_return;
      auto [e2, n2] = co_await asio::async_write(s, asio::buffer(raw, rn), kTuple);
      if (e2) co_return;
    }
  } else if (target == "/silent") {
    char sink[512];
    for (;;) {  // never answers; ends when the client goes
      auto [re, rn] = co_await s.async_read_some(asio::buffer(sink), kTuple);
      if (re) co_return;
    }
  } else {
    co_await Reply(s, 404, "no such page");
  }
}

class LocalServer {
 public:
  explicit LocalServer(std::shared_ptr<ssl::context> tls = nullptr) {
    auto& io = tuv::test_util::TestIo();
    const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    acc_ = std::make_shared<tcp::acceptor>(asio::make_strand(io), loopback);
    port_ = acc_->local_endpoint().port();
    asio::co_spawn(acc_->get_executor(), Accept(acc_, std::move(tls)), asio::detached);
  }
  ~LocalServer() {
    asio::post(acc_->get_executor(), [a = acc_] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  uint16_t port() const { return port_; }
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  static asio::awaitable<void> Accept(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<ssl::context> tls) {
    const uint16_t port = acc->local_endpoint().port();
    for (;;) {
      auto strand = asio::make_strand(tuv::test_util::TestIo());  // GCC 12 and co_await: see README
      auto [ec, sock] = co_await acc->async_accept(strand, kTuple);
      if (ec) co_return;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Connection(std::move(sock), tls, port), asio::detached);
    }
  }
  static asio::awaitable<void> Connection(tcp::socket sock, std::shared_ptr<ssl::context> tls, uint16_t port) {
    if (!tls) {
      co_await Serve(sock, port);
      co_return;
    }
    ssl::stream<tcp::socket> s(std::move(sock), *tls);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await Serve(s, port);
  }

  std::shared_ptr<tcp::acceptor> acc_;
  uint16_t port_ = 0;
};

struct HttpClientTest : ::testing::Test {
  static void SetUpTestSuite() { tuv::test_util::TestRuntime(); }
  LocalServer server;
};

// ---- buffered exchanges ----

TEST_F(HttpClientTest, BufferedExchanges) {
  const std::string hp = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::string method, url, body;
    ClientOptions opts;
    unsigned status;
    std::string body_starts;  // of the answer
  };
  ClientOptions via;
  // The connection goes to the local server while the URL names example.invalid, a name reserved
  // never to resolve, so that case passes only if the URL's host is not looked up.
  via.connect_to = hp;
  const std::vector<Case> cases = {
      {"get", "GET", server.url("/echo"), "", {}, 200, "GET /echo host=" + hp + " framing=none bytes=0\n"},
      {"post", "POST", server.url("/echo"), "hello", {}, 200,
       "POST /echo host=" + hp + " framing=length bytes=5\nhello"},
      {"empty post", "POST", server.url("/echo"), "", {}, 200, "POST /echo host=" + hp + " framing=length bytes=0"},
      {"head", "HEAD", server.url("/echo"), "", {}, 200, ""},
      {"chunked answer", "GET", server.url("/stream/100000?chunked"), "", {}, 200, "abcdefghijklmnopqrstuvwxyzab"},
      {"interim answer skipped", "GET", server.url("/interim"), "", {}, 200, "ok"},
      {"connect_to keeps the URL's host", "GET", "http://example.invalid:81/echo?q=1", "", via, 200,
       "GET /echo?q=1 host=example.invalid:81 "},
      {"not found", "GET", server.url("/nothing"), "", {}, 404, "no such page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(web::Do(ClientRequest{c.method, c.url, {}, c.body}, c.opts));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), c.status);
    EXPECT_TRUE(r->body.starts_with(c.body_starts)) << r->body;
    // An empty body_starts matches whatever came back, so the HEAD case needs its own check that
    // there is no body.
    if (c.method == "HEAD") {
      EXPECT_EQ(r->body, "");
      EXPECT_NE(r->head[http::field::content_length], "0");  // the length a GET would get
    }
    if (c.name == std::string("chunked answer")) {
      EXPECT_EQ(r->body.size(), 100000u);
    }
  }
}

// The cap counts redirects followed, not requests: /redirect/3 with a cap of 3 takes four requests
// and succeeds, while /loop fails when a fourth redirect would be needed. With a cap of 0 the 302
// itself is the answer. A 301 after POST is handed back even though the cap is 5.
TEST_F(HttpClientTest, Redirects) {
  struct Case {
    const char* name;
    std::string method, path, body;
    int max_redirects;
    std::string want;  // the answer's body start, or "error: <text>"
    std::string final_path;
  };
  const std::vector<Case> cases = {
      {"not followed by default", "GET", "/redirect/2", "", 0, "moved", "/redirect/2"},
      {"followed when asked", "GET", "/redirect/2", "", 5, "arrived", "/redirect/0"},
      {"exactly the cap", "GET", "/redirect/3", "", 3, "arrived", "/redirect/0"},
      {"a loop stops at the cap", "GET", "/loop", "", 3, "error: stopped after 3 redirects", ""},
      {"303 turns POST into GET", "POST", "/see-other", "data", 5, "GET /echo host=", "/echo"},
      {"307 keeps POST and its body", "POST", "/temporary", "data", 5, "POST /echo host=", "/echo"},
      {"301 after POST is the answer", "POST", "/moved", "data", 5, "moved", "/moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.max_redirects = c.max_redirects;
    auto r = run(web::Do(ClientRequest{c.method, server.url(c.path), {}, c.body}, o));
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want.substr(7));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->body.starts_with(c.want)) << r->body;
    EXPECT_EQ(r->url, server.url(c.final_path));
    if (c.name == std::string("303 turns POST into GET")) {
      EXPECT_NE(r->body.find("bytes=0"), std::string::npos);
    }
    if (c.name == std::string("307 keeps POST and its body")) {
      EXPECT_TRUE(r->body.ends_with("\ndata")) << r->body;
    }
  }
}

TEST_F(HttpClientTest, FailuresComeBackAsValues) {
  uint16_t closed_port;
  {
    // Binding a port and closing it again at the end of this scope gives a number on which nothing
    // listens, so a connection to it is refused.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  const std::string refused_at = "127.0.0.1:" + std::to_string(closed_port);
  ClientOptions timed;
  timed.timeout = std::chrono::milliseconds(300);
  ClientOptions small;
  small.body_limit = 1000;
  struct Case {
    const char* name;
    std::string url;
    ClientOptions opts;
    std::string error;  // the message starts with this
  };
  // The two 5000-byte streams meet the 1000-byte cap differently: the first announces its length
  // in the head, while the second announces none, so its size shows only by counting as the chunks
  // arrive.
  const std::vector<Case> cases = {
      {"connection refused", "http://" + refused_at + "/", {}, "connect " + refused_at + ": Connection refused"},
      {"no answer within the time limit", server.url("/silent"), timed, "timeout"},
      {"declared body over the cap", server.url("/stream/5000"), small, "response body exceeds 1000 bytes"},
      {"chunked body over the cap", server.url("/stream/5000?chunked"), small, "response body exceeds 1000 bytes"},
      {"scheme", "ftp://127.0.0.1/", {}, "url ftp://127.0.0.1/: unsupported scheme"},
      {"host", "http://bad%0d%0ahost/", {}, "url http://bad%0d%0ahost/: invalid host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(web::Do(ClientRequest{"GET", c.url, {}, ""}, c.opts));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // A body cap the answer fits exactly is no failure.
  small.body_limit = 5000;
  auto fits = run(web::Do(ClientRequest{"GET", server.url("/stream/5000"), {}, ""}, small));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->body.size(), 5000u);
}

// ---- streamed exchanges ----

asio::awaitable<Result<std::string>> Upload(std::string url, std::optional<uint64_t> length, uint64_t total) {
  // Runs one exchange from start to end: open, head, body pieces, Finish, then the answer's head
  // and body, stopping at the first error. Without a length the request goes out chunked. opts and
  // none are named locals for the GCC 12 reason given above Reply.
  const ClientOptions opts;
  const http::fields none;
  auto ex = co_await HttpExchange::Open(url, opts);
  if (!ex) co_return fail(ex.error());
  auto head = co_await ex->WriteHead("PUT", none, length);
  if (!head) co_return fail(head.error());
  std::vector<char> piece(40000);
  // off moves by a full piece even after the short last one, which simply ends the loop:
  // 52,428,800 bytes make 1,310 pieces of 40,000 and one of 28,800.
  for (uint64_t off = 0; off < total; off += piece.size()) {
    const size_t len = std::min<uint64_t>(piece.size(), total - off);
    for (size_t i = 0; i < len; i++) piece[i] = Pattern(off + i);
    auto sent = co_await ex->WriteBody(std::span<const char>(piece.data(), len));
    if (!sent) co_return fail(sent.error());
  }
  auto done = co_await ex->Finish();
  if (!done) co_return fail(done.error());
  auto res = co_await ex->ReadHead();
  if (!res) co_return fail(res.error());
  std::string body;
  char buf[1024];
  for (;;) {
    auto n = co_await ex->ReadBody(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  if (ex->read_buffer_capacity() > web::kReadBuffer) co_return fail("read buffer grew");
  co_return body;
}

struct Downloaded {
  uint64_t bytes = 0;
  bool pattern_ok = true;
  size_t max_capacity = 0;
};

asio::awaitable<Result<Downloaded>> Download(std::string url) {
  const ClientOptions opts;
  const http::fields none;
  auto ex = co_await HttpExchange::Open(url, opts);
  if (!ex) co_return fail(ex.error());
  auto head = co_await ex->WriteHead("GET", none, 0);
  if (!head) co_return fail(head.error());
  auto done = co_await ex->Finish();
  if (!done) co_return fail(done.error());
  auto res = co_await ex->ReadHead();
  if (!res) co_return fail(res.error());
  Downloaded d;
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto n = co_await ex->ReadBody(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    // This check must come before d.bytes moves on, since d.bytes is the offset of buf[0] in the
    // whole stream.
    for (size_t i = 0; i < *n; i++) d.pattern_ok = d.pattern_ok && buf[i] == Pattern(d.bytes + i);
    d.bytes += *n;
    // The capacity is sampled after each read, so growth in the middle of the transfer is caught
    // even if the buffer shrinks again.
    d.max_capacity = std::max(d.max_capacity, ex->read_buffer_capacity());
  }
  co_return d;
}

// Moves kBig bytes up and down with each kind of framing. On the way up the server does the
// checking: a damaged byte adds " pattern=broken" to its answer and a missing one changes the
// count, so comparing the full line covers both.
TEST_F(HttpClientTest, StreamsFiftyMebibytesBothWaysWithBoundedBuffers) {
  const std::string hp = "127.0.0.1:" + std::to_string(server.port());
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    auto up = run(Upload(server.url("/upload"), chunked ? std::nullopt : std::optional<uint64_t>(kBig), kBig));
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(*up, "PUT /upload host=" + hp + " framing=" + (chunked ? "chunked" : "length") +
                       " bytes=" + std::to_string(kBig) + "\n");

    auto down = run(Download(server.url("/stream/" + std::to_string(kBig) + (chunked ? "?chunked" : ""))));
    ASSERT_TRUE(down) << down.error().message();
    EXPECT_EQ(down->bytes, kBig);
    EXPECT_TRUE(down->pattern_ok);
    EXPECT_LE(down->max_capacity, web::kReadBuffer);
  }
}

TEST_F(HttpClientTest, RequestBodyMustMatchItsLength) {
  // The head promises 3 bytes. Writing 4 is refused, and Finish still reports too few, so the
  // refused write did not count as those 3. check stays a named local because the coroutine refers
  // to its closure while it runs.
  auto check = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    const std::string url = server.url("/echo");
    const ClientOptions opts;
    const http::fields none;
    auto ex = co_await HttpExchange::Open(url, opts);
    if (!ex) co_return std::pair{ex.error().message(), std::string()};
    auto head = co_await ex->WriteHead("POST", none, 3);
    if (!head) co_return std::pair{head.error().message(), std::string()};
    auto longer = co_await ex->WriteBody(std::string_view("abcd"));
    auto shorter = co_await ex->Finish();
    co_return std::pair{longer ? std::string("accepted") : longer.error().message(),
                        shorter ? std::string("accepted") : shorter.error().message()};
  };
  auto [longer, shorter] = run(check());
  EXPECT_EQ(longer, "request body: longer than its Content-Length");
  EXPECT_EQ(shorter, "request body: shorter than its Content-Length");
}

// ---- 101 and the connection as a Stream ----

struct Taken {
  std::string early, echoed, after_deadline;
  std::string error;
  static Taken Failed(std::string why) {
    Taken t;
    t.error = std::move(why);
    return t;
  }
};

asio::awaitable<Taken> UpgradeAndEcho(std::string url, ClientOptions opts) {
  Taken t;
  auto ex = co_await HttpExchange::Open(url, opts);
  if (!ex) co_return Taken::Failed(ex.error().message());
  http::fields h;
  h.set(http::field::connection, "Upgrade");
  h.set(http::field::upgrade, "echo");
  auto sent = co_await ex->WriteHead("GET", h, 0);
  auto done = co_await ex->Finish();
  auto head = co_await ex->ReadHead();
  if (!sent || !done || !head) co_return Taken::Failed("exchange failed");
  if (head->result_int() != 101) co_return Taken::Failed("status " + std::to_string(head->result_int()));
  auto stream = co_await ex->TakeOver();
  if (!stream) co_return Taken::Failed(stream.error().message());
  auto s = *stream;
  char buf[64];
  // The server sends these 5 bytes in the same write as the 101, so they may already sit in the
  // exchange's buffer; the stream has to hand them out before anything newer from the socket.
  auto first = co_await transport::read_full(*s, std::span<char>(buf, 5));  // came with the head
  t.early.assign(buf, first.n);
  auto w = co_await s->write(std::string_view("ping over the raw connection"));
  if (w.ec) co_return Taken::Failed("write: " + w.ec.message());
  auto back = co_await transport::read_full(*s, std::span<char>(buf, 28));
  t.echoed.assign(buf, back.n);
  // A read deadline ends a read that waits for nothing.
  s->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  // The server has echoed everything and is waiting for more input, so nothing will arrive and
  // only the 50 ms deadline can end this read.
  auto idle = co_await s->read_some(buf);
  t.after_deadline = idle.ec == boost::system::errc::timed_out ? "timed out" : idle.ec.message();
  s->close();
  co_return t;
}

// ---- TLS ----

struct TlsFiles {
  fs::path dir, cert, key;
};

// The certificate is self-signed, so the same file serves as the server's certificate and as the
// client's CA file. It covers the name localhost and the address 127.0.0.1. -nodes leaves the key
// without a passphrase, so it loads without a prompt. An empty cert path signals failure; dir
// stays set so that teardown can still remove it.
TlsFiles MakeCertificate() {
  TlsFiles f;
  f.dir = fs::temp_directory_path() / ("tuv_http_client_" + std::to_string(::getpid()));
  fs::create_directories(f.dir);
  f.cert = f.dir / "cert.pem";
  f.key = f.dir / "key.pem";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + f.key.string() +
                          " -out " + f.cert.string() +
                          " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) f.cert.clear();
  return f;
}

struct HttpsClientTest : ::testing::Test {
  static inline TlsFiles files;
  static inline std::shared_ptr<ssl::context> ctx;
  static void SetUpTestSuite() {
    tuv::test_util::TestRuntime();
    files = MakeCertificate();
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    if (!files.cert.empty()) ctx->use_certificate_chain_file(files.cert.string(), ec);
    if (!files.cert.empty()) ctx->use_private_key_file(files.key.string(), ssl::context::pem, ec);
  }
  static void TearDownTestSuite() { fs::remove_all(files.dir); }
  void SetUp() override { ASSERT_FALSE(files.cert.empty()) << "openssl could not make the test certificate"; }
};

TEST_F(HttpsClientTest, VerifiesTheCertificateAndTheName) {
  LocalServer server(ctx);
  const std::string port = std::to_string(server.port());
  ClientOptions trusted;
  trusted.ca_file = files.cert.string();
  ClientOptions trusted_via = trusted;
  trusted_via.connect_to = "127.0.0.1:" + port;
  ClientOptions untrusted_via;
  untrusted_via.connect_to = "127.0.0.1:" + port;
  ClientOptions insecure_via = untrusted_via;
  insecure_via.insecure_skip_verify = true;
  struct Case {
    const char* name;
    std::string url;
    ClientOptions opts;
    std::string want;  // body start, or "error: <start of the message>"
  };
  // The third case has a matching name but no CA file, and the fourth trusts the certificate but
  // asks for a name that is not in it. The last has neither and passes only because verification
  // is off. other.test is a reserved name, so connect_to supplies the real address.
  const std::vector<Case> cases = {
      {"trusted by name", "https://localhost:" + port + "/echo", trusted, "GET /echo host=localhost:" + port},
      {"trusted by address", "https://127.0.0.1:" + port + "/echo", trusted, "GET /echo host=127.0.0.1:" + port},
      {"not trusted without the CA file", "https://localhost:" + port + "/echo", {},
       "error: tls: certificate verify failed"},
      {"another name than the certificate's", "https://other.test:" + port + "/echo", trusted_via,
       "error: tls: certificate verify failed (hostname mismatch)"},
      {"verification skipped when asked", "https://other.test:" + port + "/echo", insecure_via,
       "GET /echo host=other.test:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(web::Do(ClientRequest{"GET", c.url, {}, ""}, c.opts));
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.want.substr(7))) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->body.starts_with(c.want)) << r->body;
  }
}

// Takes the same upgrade through TCP and through TLS, since the stream from TakeOver must behave
// alike on both: early bytes first, then the echo, then a read ended by its deadline.
TEST_F(HttpsClientTest, UpgradedConnectionsBecomeStreams) {
  LocalServer plain;
  LocalServer tls(ctx);
  ClientOptions trusted;
  trusted.ca_file = files.cert.string();
  const struct {
    const char* name;
    std::string url;
    ClientOptions opts;
  } cases[] = {
      {"plain", plain.url("/upgrade"), {}},
      {"tls", "https://localhost:" + std::to_string(tls.port()) + "/upgrade", trusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = run(UpgradeAndEcho(c.url, c.opts));
    ASSERT_EQ(t.error, "");
    EXPECT_EQ(t.early, "early");
    EXPECT_EQ(t.echoed, "ping over the raw connection");
    EXPECT_EQ(t.after_deadline, "timed out");
  }
}

}  // namespace
}  // namespace tuv
