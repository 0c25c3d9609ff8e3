#pragma once
// ReverseProxy: forwards the request of a route to an origin server and streams the
// origin's answer back, as a standard reverse proxy does.
//
// On the way out: hop-by-hop fields (Connection and what it names, Keep-Alive,
// Proxy-Connection, Proxy-Authorization, TE, Trailer, Transfer-Encoding, Upgrade) are
// dropped; the client's address is appended to X-Forwarded-For; the fields of `set` are
// put in place (an empty value removes the field); Host and the target come from `url`.
// The body is passed on as it arrives (a StreamBody route keeps it bounded).
// On the way back: hop-by-hop fields are dropped again, the fields of `answer_set` are put
// in place whatever the origin (or a middleware before) set, and the body is streamed. When
// `rewrite` wants an answer's status (Part of the device proxy: 401 and 404 become 400),
// that answer is read whole (up to kRewriteLimit) and handed to it before it goes out.
// A websocket upgrade answered 101 by the origin turns both connections into one raw
// pipe until either side ends.
//
//   ProxyTarget t;
//   t.url = "http://" + device_host + path_and_query;
//   t.client.connect_to = "127.0.0.1:" + std::to_string(shared_port);
//   t.set = {{"Authorization", token}};
//   auto st = co_await ReverseProxy(c, std::move(t));
//   if (!st) c.JSON(502, ...);   // nothing was answered yet
//
// Errors: a failure before the origin's head arrived (connect, TLS, sending, no head)
// returns an error and leaves the answer to the caller; a failure after the answer
// started ends the connection (the client sees a cut answer, never a wrong one).

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "web/context.hpp"
#include "web/http_client.hpp"

namespace tuv::web {

inline constexpr size_t kRewriteLimit = 1 << 20;

struct ProxyTarget {
  std::string url;  // origin URL with the path and query to request
  ClientOptions client;
  std::vector<std::pair<std::string, std::string>> set;
  // Fields of every answer (a rewritten one included), replacing any of the same name; an
  // empty value removes the field. A 101 switch is passed on as it came.
  std::vector<std::pair<std::string, std::string>> answer_set;
  bool forwarded_for = true;
  // Asked with the origin's status; true: the answer goes through rewrite first.
  std::function<bool(unsigned status)> wants_rewrite;
  std::function<void(unsigned& status, http::fields& fields, std::string& body)> rewrite;
};

asio::awaitable<Result<void>> ReverseProxy(Context& c, ProxyTarget t);

// Drops the hop-by-hop fields, the ones a Connection field names included.
void DropHopByHop(http::fields& f);

}  // namespace tuv::web
