#pragma once
// Request binding. An input record lists its fields once, in a Bind member:
//
//   struct FindUsersIn {
//     web::PagerFilter pager;
//     std::string username;
//     int64_t role_id = 0;
//     void Bind(web::Binder& b) {
//       b.Pager(pager);                                  // page, size, sort
//       b.Field("username", username, web::Required);
//       b.Field("role_id", role_id);
//     }
//     // optional: further rules; the error text becomes the detail
//     Result<void> Validate() const;
//   };
//
// The same key is used for the query string, the JSON body and form bodies. WrapH turns
// an operation
//   asio::awaitable<Result<Out>> op(web::Context&, In&)
// into a handler: it binds In (query for GET; the body by its Content-Type for POST, PUT,
// PATCH and DELETE with a declared length), answers "ErrBadRequest" with one detail when
// binding fails, calls the operation and answers its value (200) or its error.
// A record without a Bind member (domain::Empty, say) is not bound.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/pager.hpp"
#include "base/time.hpp"
#include "web/response.hpp"

namespace tuv::web {

using PagerFilter = store::PagerFilter;

// A body-decoding or binding failure, before HanddleJSONErr makes it readable.
struct BindError {
  enum class Kind { Syntax, UnexpectedEnd, Type, Empty, Other };
  Kind kind = Kind::Other;
  std::string field;  // Type: the field (may be empty)
  size_t offset = 0;  // Syntax, and Type without a field: byte offset of the fault
  std::string text;   // Other: the message as it is
};

// The readable text of a decoding error:
//   "格式错误 (位于 N)", "格式错误", "正文包含不正确的格式类型 \"field\"",
//   "正文包含不正确的格式类型 (位于 N)", "正文不能为空", or the message unchanged.
std::string HanddleJSONErr(const BindError& e);
// No error stays no error.
inline std::optional<std::string> HanddleJSONErr(const std::optional<BindError>& e) {
  if (!e) return std::nullopt;
  return HanddleJSONErr(*e);
}

enum Rule : unsigned { Optional = 0, Required = 1 };

// Where the values of one request come from.
struct BindSource {
  enum class Kind { None, Json, Values } kind = Kind::None;
  nlohmann::json json;  // Json: the decoded body (an object, or null)
  size_t body_size = 0;
  Values values;        // Values: query or form pairs
};

// Picks and decodes the source of a request (see WrapH); fails with the decoding error.
std::expected<BindSource, BindError> SourceOf(const Context& c);

// Decoding of one value; false when the value has the wrong type.
namespace bind_detail {
bool FromJson(const nlohmann::json& j, std::string& out);
bool FromJson(const nlohmann::json& j, bool& out);
bool FromJson(const nlohmann::json& j, double& out);
bool FromJson(const nlohmann::json& j, nlohmann::json& out);
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
bool FromJson(const nlohmann::json& j, T& out) {
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (!j.is_number_integer()) return false;
  auto v = j.get<int64_t>();
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min())) return false;
  if (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(v);
  return true;
}
template <class T>
bool FromJson(const nlohmann::json& j, std::vector<T>& out) {
  if (!j.is_array()) return false;
  std::vector<T> v(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_null() && !FromJson(j[i], v[i])) return false;
  }
  out = std::move(v);
  return true;
}

// Text values (query, form); the error message when the text does not parse.
std::optional<std::string> FromText(std::string_view s, std::string& out);
std::optional<std::string> FromText(std::string_view s, bool& out);
std::optional<std::string> FromText(std::string_view s, double& out);
std::optional<std::string> FromText(std::string_view s, Time& out);
std::optional<std::string> FromText(std::string_view s, nlohmann::json& out);
std::optional<std::string> IntFromText(std::string_view s, int64_t& out, int64_t min, int64_t max);
std::optional<std::string> UintFromText(std::string_view s, uint64_t& out, uint64_t max);
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::optional<std::string> FromText(std::string_view s, T& out) {
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    auto err = IntFromText(s, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!err) out = static_cast<T>(v);
    return err;
  } else {
    uint64_t v = 0;
    auto err = UintFromText(s, v, std::numeric_limits<T>::max());
    if (!err) out = static_cast<T>(v);
    return err;
  }
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.is_null(); }) {
    return v.is_null();
  } else {
    return v == T{};
  }
}
}  // namespace bind_detail

class Binder {
 public:
  explicit Binder(const BindSource& src) : src_(src) {}

  template <class T>
  void Field(std::string_view key, T& value, Rule rule = Optional) {
    if (src_.kind == BindSource::Kind::Json) {
      BindJson(key, value);
    } else if (src_.kind == BindSource::Kind::Values) {
      BindValues(key, value);
    }
    if (rule == Required && bind_detail::IsZero(value)) missing_.emplace_back(key);
  }
  // page, size and sort of a list query.
  void Pager(PagerFilter& p) {
    Field("page", p.Page);
    Field("size", p.Size);
    Field("sort", p.Sort);
  }

  // The first decoding error, else the required fields left empty.
  std::optional<BindError> error() const;

