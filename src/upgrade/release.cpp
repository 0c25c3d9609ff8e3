#include "upgrade/release.hpp"

#include "base/log.hpp"

namespace tuv::upgrade {

namespace {
constexpr std::string_view kLookupFailed = "获取最新版本失败";
constexpr std::string_view kNoTarget = "获取目标版本错误";
constexpr std::string_view kNoRedirect = "未收到重定向响应，状态码: ";
}  // namespace

std::string VersionFromLocation(std::string_view location) {
  location = location.substr(0, location.find_first_of("?#"));
  const size_t slash = location.rfind('/');
  return std::string(slash == std::string_view::npos ? location : location.substr(slash + 1));
}

asio::awaitable<Result<std::string>> GetLastVersion(std::string release_url, web::ClientOptions opts) {
  opts.max_redirects = 0;
  web::ClientRequest req;
  req.method = "HEAD";
  req.url = std::move(release_url);
  auto res = co_await web::Do(std::move(req), std::move(opts));
  if (!res) {
    log::error(kLookupFailed, {{"error", res.error().message()}});
    co_return fail(res.error());
  }
  if (res->status() != 302) co_return fail(std::string(kNoRedirect) + std::to_string(res->status()));
  const auto location = res->head.find(web::http::field::location);
  if (location == res->head.end() || location->value().empty()) co_return fail(std::string(kNoTarget));
  co_return VersionFromLocation(location->value());
}

}  // namespace tuv::upgrade
