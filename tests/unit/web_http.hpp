/*
 * Opens a connection, sends one request and returns the parsed answer, all on the calling thread.
 * request() joins the two halves, and send_request and read_reply also work alone on a socket the
 * caller already has. A failed connect or write throws, while a failed read gives a Reply whose
 * status is 0.
 */
#pragma once
// A blocking HTTP/1.1 client for the web tests (127.0.0.1 only).

#include <map>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "web/server.hpp"

namespace tuv::webtest {

namespace http = web::http;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Callers must pass the name in lower case, because read_reply stores it so. An absent header
  // and an empty one both give "", and has() tells them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.contains(name); }
};

inline Reply read_reply(web::tcp::socket& s, bool head = false) {
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(64 << 20);
  // A HEAD answer may declare a Content-Length yet carries no body; without skip the parser would
  // wait for bytes that never come.
  p.skip(head);
  boost::system::error_code ec;
  http::read(s, buf, p, ec);
  Reply r;
  if (ec) return r;
  auto& res = p.get();
  r.status = static_cast<int>(res.result_int());
  for (auto& f : res) {
    std::string name(f.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A header sent twice keeps its last value.
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

inline void send_request(web::tcp::socket& s, const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers, const std::string& body,
                         bool with_length) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  if (with_length) req.prepare_payload();
  http::write(s, req);
}

// One request on a fresh connection. with_length=false sends no Content-Length.
inline Reply request(uint16_t port, const std::string& method, const std::string& target,
                     const std::map<std::string, std::string>& headers = {}, const std::string& body = "",
                     bool with_length = true) {
  asio::io_context io;
  web::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  send_request(s, method, target, headers, body, with_length);
  return read_reply(s, method == "HEAD");
}

}  // namespace tuv::webtest