 private:
  template <class T>
  void BindJson(std::string_view key, T& value) {
    if (error_ || !src_.json.is_object()) return;
    auto it = src_.json.find(key);
    if (it == src_.json.end() || it->is_null()) return;
    if constexpr (std::is_same_v<T, Time>) {
      auto t = Time::ParseJson(it->dump());
      if (!t) {
        error_ = BindError{BindError::Kind::Other, {}, 0, t.error().message()};
        return;
      }
      value = *t;
    } else {
      if (!bind_detail::FromJson(*it, value)) error_ = BindError{BindError::Kind::Type, std::string(key), 0, {}};
    }
  }
  template <class T>
  void BindValues(std::string_view key, T& value) {
    if (error_) return;
    if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string> &&
                  !std::is_same_v<T, nlohmann::json>) {
      T all;
      bool any = false;
      for (const auto& [k, v] : src_.values) {
        if (k != key) continue;
        any = true;
        typename T::value_type one{};
        if (auto err = bind_detail::FromText(v, one)) {
          error_ = BindError{BindError::Kind::Other, {}, 0, *err};
          return;
        }
        all.push_back(std::move(one));
      }
      if (any) value = std::move(all);
    } else {
      for (const auto& [k, v] : src_.values) {
        if (k != key) continue;
        if (auto err = bind_detail::FromText(v, value)) error_ = BindError{BindError::Kind::Other, {}, 0, *err};
        return;
      }
    }
  }

  const BindSource& src_;
  std::optional<BindError> error_;
  std::vector<std::string> missing_;
};

template <class In>
concept BindableRecord = requires(In& in, Binder& b) { in.Bind(b); };
template <class In>
concept SelfValidating = requires(const In& in) {
  { in.Validate() } -> std::convertible_to<tuv::Result<void>>;
};

// Binds the values of one source into `in`; the readable error text when that fails.
template <BindableRecord In>
std::optional<std::string> BindFrom(const std::expected<BindSource, BindError>& src, In& in) {
  if (!src) return HanddleJSONErr(src.error());
  if (src->kind == BindSource::Kind::None) return std::nullopt;
  Binder b(*src);
  in.Bind(b);
  if (auto err = b.error()) return HanddleJSONErr(*err);
  if constexpr (SelfValidating<In>) {
    if (auto st = in.Validate(); !st) return st.error().message();
  }
  return std::nullopt;
}

// Binds one request into `in` from the source SourceOf picks.
template <BindableRecord In>
std::optional<std::string> BindRequest(const Context& c, In& in) {
  return BindFrom(SourceOf(c), in);
}

// The body decoded as JSON whatever its Content-Type; an empty body is an error.
std::expected<BindSource, BindError> JsonSourceOf(const Context& c);
template <BindableRecord In>
std::optional<std::string> BindJSON(const Context& c, In& in) {
  return BindFrom(JsonSourceOf(c), in);
}

// The query string alone, whatever the method.
template <BindableRecord In>
std::optional<std::string> BindQuery(const Context& c, In& in) {
  return BindFrom(std::expected<BindSource, BindError>(BindSource{BindSource::Kind::Values, {}, 0, c.QueryValues()}), in);
}

namespace bind_detail {
template <class F>
struct OpTraits : OpTraits<decltype(&F::operator())> {};
template <class R, class I>
struct OpTraits<R (*)(Context&, I&)> {
  using In = I;
  using Ret = R;
};
template <class C, class R, class I>
struct OpTraits<R (C::*)(Context&, I&) const> : OpTraits<R (*)(Context&, I&)> {};
template <class C, class R, class I>
struct OpTraits<R (C::*)(Context&, I&)> : OpTraits<R (*)(Context&, I&)> {};

template <class R>
struct ResultValue;
template <class T>
struct ResultValue<asio::awaitable<Result<T>>> {
  using type = T;
};

template <class In, class Out>
asio::awaitable<void> RunWrapped(std::function<asio::awaitable<Result<Out>>(Context&, In&)> op, Context& c) {
  In in{};
  if constexpr (BindableRecord<In>) {
    if (auto err = BindRequest(c, in)) {
      Fail(c, domain::ErrBadRequest.With(std::move(*err)));
      co_return;
    }
  }
  Result<Out> out = co_await op(c, in);
  if (!out) {
    Fail(c, out.error());
    co_return;
  }
  Success(c, nlohmann::ordered_json(*out));
}
}  // namespace bind_detail

template <class F>
HandlerFunc WrapH(F op) {
  using Traits = bind_detail::OpTraits<std::decay_t<F>>;
  using In = typename Traits::In;
  using Out = typename bind_detail::ResultValue<typename Traits::Ret>::type;
  std::function<asio::awaitable<Result<Out>>(Context&, In&)> fn(std::move(op));
  return [fn](Context& c) { return bind_detail::RunWrapped<In, Out>(fn, c); };
}

// Per-field validation messages: the first message per key wins.
class Validator {
 public:
  void Check(bool ok, const std::string& key, const std::string& message) {
    if (!ok && !errors_.contains(key)) errors_.emplace(key, message);
  }
  bool Valid() const { return errors_.empty(); }
  // "key message" per key, for the details of "ErrBadRequest".
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    for (const auto& [k, m] : errors_) out.push_back(k + " " + m);
    return out;
  }
  const std::map<std::string, std::string>& Errors() const { return errors_; }

 private:
  std::map<std::string, std::string> errors_;
};

inline Validator NewValidator() { return {}; }

}  // namespace tuv::web
