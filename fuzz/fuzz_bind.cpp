// Request binding: a body and query string from outside decoded by the request's method
// and Content-Type into a record of every field kind. First line: method; second:
// Content-Type; third: query string; the rest: the body. A decoding error is reported
// at an offset inside the body, a JSON source is an object or null, and every failure
// has a readable text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fuzz_input.hpp"
#include "web/bind.hpp"
#include "web/server.hpp"

namespace {

struct Everything {
  tuv::web::PagerFilter pager;
  std::string name;
  int64_t id = 0;
  int32_t small = 0;
  uint16_t port = 0;
  bool on = false;
  double ratio = 0;
  std::vector<int64_t> ids;
  std::vector<std::string> tags;
  nlohmann::json extra;
  tuv::Time at;
  void Bind(tuv::web::Binder& b) {
    b.Pager(pager);
    b.Field("name", name, tuv::web::Required);
    b.Field("id", id);
    b.Field("small", small);
    b.Field("port", port);
    b.Field("on", on);
    b.Field("ratio", ratio);
    b.Field("ids", ids);
    b.Field("tags", tags);
    b.Field("extra", extra);
    b.Field("at", at);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_context io;
  static boost::beast::tcp_stream stream(io);
  tuv::fuzz::Input in(data, size);
  const std::string_view method = in.Line();
  const std::string_view type = in.Line();
  const std::string_view query = in.Line();
  const std::string_view body = in.Rest();
  tuv::web::Exchange ex{{}, stream, {}};
  try {
    ex.req.method_string(method.empty() ? std::string_view("POST") : method);
    ex.req.target("/v1/bind?" + std::string(query));
    if (!type.empty()) ex.req.set(boost::beast::http::field::content_type, type);
  } catch (const std::exception&) {
    return 0;
  }
  ex.req.body() = std::string(body);
  ex.req.prepare_payload();
  tuv::web::Context c(ex);
  auto src = tuv::web::SourceOf(c);
  if (!src) {
    const auto& e = src.error();
    if (e.kind == tuv::web::BindError::Kind::Syntax && e.offset > body.size() + 1) __builtin_trap();
    if (e.kind == tuv::web::BindError::Kind::Type && e.field.empty() && e.offset > body.size()) __builtin_trap();
  } else if (src->kind == tuv::web::BindSource::Kind::Json) {
    if (!src->json.is_object() && !src->json.is_null()) __builtin_trap();
    if (src->body_size != body.size()) __builtin_trap();
  }
  Everything rec;
  if (auto err = tuv::web::BindFrom(src, rec); err && err->empty()) __builtin_trap();
  Everything json_rec;
  if (auto err = tuv::web::BindFrom(tuv::web::JsonSourceOf(c), json_rec); err && err->empty()) __builtin_trap();
  (void)rec.pager.Offset();
  (void)rec.pager.Limit();
  return 0;
}
