// The HTTP messages of the proxies, without network: request rewriting, the request head
// writer and parser, cache keys, the readers that frame requests and responses, and the
// server name the host proxy reads from a ClientHello that arrives in pieces.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "proxy/http_message.hpp"
#include "transport/client_hello.hpp"
#include "transport/memory_stream.hpp"
#include "client_hello_util.hpp"
#include "transport_test_util.hpp"

namespace tuv::proxy {
namespace {

using transport::MemoryStream;
using transport::test_util::RunCo;
using transport::test_util::RunVoid;

// ---- request rewriting ----

RequestHead Head(std::string host, std::vector<std::pair<std::string, std::string>> fields) {
  RequestHead r;
  r.method = "GET";
  r.target = "/a/b.js?x=1";
  r.host = std::move(host);
  for (auto& [k, v] : fields) r.fields.Add(k, v);
  return r;
}

TEST(ChangeHostAndHeaderTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string host_change, header_change, remote;
    bool add_origin;
    std::string want_host;
    std::vector<std::pair<std::string, std::string>> want;  // every field, in order
  };
  const std::vector<Case> cases = {
      {"origin headers from the remote address", {}, "", "", "192.0.2.7:5555", true, "a.test",
       {{"X-Forwarded-For", "192.0.2.7"}, {"X-Real-IP", "192.0.2.7"}}},
      {"an earlier X-Forwarded-For goes first; X-Real-IP is the peer alone", {{"X-Forwarded-For", "10.0.0.1"}}, "",
       "", "192.0.2.7:1", true, "a.test", {{"X-Forwarded-For", "10.0.0.1, 192.0.2.7"}, {"X-Real-IP", "192.0.2.7"}}},
      {"several earlier values are joined", {{"x-forwarded-for", "10.0.0.1"}, {"X-Forwarded-For", "10.0.0.2"}}, "",
       "", "192.0.2.7:1", true, "a.test",
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 192.0.2.7"}, {"X-Real-IP", "192.0.2.7"}}},
      {"a sender's X-Real-IP is replaced, not added to", {{"X-Real-IP", "10.9.9.9"}, {"x-real-ip", "10.8.8.8"}}, "",
       "", "192.0.2.7:1", true, "a.test", {{"X-Real-IP", "192.0.2.7"}, {"X-Forwarded-For", "192.0.2.7"}}},
      {"no origin headers without add-origin", {{"X-Forwarded-For", "10.0.0.1"}}, "", "", "192.0.2.7:1", false,
       "a.test", {{"X-Forwarded-For", "10.0.0.1"}}},
      {"host change", {}, "inner.lan:8080", "", "1.2.3.4:1", false, "inner.lan:8080", {}},
      {"header change: canonical name, value as it stands, replaces",
       {{"x-token", "old"}, {"Accept", "*/*"}, {"X-TOKEN", "older"}}, "", "x-token: new\nx-extra-flag:1", "1.2.3.4:1",
       false, "a.test", {{"X-Token", " new"}, {"Accept", "*/*"}, {"X-Extra-Flag", "1"}}},
      {"a line whose value holds a colon is ignored; so are lines without one", {}, "",
       "X-Url:http://x\nnocolon\nX-Ok:yes", "1.2.3.4:1", false, "a.test", {{"X-Ok", "yes"}}},
      {"CR LF line ends, bad names and control characters", {}, "", "X-A:1\r\nBad Name:2\nX-B:3\r4\n:5", "1.2.3.4:1",
       false, "a.test", {{"X-A", "1"}}},
      {"no Host or body framing from header changes", {{"Content-Length", "3"}}, "",
       "host:evil\ncontent-length:99\nTransfer-Encoding:chunked\nuser-agent:ua", "1.2.3.4:1", false, "a.test",
       {{"Content-Length", "3"}, {"User-Agent", "ua"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead r = Head("a.test", c.fields);
    ChangeHostAndHeader(r, c.host_change, c.header_change, c.remote, c.add_origin);
    EXPECT_EQ(r.host, c.want_host);
    std::vector<std::pair<std::string, std::string>> got;
    for (size_t i = 0; i < r.fields.Size(); i++) got.emplace_back(r.fields[i].name, r.fields[i].value);
    EXPECT_EQ(got, c.want);
  }
}

TEST(RequestHeadTest, WrittenInHttp11FormWithDefaultUserAgent) {
  RequestHead r = Head("a.test", {{"Accept", "*/*"}});
  r.target = "http://a.test:81/p?q=1";
  r.version = 10;
  std::string out;
  WriteRequestHead(r, out);
  EXPECT_EQ(out, "GET /p?q=1 HTTP/1.1\r\nHost: a.test\r\nUser-Agent: " + std::string(kDefaultUserAgent) +
                     "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // the framing line stands in for any framing fields; a User-Agent stays
  RequestHead c = Head("b", {{"user-agent", "curl"}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}});
  c.chunked = true;
  c.framing = "Transfer-Encoding: chunked\r\n";
  out.clear();
  WriteRequestHead(c, out);
  EXPECT_EQ(out, "GET /a/b.js?x=1 HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\nuser-agent: curl\r\n\r\n");
}

TEST(CacheKeyTest, HostJoinedWithCleanedPath) {
  EXPECT_EQ(CacheKey("a.test", "/x/./y/../z.js"), "a.test/x/z.js");
  EXPECT_EQ(CacheKey("*.test", "//s.css"), "*.test/s.css");
  EXPECT_EQ(CacheKey("a.test", "/"), "a.test");
  EXPECT_EQ(CleanPath("/../a/"), "/a");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
  RequestHead r;
  r.target = "/d%20ir/f.js?v=%2E";
  EXPECT_EQ(r.Path(), "/d ir/f.js");
}

TEST(ProxyHead, ParsedHeadAndHostAddress) {
  auto head = ParseRequestHead("PUT /p?q=1 HTTP/1.0\r\nHost: h\r\nX-Y: z\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "PUT");
  EXPECT_EQ(head->target, "/p?q=1");
  EXPECT_EQ(head->version, 10u);
  EXPECT_EQ(head->host, "h");
  EXPECT_EQ(head->fields.Get("x-y"), "z");
  // an ambiguous body framing is marked, for the caller to refuse
  auto bad = ParseRequestHead("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->bad_framing);
  EXPECT_EQ(bad->host, "h");
  EXPECT_FALSE(head->bad_framing);
  // a large declared body is no reason to refuse the head (uploads pass on, streamed)
  auto upload = ParseRequestHead("POST /upgrade HTTP/1.1\r\nHost: h\r\nContent-Length: 26214400\r\n\r\n");
  ASSERT_TRUE(upload) << upload.error().message();
  EXPECT_FALSE(upload->bad_framing);

  EXPECT_EQ(HostAddress("example.org"), "example.org:80");
  EXPECT_EQ(HostAddress("example.org:8080"), "example.org:8080");
  EXPECT_EQ(HostAddress("[::1]:8080"), "[::1]:8080");
  // Not a URL: returned as it is.
  EXPECT_EQ(HostAddress("bad%zzhost"), "bad%zzhost");
}

// ---- framing ----

TEST(RequestReaderTest, PipelinedRequestsWithBodiesComeOutOneByOne) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string input =
        "POST /up HTTP/1.1\r\nHost: a.test:8080\r\nContent-Length: 5\r\n\r\nhello"
        "PUT /c HTTP/1.1\r\nHost: b.test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "GET http://c.test/abs?q HTTP/1.1\r\nHost: ignored\r\n\r\n";
    MemoryStream src(ex, input, 7);  // small reads: heads and chunks split everywhere
    RequestReader rd;
    RequestHead h;
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; i++) {
      EXPECT_TRUE(co_await rd.ReadHead(src, h));
      std::string body, piece;
      rd.TakeBuffered(body);
      while (!rd.done()) {
        EXPECT_TRUE(co_await rd.NextBodyPiece(src, piece));
        body += piece;
      }
      bodies.push_back(h.method + " " + h.host + " " + body);
    }
    EXPECT_EQ(bodies[0], "POST a.test:8080 hello");
    EXPECT_EQ(bodies[1], "PUT b.test 3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(bodies[2], "GET c.test ");
    EXPECT_TRUE(h.fields.Get("Host").empty());  // the Host is not among the fields
    EXPECT_FALSE(co_await rd.ReadHead(src, h));
    EXPECT_TRUE(rd.eof());
  });
}

TEST(RequestReaderTest, BadOrOversizedHeadsFail) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RequestHead h;
    {
      MemoryStream src(ex, "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kMaxRequestHead, 'x') + "\r\n\r\n");
      RequestReader rd;
      EXPECT_FALSE(co_await rd.ReadHead(src, h));
      EXPECT_FALSE(rd.eof());
    }
    {
      MemoryStream src(ex, "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n");
      RequestReader rd;
      EXPECT_FALSE(co_await rd.ReadHead(src, h));
    }
    {
      MemoryStream src(ex, "GET / HT");  // ends inside a head: not a clean end
      RequestReader rd;
      EXPECT_FALSE(co_await rd.ReadHead(src, h));
      EXPECT_FALSE(rd.eof());
    }
  });
}

// Framing that two readers could take differently is refused; what is accepted reaches
// the device as exactly one framing line of the proxy's own.
TEST(RequestReaderTest, AmbiguousBodyFramingIsRefused) {
  struct Case {
    std::string framing_fields;
    std::string forwarded;  // "" with refused: the head is refused
    bool refused;
  };
  const std::vector<Case> cases = {
      {"Content-Length: 3\r\n", "Content-Length: 3\r\n", false},
      {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: gzip, chunked\r\n", "Transfer-Encoding: gzip, chunked\r\n", false},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "", true},
      {"", "", false},
      {"Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n", "", true},
      {"Transfer-Encoding: chunked, identity\r\n", "", true},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "", true},
      {"Transfer-Encoding: identity\r\n", "", true},
      {"Content-Length: 3, 3\r\n", "", true},
      {"Content-Length: 3\r\nContent-Length: 3\r\n", "", true},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", "", true},
  };
  for (const auto& tc : cases) {
    RunVoid([&tc]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      MemoryStream src(ex, "POST /x HTTP/1.1\r\nHost: a\r\n" + tc.framing_fields + "\r\n");
      RequestReader rd;
      RequestHead h;
      const bool read = static_cast<bool>(co_await rd.ReadHead(src, h));
      EXPECT_EQ(read, !tc.refused) << tc.framing_fields;
      EXPECT_EQ(h.bad_framing, tc.refused) << tc.framing_fields;
      if (!read) co_return;
      std::string out;
      WriteRequestHead(h, out);
      EXPECT_EQ(out, "POST /x HTTP/1.1\r\nHost: a\r\nUser-Agent: " + std::string(kDefaultUserAgent) + "\r\n" +
                         tc.forwarded + "\r\n")
          << tc.framing_fields;
    });
  }
}

TEST(ResponseRelayTest, AnswersAreRelayedAsReceivedOneAtATime) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string a = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    const std::string b = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n";  // answer to HEAD: no body
    const std::string c = "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n";
    const std::string d = "HTTP/1.0 200 OK\r\n\r\nuntil the end";
    MemoryStream src(ex, a + b + c + d, 5);
    MemoryStream dst(ex, "");
    ResponseRelay relay;
    ResponseRelay::Outcome out;
    bool overflow = false;
    std::string capture;
    CoarseDeadline t(std::chrono::seconds(5));
    EXPECT_TRUE(co_await relay.Relay(src, dst, false, &capture, 1 << 20, overflow, t, out));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(capture, a);
    EXPECT_EQ(dst.written(), a);
    EXPECT_TRUE(co_await relay.Relay(src, dst, true, nullptr, 0, overflow, t, out));
    EXPECT_EQ(dst.written(), a + b);
    capture.clear();
    EXPECT_TRUE(co_await relay.Relay(src, dst, false, &capture, 10, overflow, t, out));
    EXPECT_EQ(out.status, 404);
    EXPECT_TRUE(overflow);  // over the capture limit: nothing kept
    EXPECT_TRUE(capture.empty());
    EXPECT_TRUE(co_await relay.Relay(src, dst, false, nullptr, 0, overflow, t, out));
    EXPECT_EQ(dst.written(), a + b + c + d);
    EXPECT_EQ(out.written, static_cast<int64_t>(d.size()));
    EXPECT_FALSE(co_await relay.Relay(src, dst, false, nullptr, 0, overflow, t, out));
  });
}

