#pragma once
// Reason errors: the failure vocabulary of the services and the REST API. A reason error
// is a tuv::Error (base/result.hpp) that carries a reason code; this file holds the
// process-wide reason registry and the predefined errors, which every modifier leaves
// untouched (modifiers return copies).
//
//   return fail(domain::ErrBadRequest.With("Content-Type 不能为空"));
//   return fail(domain::ErrUnauthorizedToken.SetMsg("身份验证失败"));
//
// Services return Result<T>; the web layer turns a result into HTTP (web/response.hpp).

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tuv::domain {

// Registers the code in the process-wide reason registry and returns an error with that
// reason and status 400. A code registered twice is a programming error: the process prints
// "err reason <code> exists" and stops.
Error NewError(std::string reason, std::string msg);
// The registry check on its own: fails with "err reason <code> exists" for a known code,
// otherwise records it.
Result<void> RegisterReason(std::string_view reason, std::string_view msg);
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
inline Error StoreError(const Error& cause) { return ErrStore.With(cause.message()); }

// The empty input or output record ({} in JSON).
struct Empty {};
void to_json(nlohmann::ordered_json& j, const Empty&);
void to_json(nlohmann::json& j, const Empty&);

}  // namespace tuv::domain
