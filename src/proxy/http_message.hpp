#pragma once
// HTTP/1.x messages as the host proxy handles them: request heads parsed from the
// browser, rewritten (host, header changes, origin headers) and written to the device
// in HTTP/1.1 form; bodies and responses streamed with their framing as received, so no
// message is ever held whole in memory (the response cache keeps a bounded copy).
//
// The readers keep one buffer each and parse in place; once warm they allocate nothing
// per message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "transport/buffer_pool.hpp"
#include "transport/stream.hpp"

namespace tuv::proxy {

namespace asio = boost::asio;

// A request head read from the browser is bounded; so is a response head.
inline constexpr size_t kMaxRequestHead = 32768;
inline constexpr size_t kMaxResponseHead = 32768;
// Added to requests that carry no User-Agent.
inline constexpr std::string_view kDefaultUserAgent = "tuvaris-host-proxy/1.1";

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen
// upper case, the rest lower case. A name holding a character that is not allowed in a
// header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// A header name: one or more token characters.
bool ValidHeaderName(std::string_view name);

// Header fields in their order of arrival. Clearing keeps the storage of the strings,
// so a list reused message after message stops allocating.
class HeaderList {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void Clear() { n_ = 0; }
  size_t Size() const { return n_; }
  const Field& operator[](size_t i) const { return fields_[i]; }

  void Add(std::string_view name, std::string_view value);
  // The first value of the name (case-insensitive), "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of the name by one (at the place of the first, else at the end).
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);

 private:
  std::vector<Field> fields_;
  size_t n_ = 0;
};

struct RequestHead {
  std::string method;
  std::string target;  // the request target as sent (RequestURI)
  std::string host;    // the authority of an absolute target, else the Host field
  unsigned version = 11;
  bool chunked = false;
  // The framing line(s) the body is read by ("Transfer-Encoding: ...\r\n" or
  // "Content-Length: N\r\n"), written in place of the request's own framing fields.
  std::string framing;
  // The head was refused for its framing: Transfer-Encoding other than one final
  // "chunked", or several or malformed Content-Length values.
  bool bad_framing = false;
  HeaderList fields;  // every field but Host, Content-Length and Transfer-Encoding

  // The path of the target, percent-escapes decoded (for the cache key).
  std::string Path() const;
};

// Reads after the bytes already in `raw` until they hold a complete request head (up to
// its empty line), keeping every byte read; returns the head's length (raw may hold
// bytes of the body after it). Fails when the stream ends or fails first, or when no
// head ends within max_bytes.
asio::awaitable<Result<size_t>> ReadHeadBytes(transport::Stream& s, std::string& raw,
                                              size_t max_bytes = kMaxRequestHead);
// Parses a complete request head (the parser the host proxy reads requests with). A head
// refused only for its body framing is returned with bad_framing set.
Result<RequestHead> ParseRequestHead(std::string_view head);
// The address a Host names: ":80" appended when it holds no colon.
std::string HostAddress(std::string_view host);

// Rewrites a request on its way to the device:
// 1. a non-empty host change replaces the Host;
// 2. every line of the header change ("Name:value", lines split at line feeds) that
//    splits at ":" into exactly two parts sets the header of the canonical name to the
//    value as it stands (leading spaces kept); other lines are ignored, and so are
//    lines whose name is not a header name or whose value holds control characters (a
//    CR ending the line is dropped first), and lines for Host, Content-Length,
//    Transfer-Encoding and Trailer, which are not written from the header fields;
// 3. the peer address is the remote address up to its first colon;
// 4. with add_origin, X-Forwarded-For is set to the values of an X-Forwarded-For the
//    request already has, joined by ", ", followed by the peer address, and X-Real-IP is
//    set to the peer address alone (a sender's own X-Real-IP is replaced, never added to).
void ChangeHostAndHeader(RequestHead& r, std::string_view host_change, std::string_view header_change,
                         std::string_view remote_addr, bool add_origin);

// The framing line of a request from its Transfer-Encoding codings and Content-Length
// values (each list already split at commas): "" without a body, none when the framing
// is ambiguous (a coding after "chunked", "chunked" missing or repeated, several
// lengths, a length that is not a number).
std::optional<std::string> RequestFraming(const std::vector<std::string>& codings,
                                          const std::vector<std::string>& lengths);

