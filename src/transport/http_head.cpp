// Request-head parsing for GetHost (kept apart so that only this file pays for Beast).
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "transport/conn.hpp"

namespace tuv::transport {

namespace http = boost::beast::http;

// The first match wins. The view points into fields, so it must not outlive them; a missing field
// and an empty one look the same.
std::string_view HttpHead::Field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  return {};
}

Result<HttpHead> ParseRequestHead(std::string_view head) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kRequestHeadSize));
  // Stops the parser after the header, so body bytes that follow in head are left alone.
  parser.eager(false);
  error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  // need_more only means the input ran out; the next check turns that into "unexpected EOF".
  if (ec && ec != http::error::need_more) return fail("malformed HTTP request: " + ec.message());
  if (!parser.is_header_done()) return fail("unexpected EOF");
  const auto& req = parser.get();
  HttpHead out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = req.version();
  for (const auto& f : req) out.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // An absolute-form target names the host itself; otherwise the Host field does.
  std::string_view target = out.target;
  auto scheme = target.find("://");
  if (scheme != std::string_view::npos && target.front() != '/') {
    auto authority = target.substr(scheme + 3);
    out.host = std::string(authority.substr(0, authority.find_first_of("/?#")));
  } else {
    // Without a Host field the host stays empty and parsing still succeeds.
    out.host = std::string(out.Field("Host"));
  }
  return out;
}

namespace {
// A Host that a URL parser would refuse: control bytes, spaces or broken %-escapes.
bool ParsesAsUrl(std::string_view host) {
  for (size_t i = 0; i < host.size(); i++) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
    if (c == '%') {
      // The length test comes first to keep the digit reads inside host: "a%2" fails because 1 + 2
      // >= 3.
      if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(host[i + 2])))
        return false;
    }
  }
  return true;
}
}  // namespace

// A host that has a colon or fails the check comes back unchanged, with no error; "a.com" becomes
// "a.com:80".
std::string HostAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos || !ParsesAsUrl(host)) return std::string(host);
  return std::string(host) + ":80";
}

}  // namespace tuv::transport
