// WebSocket frames from a browser, read by the server's end with the limits the web
// server's websockets use (a small message limit here, so that it is met). The first
// byte picks the limit, the first line after it is an Origin checked against a Host,
// the rest is the peer's frames. Every message read stays within the limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "fuzz_input.hpp"
#include "web/websocket.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

void check_origin(std::string_view origin) {
  const bool with_host = tuv::web::OriginAllowed(origin, "console.example:8025");
  if (with_host && origin.empty()) __builtin_trap();
  // the check ignores case and a default port on either side
  std::string upper(origin);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (tuv::web::OriginAllowed(upper, "console.example:8025") != with_host) __builtin_trap();
  if (!origin.empty() && origin.find('/') == std::string_view::npos && !tuv::web::OriginAllowed(origin, origin))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_context io;
  tuv::fuzz::Input in(data, size);
  tuv::web::WebSocketOptions o;
  o.max_message = 16 + in.Byte() * 64;
  check_origin(in.Line());
  const std::string_view frames = in.Rest();

  beast::test::stream server(io), client(io);
  server.connect(client);
  websocket::stream<beast::test::stream&> ws(server);
  tuv::web::ApplyReadLimits(ws, o);
  // the upgrade itself is no input here: a fixed, valid one
  server.append(
      "GET /v1/ws HTTP/1.1\r\nHost: console.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  beast::error_code ec;
  ws.accept(ec);
  if (ec) __builtin_trap();
  server.append(frames);
  client.close();  // the server's end reads the frames, then the end of the stream
  beast::flat_buffer buf;
  for (int i = 0; i < 64; i++) {
    buf.clear();
    ws.read(buf, ec);
    if (ec) break;
    if (buf.size() > o.max_message) __builtin_trap();
  }
  return 0;
}
