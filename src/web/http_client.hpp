#pragma once
// The HTTP(S) client: HTTP/1.1 over TCP or TLS, one connection per exchange, used by the
// reverse proxy, the self-update download and the release check.
//
// Two ways to use it, both coroutines on the caller's executor that return errors as
// values:
//
//   Do(req, opts)   the buffered call: a string body goes out, the whole answer comes
//                   back (its body at most opts.body_limit bytes); follows redirects
//                   only when opts.max_redirects says so.
//
//   HttpExchange    the streamed exchange, for bodies of any size:
//                     auto ex = co_await HttpExchange::Open(url, opts);
//                     co_await ex->WriteHead("PUT", headers, size);   // nullopt: chunked
//                     co_await ex->WriteBody(piece);  ...              // as often as needed
//                     co_await ex->Finish();
//                     auto head = co_await ex->ReadHead();
//                     for (;;) { auto n = co_await ex->ReadBody(buf); if (!n || *n == 0) break; ... }
//                   One operation at a time, in this order. Nothing is buffered beyond
//                   one read buffer (kReadBuffer) and the caller's own pieces: a slow
//                   reader or writer slows the transfer.
//                   After a 101 answer TakeOver() hands the connection out as a
//                   transport::Stream, bytes that arrived behind the head first.
//
// TLS verifies the server's certificate against the system trust store (and opts.ca_file
// when given) and its name against the URL's host, which also goes out as SNI and in the
// Host header; opts.connect_to only changes where the connection is made. TLS contexts
// are made once per CA file for the whole process.
//
// Time limits: opts.connect_timeout bounds resolving, connecting and the TLS handshake;
// opts.timeout bounds the whole exchange (Do: redirects included) and fails it with
// "timeout". Internally every operation of one connection runs on its own strand, so the
// deadline timer and the I/O never race on a multi-threaded executor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "base/result.hpp"
#include "transport/stream.hpp"

namespace tuv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using ResponseHead = http::response_header<>;

// The read buffer of one exchange: response heads larger than this are refused, and it
// is all the client ever holds of a streamed body.
inline constexpr size_t kReadBuffer = 64 * 1024;

struct ClientOptions {
  // Resolving, connecting and the TLS handshake together; zero: no limit of their own.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The whole exchange, from Open (or Do) to the end of the body; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // "host:port" to connect to instead of the URL's host and port; the URL's host stays
  // the Host header, the TLS server name and the name the certificate must carry.
  std::string connect_to;
  // A PEM file of further trusted certificates (a private release server's CA).
  std::string ca_file;
  // Accepts any certificate. Only for tests and servers reached by other means of trust.
  bool insecure_skip_verify = false;
  // Do only: redirects followed (GET and HEAD on 301, 302, 303, 307 and 308; any method
  // on 303, which becomes GET; 307 and 308 keep another method and its body). Zero: the
  // redirect itself is the answer.
  int max_redirects = 0;
  // Do only: the largest response body kept; a longer one fails the call.
  uint64_t body_limit = 32ull << 20;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  http::fields headers;  // Host and the body's framing are set by the client
  std::string body;
};

struct ClientResponse {
  ResponseHead head;
  std::string body;
  std::string url;  // the URL that gave this answer (after redirects)
  unsigned status() const { return head.result_int(); }
};

// The buffered exchange.
asio::awaitable<Result<ClientResponse>> Do(ClientRequest req, ClientOptions opts = {});

class HttpExchange {
 public:
  // Connects to the URL's server (or opts.connect_to), with TLS for https://.
  static asio::awaitable<Result<HttpExchange>> Open(std::string_view url, ClientOptions opts = {});

  HttpExchange(HttpExchange&&) noexcept;
  HttpExchange& operator=(HttpExchange&&) noexcept;
  ~HttpExchange();  // closes the connection unless it was taken over

  // Sends the request line and headers: the target is the URL's path and query, Host is
  // the URL's host. content_length: the body's exact size (0 for none); nullopt: the
  // body goes chunked.
  asio::awaitable<Result<void>> WriteHead(std::string_view method, const http::fields& headers,
                                          std::optional<uint64_t> content_length);
  // Sends one piece of the body (empty pieces are skipped).
  asio::awaitable<Result<void>> WriteBody(std::span<const char> piece);
  // Ends the body (the last chunk; with a Content-Length, checks that all of it went).
  asio::awaitable<Result<void>> Finish();

  // Reads the response head; interim answers (100 Continue, ...) are skipped, a 101 is
  // returned.
  asio::awaitable<Result<ResponseHead>> ReadHead();
  // Reads the next piece of the body into buf: the number of bytes, 0 at the end.
  asio::awaitable<Result<size_t>> ReadBody(std::span<char> buf);

  // After a 101 answer: the connection as a Stream (bytes already read behind the head
  // come first); the exchange's time limit no longer applies, the Stream's deadlines do.
  // The exchange has no connection afterwards.
  asio::awaitable<Result<transport::StreamPtr>> TakeOver();

  // The URL as parsed (for redirects and messages).
  const std::string& url() const;
  // The bytes the read buffer holds room for (it never grows past kReadBuffer).
  size_t read_buffer_capacity() const;

 private:
  struct Impl;
  friend asio::awaitable<Result<ClientResponse>> Do(ClientRequest req, ClientOptions opts);
  explicit HttpExchange(std::shared_ptr<Impl> impl);
  static asio::awaitable<Result<HttpExchange>> OpenAt(std::string_view url, ClientOptions opts,
                                                      std::optional<std::chrono::steady_clock::time_point> deadline);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tuv::web
