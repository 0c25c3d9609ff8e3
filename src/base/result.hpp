#pragma once
// Errors are values: every fallible operation returns Result<T> (or Status when it has
// no value). An Error carries the system's own message text byte for byte.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tuv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : msg_(std::move(msg)) {}
  explicit Error(std::string_view msg) : msg_(msg) {}
  explicit Error(const char* msg) : msg_(msg) {}

  const std::string& message() const noexcept { return msg_; }
  const char* what() const noexcept { return msg_.c_str(); }

  // A new error whose text is `prefix: this error` (the way causes are wrapped).
  Error wrap(std::string_view prefix) const {
    std::string s(prefix);
    s += ": ";
    s += msg_;
    return Error(std::move(s));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string msg_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status ok() { return {}; }

// Joins two errors the way a close that flushes first reports both failures.
inline Status join(Status a, Status b) {
  if (a && b) return ok();
  if (!a && !b) return fail(a.error().message() + "\n" + b.error().message());
  return a ? b : a;
}

}  // namespace tuv
