// The local web service's commands: a shell command line run in a folder, its output
// answered as JSON.
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "client/command.hpp"
#include "client/local_web_internal.hpp"

namespace tuv::client::local_web {

asio::awaitable<Next> ServeCommand(beast::tcp_stream& stream, beast::flat_buffer& buffer, Head& head,
                                   const LocalWebOptions& o) {
  http::request_parser<http::string_body> p(std::move(head));
  p.body_limit(o.command_body_limit);
  if (auto len = p.content_length(); len && *len > o.command_body_limit)
    co_return co_await Refuse(stream, http::status::payload_too_large, "request body too large");
  stream.expires_after(o.body_idle);
  auto [ec, n] = co_await http::async_read(stream, buffer, p, kTuple);
  stream.expires_never();
  if (ec == http::error::body_limit)
    co_return co_await Refuse(stream, http::status::payload_too_large, "request body too large");
  if (ec) co_return Next::Close;
  const bool keep = p.get().keep_alive();

  auto body = nlohmann::json::parse(p.get().body(), nullptr, false);
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto folder = text("path");
  auto line = text("command");
  if (!folder || !line)
    co_return co_await Refuse(stream, http::status::bad_request, "the body must be JSON {path, command} with texts", keep);
  if (folder->empty()) *folder = DefaultCommandFolder();
  log::info("command", {{"path", *folder}, {"len", static_cast<uint64_t>(line->size())}});
  auto job = RunShellCommand(std::move(*folder), std::move(*line), o.command);  // GCC 12 and co_await: see README
  auto r = co_await std::move(job);
  if (!r) {
    const bool busy = r.error().message() == "too many commands are running";
    co_return co_await Refuse(stream, busy ? http::status::service_unavailable : http::status::bad_request,
                              r.error().message(), keep);
  }
  std::string result = std::move(r->output);
  if (r->cut) result += "\n[output cut at " + std::to_string(o.command.output_cap) + " bytes; the command was ended]\n";
  if (r->timed_out)
    result += "\n[the command did not finish within " + std::to_string(o.command.timeout.count() / 1000) +
              " s and was ended]\n";
  Answer res = JsonAnswer(http::status::ok, nlohmann::json{{"path", r->path}, {"result", result}}, keep);
  co_return co_await Send(stream, res);
}

}  // namespace tuv::client::local_web
