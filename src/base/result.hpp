#pragma once
// Errors are values: every fallible operation returns Result<T>, Result<void> when it has
// no value. An Error carries the system's own message text byte for byte and, when it is
// one of the API's reason errors (domain/reason.hpp), its reason code, details and HTTP
// status. A plain error is one without a reason code.
//
//   return fail("open " + path + ": " + why);                   // plain
//   return fail(domain::ErrBadRequest.With("Content-Type 不能为空"));  // reason-coded
//
// An Error is an immutable value: every modifier returns a modified copy, so the
// predefined reason errors are shared process-wide and never change.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tuv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : msg_(std::move(msg)) {}
  explicit Error(std::string_view msg) : msg_(msg) {}
  explicit Error(const char* msg) : msg_(msg) {}

  // A reason-coded error with status 400. Reason codes are made by domain::NewError,
  // which registers each code once; nothing else calls this.
  static Error NewReason(std::string reason, std::string msg) {
    Error e(std::move(msg));
    e.reason_ = std::move(reason);
    return e;
  }

  // The message alone (without details).
  const std::string& message() const noexcept { return msg_; }
  const char* what() const noexcept { return msg_.c_str(); }

  // False for a plain error.
  bool HasReason() const noexcept { return !reason_.empty(); }

  // What the failure writer reads (web/response.hpp).
  const std::string& GetReason() const noexcept { return reason_; }
  const std::string& GetMessage() const noexcept { return msg_; }
  const std::vector<std::string>& GetDetails() const noexcept { return details_; }
  int GetHTTPCode() const noexcept { return status_; }

  // Copies with one field replaced; the reason code never changes.
  Error SetHTTPStatus(int status) const {
    Error e = *this;
    e.status_ = status;
    return e;
  }
  Error SetMsg(std::string msg) const {
    Error e = *this;
    e.msg_ = std::move(msg);
    return e;
  }
  // A copy whose details are the old ones followed by the given ones.
  template <class... S>
  Error With(S&&... details) const {
    Error e = *this;
    (e.details_.emplace_back(std::forward<S>(details)), ...);
    return e;
  }
  // A copy with one printf-formatted detail appended.
  Error Withf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // Text form: the message followed by ";detail" for each detail.
  std::string Text() const;
  // Same reason code; messages and details are ignored. Never true for a plain target.
  bool Is(const Error& target) const { return !target.reason_.empty() && target.reason_ == reason_; }

  // A copy whose message is `prefix: message` (the way causes are wrapped).
  Error wrap(std::string_view prefix) const {
    std::string s(prefix);
    s += ": ";
    s += msg_;
    return SetMsg(std::move(s));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string reason_;
  std::string msg_;
  std::vector<std::string> details_;
  int status_ = 400;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Result<void> ok() { return {}; }

// Joins two errors the way a close that flushes first reports both failures.
inline Result<void> join(Result<void> a, Result<void> b) {
  if (a && b) return ok();
  if (!a && !b) return fail(a.error().message() + "\n" + b.error().message());
  return a ? b : a;
}

}  // namespace tuv
