#include "web/bind.hpp"

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "base/utils.hpp"
#include "web/server.hpp"

namespace tuv::web {

std::string HanddleJSONErr(const BindError& e) {
  switch (e.kind) {
    case BindError::Kind::Syntax: return "格式错误 (位于 " + std::to_string(e.offset) + ")";
    case BindError::Kind::UnexpectedEnd: return "格式错误";
    case BindError::Kind::Type:
      // Dumping the name as JSON adds the quotes and escapes special characters inside it.
      if (!e.field.empty()) return "正文包含不正确的格式类型 " + nlohmann::json(e.field).dump();
      return "正文包含不正确的格式类型 (位于 " + std::to_string(e.offset) + ")";
    case BindError::Kind::Empty: return "正文不能为空";
    case BindError::Kind::Other: break;
  }
  return e.text;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Drops parameters and outer blanks: "application/json ; charset=utf-8" gives "application/json".
// The result is a view into the argument, so it must not outlive that text.
std::string_view media_type(std::string_view ct) {
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && is_space(ct.back())) ct.remove_suffix(1);
  while (!ct.empty() && is_space(ct.front())) ct.remove_prefix(1);
  return ct;
}


// Where the number quoted in the parser's "number overflow parsing '...'" ends in the
// body; the end of the body when it cannot be found.
size_t overflow_end(const std::string& body, std::string_view what) {
  const size_t open = what.find('\'');
  const size_t close = open == std::string_view::npos ? open : what.find('\'', open + 1);
  if (close != std::string_view::npos && close > open + 1) {
    const std::string_view number = what.substr(open + 1, close - open - 1);
    if (auto at = body.find(number); at != std::string::npos) return at + number.size();
  }
  return body.size();
}

// Arrays and objects nested deeper than this are refused: copying, comparing and
// writing a document recurse once per level, and a body of a mebibyte of "[" would run
// a handler's thread out of stack.
constexpr size_t kMaxJsonDepth = 1000;

// The offset of the first bracket of the body's first value that opens a level past
// kMaxJsonDepth; npos when there is none.
size_t too_deep_at(std::string_view body) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      if (depth == 0 || --depth == 0) return std::string_view::npos;  // the first value ends
    }
  }
  return std::string_view::npos;
}

// One JSON value from the front of the body; what follows it is not read.
std::expected<nlohmann::json, BindError> decode_json(const std::string& body) {
  size_t start = 0;
  while (start < body.size() && is_space(body[start])) ++start;
  if (start == body.size()) return std::unexpected(BindError{BindError::Kind::Empty, {}, 0, {}});
  if (const size_t deep = too_deep_at(body); deep != std::string_view::npos)
    return std::unexpected(BindError{BindError::Kind::Syntax, {}, deep, {}});
  std::istringstream in(body);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::parse_error& e) {
    // A body cut short fails only once a byte is put after it; a fault inside the body
    // stays where it is.
    std::istringstream longer(body + '\x01');
    nlohmann::json probe;
    try {
      longer >> probe;
    } catch (const nlohmann::json::parse_error& e2) {
      if (e2.byte > body.size()) return std::unexpected(BindError{BindError::Kind::UnexpectedEnd, {}, 0, {}});
    }
    return std::unexpected(BindError{BindError::Kind::Syntax, {}, e.byte, {}});
  } catch (const nlohmann::json::out_of_range& e) {
    // A number too large for any field ("1e400"): a value of the wrong type, reported
    // where the number ends (the parser quotes it in its message).
    return std::unexpected(BindError{BindError::Kind::Type, {}, overflow_end(body, e.what()), {}});
  }
  if (!j.is_object() && !j.is_null()) {
    size_t end = body.size();
    while (end > 0 && is_space(body[end - 1])) --end;
    return std::unexpected(BindError{BindError::Kind::Type, {}, end, {}});
  }
  return j;
}

bool declares_body(const Request& req) {
  auto it = req.find(http::field::content_length);
  if (it == req.end()) return false;
  std::string_view v = it->value();
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole header value must be a number above zero; "12a" stops the parse early and counts as
  // no body.
  return ec == std::errc() && p == v.data() + v.size() && n > 0;
}

}  // namespace

std::expected<BindSource, BindError> SourceOf(const Context& c) {
  BindSource src;
  const auto method = c.req.method();
  if (method == http::verb::get) {
    src.kind = BindSource::Kind::Values;
    src.values = c.QueryValues();
    return src;
  }
  if (method != http::verb::post && method != http::verb::put && method != http::verb::patch &&
      method != http::verb::delete_) {
    // The kind is still None here, and BindFrom then succeeds without calling Bind, so neither
    // Required nor Validate is applied.
    return src;
  }
  if (!declares_body(c.req)) return src;
  std::string_view ct = c.Header("Content-Type");
  if (ct.empty()) return std::unexpected(BindError{BindError::Kind::Other, {}, 0, "Content-Type 不能为空"});
  auto mt = media_type(ct);
  if (EqualFold(mt, "application/json")) {
    auto j = decode_json(c.req.body());
    if (!j) return std::unexpected(j.error());
    src.kind = BindSource::Kind::Json;
    src.json = std::move(*j);
    src.body_size = c.req.body().size();
    return src;
  }
  src.kind = BindSource::Kind::Values;
  // A body of another media type is not read; only the query string supplies values then.
  if (EqualFold(mt, "application/x-www-form-urlencoded")) src.values = ParseQuery(c.req.body());
  // body values first, then those of the query string
  const auto& q = c.QueryValues();
  // The order matters because a single-valued field takes its first match: id=1 in the form and
  // id=2 in the query bind 1, while a vector field collects both, 1 then 2.
  src.values.insert(src.values.end(), q.begin(), q.end());
  return src;
}

