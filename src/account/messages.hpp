#pragma once
// The texts operators see of the account core, kept in one place. Its operations return
// Result<T>, failing with the reason errors of domain/reason.hpp.

#include <string_view>

#include "domain/reason.hpp"

namespace tuv::account {

namespace msg {

// names and addresses
inline constexpr const char* kNameRequired = "名称必填";
inline constexpr const char* kNameSpecialChars = "名称不能包含特殊字符";
inline constexpr const char* kNameContains = "name[%s] contain[%s]";
inline constexpr const char* kIPFormat = "ip 格式有误";
inline constexpr const char* kIPStart = "start:%s";
inline constexpr const char* kIPEnd = "end:%s";
// Takes two strings, the range's start first and its end second.
inline constexpr const char* kIPNotSameSegment = "start:%s,end:%s，不在相同 ip 段";
inline constexpr const char* kMacFormat = "mac 格式有误";
inline constexpr const char* kMacDetail = "mac:%s";

// captcha
inline constexpr const char* kCaptchaRemarkLogin = "登录";
// Despite the ampersand and the equals signs this is literal text without a conversion, so it
// takes no argument.
inline constexpr const char* kCaptchaEmptyQA = "Q&A == empty";
inline constexpr const char* kCaptchaMakeFailed = "生成验证码错误";
inline constexpr const char* kCaptchaInsert = "err[%s] := c.Store.InsertOne(&v)";
inline constexpr const char* kCaptchaUnknown = "验证码不存在";
inline constexpr const char* kCaptchaUsed = "验证码已被使用";
inline constexpr const char* kCaptchaExpired = "验证码已过期";
inline constexpr const char* kCaptchaLength = "验证码长度不匹配";
inline constexpr const char* kCaptchaUnsupported = "不支持的验证码";
inline constexpr const char* kCaptchaMismatch = "验证码不匹配";
inline constexpr const char* kCaptchaRequired = "验证码不能为空";
inline constexpr const char* kCaptchaSpendFailed = "验证码销毁失败";

// login
inline constexpr const char* kNoAccount = "账号不存在";
inline constexpr const char* kAccountStopped = "账号已停用";
inline constexpr const char* kDevNoLogin = "开发者账户禁止登录";
inline constexpr const char* kMacLimit = "mac 地址登录限制";
inline constexpr const char* kIPLimit = "ip 地址登录限制";
inline constexpr const char* kLockedUntil = "账号已锁定至 %s";
inline constexpr const char* kTooManyWrong = "输入错误密码超过次数";
// Takes a double and prints it without decimals, so 9.7 minutes reads as 10. An integer passed
// here would not match the conversion.
inline constexpr const char* kLockedMinutes = "账号或密码错误，已锁定 %.0f 分钟";
inline constexpr const char* kRemaining = "再错误 %d 次锁定账号";

// login tokens
inline constexpr const char* kLoginAgain = "请重新登录";

// accounts
inline constexpr const char* kUsernameShort = "账号长度不能小于 5 位";
inline constexpr const char* kUserDetail = "user[%s]";
inline constexpr const char* kGroupMissing = "用户组不存在";
// %lld expects a long long. int64_t is a plain long on 64-bit Linux, so an id passed through C
// varargs needs a cast.
inline constexpr const char* kGroupMissingDetail = "groupID:%lld 不存在";
inline constexpr const char* kCallerLookup = "c.store.GetUserByID(&pUser, pUID[%lld])";
inline constexpr const char* kUserDisabled = "用户已被禁用";
inline constexpr const char* kTooDeep = "不允许创建，超出最大层级";
inline constexpr const char* kUsernameTaken = "用户名重复";
inline constexpr const char* kUsernameDetail = "username[%s]";
inline constexpr const char* kCreateUserFailed = "err[%s] := c.Store.CreateUser(&user)";
inline constexpr const char* kUserMissing = "用户不存在";
// Takes the error text first and the user name second.
inline constexpr const char* kDelTargetLookup = "err[%s] := c.store.GetUserByUsername(&u,in.UserName[%s])";
inline constexpr const char* kPasswordInvalid = "密码不合法";
inline constexpr const char* kResetLookup = "err[%s] := c.Store.GetUserByID(&hUser, handleUID)";
// The limit of 12 is written into the sentence, as is the 5 in kUsernameShort, so a changed limit
// needs a changed text.
inline constexpr const char* kPasswordTooSimple = "密码过于简单，不能小于 12 位";
inline constexpr const char* kResetUsernameFailed = "UpdateUser2 err[%s]";

// API apps
inline constexpr const char* kAppRemark = "开发者账户";
inline constexpr const char* kAppTaken = "AppID 重复";
inline constexpr const char* kCallerLookupApp = "ResetSecret->GetUserByID";
inline constexpr const char* kDevNotAllowed = "开发者用户不允许操作";
inline constexpr const char* kAppNotYours = "只能操作自己创建的应用";
inline constexpr const char* kBuiltinAccount = "此账号不允许操作";

// built-in records
inline constexpr const char* kBuiltinRemark = "系统创建";
inline constexpr const char* kAdminName = "Manager";
inline constexpr const char* kApiCallerName = "接口调用";

}  // namespace msg
}  // namespace tuv::account
