// Answers from a server, read the way the HTTP client reads them: the head (interim
// answers skipped) and the body piece by piece into a small buffer. The first byte
// tells whether the request was HEAD and how large the pieces are; the rest is what
// the server sent. No piece is larger than the buffer, the body never holds more bytes
// than the server sent, a body framed by Content-Length that ends has that length, and HEAD, 204 and 304
// answers have none.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "fuzz_input.hpp"
#include "web/http_response_reader.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<void> read_answer(beast::test::stream& s, bool head_method, size_t piece, size_t sent) {
  beast::flat_buffer rbuf(4096);
  std::optional<tuv::web::ResponseParser> parser;
  auto ec = co_await tuv::web::ReadResponseHead(s, rbuf, parser, 4096, head_method);
  if (ec) co_return;
  const unsigned status = parser->get().result_int();
  if (status >= 100 && status < 200 && status != 101) __builtin_trap();
  if (status == 101) co_return;
  std::vector<char> buf(piece);
  size_t total = 0;
  for (int i = 0; i < 100000; i++) {
    auto [rec, n] = co_await tuv::web::ReadResponseBody(s, rbuf, *parser, buf);
    if (rec) co_return;
    if (n > piece) __builtin_trap();
    total += n;
    if (total > sent) __builtin_trap();
    if (n == 0) break;
  }
  // 204 and 304 carry no body whatever their Content-Length says
  const bool bodiless = head_method || status == 204 || status == 304;
  if (bodiless && total != 0) __builtin_trap();
  if (auto len = parser->content_length(); len && !bodiless && !parser->chunked() && parser->is_done() &&
                                           total != *len)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  tuv::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const bool head_method = mode & 1;
  const size_t piece = 1 + (mode >> 1);
  const std::string_view answer = in.Rest();
  beast::test::stream s(io);
  s.append(answer);
  s.close_remote();  // the server is done: the answer ends where the input ends
  asio::co_spawn(io, read_answer(s, head_method, piece, answer.size()), asio::detached);
  io.restart();
  io.run();
  return 0;
}
