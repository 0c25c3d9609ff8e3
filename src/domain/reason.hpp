#pragma once
// Reason errors: the failure vocabulary of the services and the REST API. An Error is an
// immutable value
// (reason code, message, details, HTTP status); every modifier returns a modified copy,
// so the predefined errors below are shared process-wide and never change.
//
//   return domain::ErrBadRequest.With("Content-Type 不能为空");
//   return domain::ErrUnauthorizedToken.SetMsg("身份验证失败");
//
// Services return Answer<T>; the web layer turns an answer into HTTP (web/response.hpp).
// Inside tuv::domain, `Error` is this type; the plain error of the base library is
// tuv::Error.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tuv::domain {

class Error {
 public:
  Error() = default;
  // A plain error (no reason code): the failure writer answers it with status 400 and
  // no reason, message or details; its text still reaches the request log.
  Error(const tuv::Error& plain) : msg_(plain.message()) {}

  // False for a plain error.
  bool HasReason() const { return !reason_.empty(); }

  // ErrorInfoer: what the failure writer reads.
  const std::string& GetReason() const { return reason_; }
  const std::string& GetMessage() const { return msg_; }
  const std::vector<std::string>& GetDetails() const { return details_; }
  int GetHTTPCode() const { return status_; }

  // Copies with one field replaced; the reason code never changes.
  Error SetHTTPStatus(int status) const;
  Error SetMsg(std::string msg) const;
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
  // Same reason code; messages and details are ignored.
  bool Is(const Error& target) const { return !target.reason_.empty() && target.reason_ == reason_; }

  // Converts into the plain error of the base library (its text form).
  tuv::Error Plain() const { return tuv::Error(Text()); }

 private:
  friend Error NewError(std::string reason, std::string msg);
  std::string reason_;
  std::string msg_;
  std::vector<std::string> details_;
  int status_ = 400;
};

// Registers the code in the process-wide reason registry and returns an Error with
// status 400. A code registered twice is a programming error: the process prints
// "err reason <code> exists" and stops.
Error NewError(std::string reason, std::string msg);
// The registry check on its own: fails with "err reason <code> exists" for a known code,
// otherwise records it.
Status RegisterReason(std::string_view reason, std::string_view msg);
// The message registered for a code, or empty.
std::string ReasonMessage(std::string_view reason);

// Predefined errors, created once at start-up in this order.
extern const Error ErrBadRequest;            // "请求参数有误"
extern const Error ErrDB;                    // "ErrStore" "数据发生错误"
extern const Error ErrServer;                // "服务器发生错误"
extern const Error ErrUnauthorizedToken;     // "用户已过期或错误" 401
extern const Error ErrJSON;                  // "JSON 编解码出错"
extern const Error ErrNotFound;              // "资源未找到"
extern const Error ErrUsedLogic;             // "使用逻辑错误"
extern const Error ErrLoginLimiter;          // "触发登录限制"
extern const Error ErrPermissionDenied;      // "没有该资源的权限"
extern const Error ErrTimeout;               // "请求超时"
extern const Error ErrTooManyRequests;       // "请求频率过高"
extern const Error ErrServiceUnavailable;    // "服务暂时不可用"
extern const Error ErrNetworkError;          // "网络连接错误"
extern const Error ErrFileUpload;            // "文件上传失败"
extern const Error ErrFileTooLarge;          // "文件大小超出限制"
extern const Error ErrUnsupportedMediaType;  // "不支持的媒体类型"
extern const Error ErrContentTooLarge;       // "请求体过大"
extern const Error ErrRateLimit;             // "请求频率过高" 429
extern const Error ErrNameOrPasswd;          // "用户名或密码错误"
extern const Error ErrCaptchaWrong;          // "验证码错误"
extern const Error ErrAccountDisabled;       // "登录限制"
extern const Error ErrDevice;                // "设备异常"
extern const Error ErrDeviceOffline;         // "设备离线"
extern const Error ErrAddNewDevice;          // "请重新添加此设备"

// The data-store error under the name of its code.
inline const Error& ErrStore = ErrDB;

// "ErrStore" carrying the store's own message as its detail.
inline Error StoreError(const tuv::Error& cause) { return ErrStore.With(cause.message()); }

// What a service operation returns: its value or a (reason or plain) error.
template <class T>
using Answer = std::expected<T, Error>;

// The empty input or output record ({} in JSON).
struct Empty {};
void to_json(nlohmann::ordered_json& j, const Empty&);
void to_json(nlohmann::json& j, const Empty&);

}  // namespace tuv::domain
