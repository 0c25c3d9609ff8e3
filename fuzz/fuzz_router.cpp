// The web router on request targets from outside: path decoding, matching against
// static, parameter and tail segments, the trailing-slash redirect, and the query string
// the handlers read. The first line is the method, the second the request target.
// A parameter is never empty and carries no "/", a tail starts with "/", and query
// values are never longer than the query.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_input.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace {

namespace asio = boost::asio;
using tuv::web::Context;

asio::awaitable<void> reader(Context& c) {
  for (const char* k : {"username", "id", "tid", "name"}) {
    const std::string v = c.Param(k);
    (void)c.ParamInt(k);
    if (!c.FullPath().empty() && c.FullPath().find(std::string(":") + k) != std::string::npos) {
      if (v.empty() || v.find('/') != std::string::npos) __builtin_trap();
    }
  }
  if (c.FullPath().find("*filepath") != std::string::npos) {
    const std::string tail = c.Param("filepath");
    if (tail.empty() || tail.front() != '/') __builtin_trap();
  }
  for (const auto& [k, v] : c.QueryValues()) {
    if (k.size() > c.RawQuery().size() || v.size() > c.RawQuery().size()) __builtin_trap();
  }
  (void)c.GetQuery("page");
  c.Data(200, "text/plain", "ok");
  co_return;
}

tuv::web::Router& router() {
  static tuv::web::Router* r = [] {
    auto* r = new tuv::web::Router();
    auto v1 = r->Group("/v1");
    v1.GET("/users", reader);
    v1.GET("/users/:username", reader);
    v1.PUT("/users/:username/password", reader);
    v1.GET("/devices/:id/tunnels/", reader);
    v1.DELETE("/devices/:id/tunnels/:tid", reader);
    v1.GET("/devices/list", reader);
    v1.Any("/proxy/:id/*filepath", {reader});
    r->GET("/static/*filepath", reader);
    r->GET("/", reader);
    r->NoRoute({reader});
    return r;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  static boost::beast::tcp_stream stream(io);
  tuv::fuzz::Input in(data, size);
  const std::string_view method = in.Line();
  const std::string_view target = in.Rest();
  if (method.empty() || target.empty()) return 0;
  for (char ch : method) {
    if (ch < 'A' || ch > 'Z') return 0;
  }
  tuv::web::Exchange ex{{}, stream, {}};
  try {
    ex.req.method_string(method);
    ex.req.target(target);
  } catch (const std::exception&) {
    return 0;
  }
  ex.req.version(11);
  asio::co_spawn(
      io,
      [&ex]() -> asio::awaitable<void> {
        auto answer = co_await router().Serve(ex);
        (void)answer;
      },
      asio::detached);
  io.restart();
  io.run();
  // the matcher alone agrees with itself on the decoded path
  if (auto m = router().Find(method, std::string(target.substr(0, target.find('?'))))) {
    for (const auto& [k, v] : m->params) {
      if (k == "filepath" ? (v.empty() || v.front() != '/') : (v.empty() || v.find('/') != std::string::npos))
        __builtin_trap();
    }
  }
  return 0;
}
