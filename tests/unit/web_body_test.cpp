// Streamed request and response bodies through a real server on 127.0.0.1, with blocking
// clients on the test's thread.

#include <gtest/gtest.h>

#include <string>

#include "eventually.hpp"
#include "web_stream_util.hpp"

using namespace tuv;
using namespace tuv::web_stream_util;
using namespace std::chrono_literals;
namespace http = web::http;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tuv::test_util::eventually;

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

