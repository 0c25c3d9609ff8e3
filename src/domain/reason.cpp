#include "domain/reason.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace tuv::domain {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> messages;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Result<void> RegisterReason(std::string_view reason, std::string_view msg) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.messages.contains(reason)) return fail("err reason " + std::string(reason) + " exists");
  r.messages.emplace(std::string(reason), std::string(msg));
  return ok();
}

std::string ReasonMessage(std::string_view reason) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.messages.find(reason);
  return it == r.messages.end() ? std::string() : it->second;
}

Error NewError(std::string reason, std::string msg) {
  if (auto st = RegisterReason(reason, msg); !st) {
    std::fprintf(stderr, "%s\n", st.error().what());
    std::abort();
  }
  return Error::NewReason(std::move(reason), std::move(msg));
}

// Defined in one translation unit, so they are created in this order.
const Error ErrBadRequest = NewError("ErrBadRequest", "请求参数有误");
const Error ErrDB = NewError("ErrStore", "数据发生错误");
const Error ErrServer = NewError("ErrServer", "服务器发生错误");
const Error ErrUnauthorizedToken = NewError("ErrUnauthorizedToken", "用户已过期或错误").SetHTTPStatus(401);
const Error ErrJSON = NewError("ErrJSON", "JSON 编解码出错");
const Error ErrNotFound = NewError("ErrNotFound", "资源未找到");
const Error ErrUsedLogic = NewError("ErrUsedLogic", "使用逻辑错误");
const Error ErrLoginLimiter = NewError("ErrLoginLimiter", "触发登录限制");
const Error ErrPermissionDenied = NewError("ErrPermissionDenied", "没有该资源的权限");
const Error ErrTimeout = NewError("ErrTimeout", "请求超时");
const Error ErrTooManyRequests = NewError("ErrTooManyRequests", "请求频率过高");
const Error ErrServiceUnavailable = NewError("ErrServiceUnavailable", "服务暂时不可用");
const Error ErrNetworkError = NewError("ErrNetworkError", "网络连接错误");
const Error ErrFileUpload = NewError("ErrFileUpload", "文件上传失败");
const Error ErrFileTooLarge = NewError("ErrFileTooLarge", "文件大小超出限制");
const Error ErrUnsupportedMediaType = NewError("ErrUnsupportedMediaType", "不支持的媒体类型");
const Error ErrContentTooLarge = NewError("ErrContentTooLarge", "请求体过大");
const Error ErrRateLimit = NewError("ErrRateLimit", "请求频率过高").SetHTTPStatus(429);
const Error ErrNameOrPasswd = NewError("ErrNameOrPasswd", "用户名或密码错误");
const Error ErrCaptchaWrong = NewError("ErrCaptchaWrong", "验证码错误");
const Error ErrAccountDisabled = NewError("ErrAccountDisabled", "登录限制");
const Error ErrDevice = NewError("ErrDevice", "设备异常");
const Error ErrDeviceOffline = NewError("ErrDeviceOffline", "设备离线");
const Error ErrAddNewDevice = NewError("ErrAddNewDevice", "请重新添加此设备");

void to_json(nlohmann::ordered_json& j, const Empty&) { j = nlohmann::ordered_json::object(); }
void to_json(nlohmann::json& j, const Empty&) { j = nlohmann::json::object(); }

}  // namespace tuv::domain