TEST(ResponseRelayTest, AnAnswerCutShortFails) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream src(ex, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    MemoryStream dst(ex, "");
    ResponseRelay relay;
    ResponseRelay::Outcome out;
    bool overflow = false;
    CoarseDeadline t(std::chrono::seconds(5));
    EXPECT_FALSE(co_await relay.Relay(src, dst, false, nullptr, 0, overflow, t, out));
    EXPECT_FALSE(out.write_failed);
    EXPECT_EQ(dst.written(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  });
}

// ---- server name ----

TEST(ServerNameTest, AHelloInPiecesIsReadToItsEndAndKept) {
  RunVoid([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string rec = test_util::HelloRecord("a.example.test", 1800);
    MemoryStream src(ex, rec + "after", 1400);  // one segment would hold only part of it
    auto [name, bytes] = co_await transport::GetServerNameFromClientHello(src);
    EXPECT_EQ(name, "a.example.test");
    EXPECT_EQ(bytes.substr(0, rec.size()), rec);

    MemoryStream plain(ex, test_util::HelloRecord("", 10));
    auto [none, raw] = co_await transport::GetServerNameFromClientHello(plain);
    EXPECT_EQ(none, "");
    EXPECT_FALSE(raw.empty());

    MemoryStream patch(ex, "PATCH /x HTTP/1.1\r\nHost: a.example.test\r\n\r\n");
    auto [n2, b2] = co_await transport::GetServerNameFromClientHello(patch);
    EXPECT_EQ(n2, "");
    EXPECT_EQ(b2, "PATCH /x HTTP/1.1\r\nHost: a.example.test\r\n\r\n");

    MemoryStream shorty(ex, "\x16\x03\x01");
    auto [n3, b3] = co_await transport::GetServerNameFromClientHello(shorty);
    EXPECT_EQ(n3, "");
    EXPECT_EQ(b3, "");
  });
}

}  // namespace
}  // namespace tuv::proxy
