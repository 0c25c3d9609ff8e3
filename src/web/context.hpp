#pragma once
// Context: one request on its way through the handler chain. It carries the request,
// the path parameters, the per-request values (trace id, token facts, ...), the logging
// context and the response being built. Handlers and middleware are coroutines over it:
//
//   HandlerFunc mw = [](Context& c) -> asio::awaitable<void> { ...; co_await c.Next(); ... };
//
// The response is buffered in `res` and written by the router once the chain is done,
// so middleware may still look at and change it after Next().
//
// This header names the messages without Beast (web/http_fwd.hpp): handlers use the
// methods below; a unit that works on c.req and c.res themselves includes web/server.hpp.

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/result.hpp"
#include "domain/reason.hpp"
#include "web/http_fwd.hpp"

namespace tuv::web {

// The web layer answers with the services' vocabulary (domain/reason.hpp).
using domain::Empty;

class Context;
using HandlerFunc = std::function<asio::awaitable<void>(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// Keys of per-request values shared between modules.
inline constexpr std::string_view kTraceIDKey = "TRACE_ID_KEY";
inline constexpr std::string_view kResponseErrKey = "responseErr";
inline constexpr std::string_view kTokenKey = "token";
inline constexpr std::string_view kMetricsKey = "MetricsKey";

// Decoded key/value pairs of a query string or form body, in their order.
using Values = std::vector<std::pair<std::string, std::string>>;
// Parses "a=1&b=x+y&c=%41": '+' is a space, %XX escapes are decoded; a pair with a
// broken escape is skipped.
Values ParseQuery(std::string_view raw);
// Percent-decoding of a URL path ('+' stays '+'); nullopt on a broken escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Percent-decoding with '+' as space; nullopt on a broken escape.
std::optional<std::string> QueryUnescape(std::string_view s);

// Case-insensitive (ASCII) substring test, as header values are compared.
bool IContains(std::string_view hay, std::string_view needle);

class Context {
 public:
  explicit Context(Exchange& ex);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  std::unique_ptr<Response> res_;  // before `res`, which refers to it

 public:
  Exchange& exchange;
  Request& req;
  Response& res;      // status 200, no body until a handler writes one
  log::Context log;   // attributes every record of this request carries

  // ---- request
  std::string_view Method() const;
  // The path part of the target, as sent (not decoded).
  std::string_view RawPath() const;
  // The decoded path the router matched.
  const std::string& Path() const { return path_; }
  std::string_view RawQuery() const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::string Query(std::string_view key) const { return GetQuery(key).value_or(""); }
  const Values& QueryValues() const;
  std::string Param(std::string_view key) const;
  // A path parameter read as a decimal number (an optional sign and digits); 0 for
  // anything else.
  int64_t ParamInt(std::string_view key) const;
  std::string_view Header(std::string_view name) const;
  // The network peer's address (forwarding headers are not trusted).
  std::string ClientIP() const;
  // The registered pattern of the matched route ("/v1/users/:username"), empty for none.
  const std::string& FullPath() const { return full_path_; }

  // ---- per-request values
  void Set(std::string_view key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* a = Get(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }
  // A text value (std::string or a JSON string), else "".
  std::string GetString(std::string_view key) const;

  // ---- response
  void Status(int code);
  int StatusCode() const;
  // Sets a field of the answer, replacing any of that name. The name is sent as written.
  void SetHeader(std::string_view name, std::string_view value);
  void Data(int code, std::string_view content_type, std::string body);
  void JSON(int code, const nlohmann::ordered_json& value);
  void Redirect(int code, std::string_view location);

  // ---- chain
  // Runs the rest of the chain; returns when it is done (or was aborted).
  asio::awaitable<void> Next();
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }

  // A handler that takes the connection over (a websocket) calls this before using
  // exchange.stream itself; nothing is written for it afterwards. Not on HTTP/2
  // (exchange.http2): there the connection carries other streams.
  void Hijack() { hijacked_ = true; }
  bool Hijacked() const { return hijacked_; }

  // ---- streamed bodies (web/body.hpp)
  // Reads the request body: as it arrives on routes marked StreamBody, else from the body
  // read beforehand. 0 at its end.
  asio::awaitable<Result<size_t>> ReadBody(std::span<char> buf);
  // Sends the status and fields of res; the body follows with WriteStream and ends with
  // EndStream. length: Content-Length; nullopt: chunked.
  asio::awaitable<::tuv::Result<void>> StartStream(std::optional<uint64_t> length = std::nullopt);
  asio::awaitable<::tuv::Result<void>> WriteStream(std::span<const char> data);
  asio::awaitable<::tuv::Result<void>> EndStream();
  // Completes when the client closes the connection; at once where there is no
  // connection of the request's own (HTTP/2).
  asio::awaitable<void> PeerGone();
  // The request has a connection of its own to stream the answer to (HTTP/1.1); where it
  // has none, a streamed answer is collected (kCollectLimit in web/body.hpp).
  bool CanStream() const;
  // The answer went out as a stream: res is no longer the answer to change.
  bool Streamed() const { return streamed_; }
  // Hijacked or streamed: middleware that rewrites the buffered answer leaves it alone.
  bool Sent() const { return hijacked_ || streamed_; }

  // Set by the router.
  void Route(const HandlersChain* chain, std::vector<std::pair<std::string, std::string>> params,
             std::string full_path);
  void SetPath(std::string p) { path_ = std::move(p); }

 private:
  static constexpr size_t kAborted = static_cast<size_t>(1) << 40;
  const HandlersChain* chain_ = nullptr;
  size_t index_ = static_cast<size_t>(-1);
  std::vector<std::pair<std::string, std::string>> params_;
  std::string path_;
  std::string full_path_;
  std::map<std::string, std::any, std::less<>> values_;
  mutable std::optional<Values> query_;
  bool hijacked_ = false;
  bool streamed_ = false;   // through exchange.sink
  bool collecting_ = false; // a streamed answer collected into res (no sink)
  size_t body_read_ = 0;    // of a request body read beforehand
};

// JSON text of a value; invalid UTF-8 is replaced rather than failing.
std::string DumpJSON(const nlohmann::ordered_json& v);
std::string DumpJSON(const nlohmann::json& v);

}  // namespace tuv::web
