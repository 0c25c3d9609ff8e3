#pragma once
// The HTTP types of the web layer by name only, for the headers every handler includes
// (context, router, middleware, binding, answers): a handler's unit does not parse Beast.
// Their definitions, on Beast's messages, are in web/server.hpp; a unit that works on the
// messages themselves (c.req, c.res) includes it.

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace boost::beast::http {
class message_generator;
}

namespace tuv::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Beast's request and response with a string body (web/server.hpp).
struct Request;
struct Response;
// One request and the connection it came on (web/server.hpp).
struct Exchange;
// What the server learns from a request head before it reads the body (web/server.hpp).
struct HeadVerdict;

// Serves one request: the answer, or none when the handler took the connection over or
// answered through the exchange's sink.
using Handler = std::function<asio::awaitable<std::optional<http::message_generator>>(Exchange&)>;
// Called with the head (an empty body) of a request that has a body still to come.
using HeadHook = std::function<asio::awaitable<HeadVerdict>(Exchange&)>;

}  // namespace tuv::web