// Appends the head in HTTP/1.1 form: request line with path and query, the Host, a
// default User-Agent when the request has none, the framing line, the other fields, "Connection: close"
// for an HTTP/1.0 request that did not ask to be kept alive.
void WriteRequestHead(const RequestHead& r, std::string& out);

// The request asks to switch protocols (a websocket): "Upgrade" among the Connection
// tokens and an Upgrade field.
bool WantsProtocolSwitch(const RequestHead& r);

// A slash-separated path reduced to its shortest equivalent: repeated slashes become
// one, "." elements go, ".." removes the element before it; "" becomes ".".
std::string CleanPath(std::string_view p);
// The response cache key: the mapping's Host joined with the URL path by "/", cleaned.
std::string CacheKey(std::string_view host, std::string_view path);

// A deadline renewed before each operation of a busy connection, but moved only when it
// would move by more than kDeadlineSlack: a connection's timer is not re-armed on every
// request. An operation may thus fail up to that much earlier than `timeout` after it
// began.
inline constexpr auto kDeadlineSlack = std::chrono::seconds(1);
class CoarseDeadline {
 public:
  explicit CoarseDeadline(std::chrono::steady_clock::duration t) : timeout(t) {}
  void Read(transport::Stream& s) { arm(s, true); }
  void Write(transport::Stream& s) { arm(s, false); }

 private:
  void arm(transport::Stream& s, bool read);
  std::chrono::steady_clock::duration timeout;
  std::chrono::steady_clock::time_point armed{};
};

// Reads requests one after another from the browser connection.
class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the next request head (bytes left over from the previous request first).
  // Fails on the end of the stream, a read error, bad syntax or a head over the limit;
  // eof() tells whether the stream ended cleanly between two requests.
  asio::awaitable<Result<void>> ReadHead(transport::Stream& src, RequestHead& head);
  // After ReadHead: the request's body, with its framing as received, as one piece
  // after another. `out` receives the bytes already buffered (possibly none); each call
  // of NextBodyPiece reads more. done() once the body is complete.
  void TakeBuffered(std::string& out);
  // Every byte read past what was parsed (after a protocol switch they are no HTTP).
  void TakeRest(std::string& out);
  asio::awaitable<Result<void>> NextBodyPiece(transport::Stream& src, std::string& out);
  bool done() const;
  bool eof() const { return eof_; }
  // Whether the last ReadHead failed because the stream failed (not its end, not bad
  // syntax).
  bool stream_error() const { return stream_error_; }
  // Whether it failed because the stream's read deadline passed; ReadHead may then be
  // called again (after the deadline moved) and goes on with the bytes it has.
  bool timed_out() const { return timed_out_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool eof_ = false;
  bool stream_error_ = false;
  bool timed_out_ = false;
};

// Relays the responses of a device stream to the browser, one at a time.
class ResponseRelay {
 public:
  ResponseRelay();
  ~ResponseRelay();
  ResponseRelay(const ResponseRelay&) = delete;
  ResponseRelay& operator=(const ResponseRelay&) = delete;

  struct Outcome {
    int status = 0;
    int64_t written = 0;        // bytes the browser took
    bool write_failed = false;  // the browser side failed (else the device side)
  };
  // Reads one response from src and writes it, as received, to dst; each write may
  // stall as long as write_deadline allows. A response to a HEAD (or CONNECT) request has no
  // body. Interim 1xx responses are passed on and the relay goes on with the final
  // one. With capture set, the bytes are also copied there while they stay within
  // capture_limit (beyond it capture is cleared and capture_overflow set).
  asio::awaitable<Result<void>> Relay(transport::Stream& src, transport::Stream& dst, bool no_body, std::string* capture,
                                      size_t capture_limit, bool& capture_overflow,
                                      CoarseDeadline& write_deadline, Outcome& out);
  // Gives the buffer back to its pool when no bytes of a later response wait in it.
  void Release();
  // Every byte read past the last response (after a 101 they belong to the new protocol).
  void TakeRest(std::string& out);

 private:
  transport::PooledBuffer buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace tuv::proxy
