#pragma once
// Reading an HTTP/1.1 answer with Beast's parser over any stream Beast reads from: the
// head (interim answers skipped, a 101 kept) and then the body, piece by piece, straight
// into the caller's buffer. The HTTP client reads its answers with these; nothing here
// knows of sockets, TLS or time limits.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/awaitable.hpp"

namespace tuv::web {

using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// Reads heads into a fresh parser until one is no interim answer (1xx other than 101).
// header_limit bounds each head; head_method: the request was HEAD (no body follows).
template <class S>
boost::asio::awaitable<boost::system::error_code> ReadResponseHead(S& s, boost::beast::flat_buffer& rbuf,
                                                                   std::optional<ResponseParser>& parser,
                                                                   size_t header_limit, bool head_method) {
  namespace http = boost::beast::http;
  for (;;) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(header_limit));
    parser->body_limit(boost::none);  // the caller reads the body piece by piece
    parser->skip(head_method);
    auto [ec, n] = co_await http::async_read_header(s, rbuf, *parser, kTuple);
    if (ec) co_return ec;
    const unsigned status = parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;  // interim answers
    co_return boost::system::error_code{};
  }
}

// The next piece of the body into buf (not empty): the bytes read, 0 at the body's end.
template <class S>
boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> ReadResponseBody(
    S& s, boost::beast::flat_buffer& rbuf, ResponseParser& parser, std::span<char> buf) {
  namespace http = boost::beast::http;
  for (;;) {
    if (parser.is_done()) co_return std::pair{boost::system::error_code{}, size_t{0}};
    auto& body = parser.get().body();
    body.data = buf.data();
    body.size = buf.size();
    auto [ec, n] = co_await http::async_read_some(s, rbuf, parser, kTuple);
    const size_t got = buf.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec && ec != http::error::need_buffer) co_return std::pair{ec, size_t{0}};
    if (got > 0) co_return std::pair{boost::system::error_code{}, got};
  }
}

}  // namespace tuv::web