// Ignores the method, Content-Type and Content-Length, so an absent body reaches decode_json and
// fails as Empty.
std::expected<BindSource, BindError> JsonSourceOf(const Context& c) {
  auto j = decode_json(c.req.body());
  if (!j) return std::unexpected(j.error());
  BindSource src;
  src.kind = BindSource::Kind::Json;
  src.json = std::move(*j);
  src.body_size = c.req.body().size();
  return src;
}

std::optional<BindError> Binder::error() const {
  // Must come before the missing keys: after the first decoding error the Binder stops filling
  // fields, so later required ones may be listed as missing though the request has them.
  if (error_) return error_;
  if (missing_.empty()) return std::nullopt;
  std::string text;
  for (const auto& key : missing_) {
    if (!text.empty()) text += "; ";
    text += key + " 为必填字段";
  }
  return BindError{BindError::Kind::Other, {}, 0, text};
}

namespace bind_detail {

// The FromJson overloads convert nothing between JSON types and write out only on success: the
// string "1" is no number and the number 1 is no boolean.
bool FromJson(const nlohmann::json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}
bool FromJson(const nlohmann::json& j, bool& out) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}
bool FromJson(const nlohmann::json& j, double& out) {
  // Integers are accepted too, so 3 binds as 3.0.
  if (!j.is_number()) return false;
  out = j.get<double>();
  return true;
}
bool FromJson(const nlohmann::json& j, nlohmann::json& out) {
  out = j;
  return true;
}

namespace {
// The value is quoted as a JSON string; bytes that are no UTF-8 (a query or form may
// carry any) become U+FFFD there.
std::string syntax_error(std::string_view fn, std::string_view s, std::string_view why) {
  const std::string quoted =
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::string("strconv.") + std::string(fn) + ": parsing " + quoted + ": " + std::string(why);
}
}  // namespace

std::optional<std::string> FromText(std::string_view s, std::string& out) {
  out = std::string(s);
  return std::nullopt;
}

std::optional<std::string> FromText(std::string_view s, nlohmann::json& out) {
  // The text is stored as a JSON string and not parsed: 5 becomes "5".
  out = std::string(s);
  return std::nullopt;
}

std::optional<std::string> FromText(std::string_view s, bool& out) {
  // A key given without a value is no error and yields false; under Required the zero value is
  // then reported as missing. The numeric overloads treat empty text the same way.
  if (s.empty()) {
    out = false;
    return std::nullopt;
  }
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      out = true;
      return std::nullopt;
    }
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      out = false;
      return std::nullopt;
    }
  }
  return syntax_error("ParseBool", s, "invalid syntax");
}

std::optional<std::string> FromText(std::string_view s, double& out) {
  if (s.empty()) {
    out = 0;
    return std::nullopt;
  }
  // strtod needs a terminated string, which a string_view does not promise.
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod skips leading blanks by itself, so " 1" would otherwise pass. Anything left after the
  // number, as in "1x", shows in the end pointer.
  if (end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0]))) {
    return syntax_error("ParseFloat", s, "invalid syntax");
  }
  out = v;
  return std::nullopt;
}

std::optional<std::string> FromText(std::string_view s, Time& out) {
  if (s.empty()) {
    out = Time();
    return std::nullopt;
  }
  auto t = Time::ParseJson(s);
  if (!t) return t.error().message();
  out = *t;
  return std::nullopt;
}

std::optional<std::string> IntFromText(std::string_view s, int64_t& out, int64_t min, int64_t max) {
  if (s.empty()) {
    out = 0;
    return std::nullopt;
  }
  // from_chars does not accept a leading plus, so it is removed first; the error messages still
  // quote the original text.
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return syntax_error("ParseInt", s, "value out of range");
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) {
    return syntax_error("ParseInt", s, "invalid syntax");
  }
  // Narrower types pass their own limits: for an 8-bit field "300" fits int64_t but exceeds 127.
  if (v < min || v > max) return syntax_error("ParseInt", s, "value out of range");
  out = v;
  return std::nullopt;
}

std::optional<std::string> UintFromText(std::string_view s, uint64_t& out, uint64_t max) {
  if (s.empty()) {
    out = 0;
    return std::nullopt;
  }
  uint64_t v = 0;
  // For an unsigned target from_chars takes no sign, so both "-1" and "+1" are invalid syntax.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return syntax_error("ParseUint", s, "value out of range");
  if (ec != std::errc() || p != s.data() + s.size()) return syntax_error("ParseUint", s, "invalid syntax");
  if (v > max) return syntax_error("ParseUint", s, "value out of range");
  out = v;
  return std::nullopt;
}

}  // namespace bind_detail
}  // namespace tuv::web
