#pragma once
// Inside the daemon's local web service (local_web.hpp): what its rooms share. The
// connection loop and the router (local_web.cpp) read a request head and hand it to the
// route that owns it: the page (local_web_page.cpp), commands (local_web_command.cpp),
// the upgrade upload (local_web_upload.cpp) and the relay to the recorder
// (local_web_relay.cpp). A route answers with Send or Refuse and says whether the
// connection goes on. Included by those files only.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "client/device_token.hpp"
#include "client/local_web.hpp"

namespace tuv::client::local_web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr size_t kPiece = 64 * 1024;        // body bytes moved at a time
inline constexpr size_t kReadBuffer = 128 * 1024;  // what a connection's read buffer may grow to

using Head = http::request_parser<http::empty_body>;
using Answer = http::response<http::string_body>;

// What the connection does after an answer.
enum class Next { Keep, Close };

// JSON text that never throws (invalid UTF-8 is replaced).
std::string Dump(const nlohmann::json& j);
Answer JsonAnswer(http::status st, const nlohmann::json& body, bool keep);
// {msg}
Answer MsgAnswer(http::status st, std::string_view msg, bool keep = false);

// Both take only references and trivially destructible values: the answers they send
// are never temporaries of an expression that awaits (GCC 12 and co_await: see README).
asio::awaitable<Next> Send(beast::tcp_stream& stream, Answer& res);
asio::awaitable<Next> Refuse(beast::tcp_stream& stream, http::status st, std::string_view msg, bool keep = false);

// The device token in "Authorization", checked for its purpose.
Result<void> CheckToken(const http::request_header<>& h, const LocalWebOptions& o, TokenPurpose purpose);

// Basic logins with the configured pair; a failure costs one of the minute's allowance,
// after which basic logins are refused until the minute is over.
class BasicLogins {
 public:
  enum class Verdict { Ok, Wrong, Throttled };
  // value: the whole "Authorization" value ("Basic ...").
  Verdict Check(const LocalWebOptions& o, std::string_view value);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_{};
  int failures_ = 0;
};

// The routes. Each reads what it needs of the request's body itself.

// GET or HEAD /, /index.html (the page) and /status (its state as JSON).
asio::awaitable<Next> ServePage(beast::tcp_stream& stream, Head& head, bool json, const LocalWebOptions& o,
                                BasicLogins& logins);
// POST /command: {path, command} -> {path, result}.
asio::awaitable<Next> ServeCommand(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head,
                                   const LocalWebOptions& o);
// POST /upgrade: the new executable in the multipart field "file"; installs it and
// restarts. upgrading is held while one runs (a second is refused).
asio::awaitable<Next> ServeUpgrade(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head,
                                   const LocalWebOptions& o, std::atomic<bool>& upgrading);
// Any /vidmora/...: passed to the recorder, its answer passed back; ends the connection.
asio::awaitable<Next> RelayToRecorder(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head,
                                      const LocalWebOptions& o);

}  // namespace tuv::client::local_web
