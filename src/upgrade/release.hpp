#pragma once
// The release server's announcement of its newest version: a HEAD request to the
// latest-release page is answered with a redirect whose target ends in the version tag
// (".../tag/v3.0.4" gives "v3.0.4"). The redirect is read, never followed.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "web/http_client.hpp"

namespace tuv::upgrade {

namespace asio = boost::asio;

// The last path segment of a Location value (its query and fragment left out).
std::string VersionFromLocation(std::string_view location);

// The newest version tag. Fails with the transport's error text, "获取目标版本错误" for a
// redirect without a target, or "未收到重定向响应，状态码: <status>" for any other answer.
asio::awaitable<Result<std::string>> GetLastVersion(std::string release_url, web::ClientOptions opts = {});

}  // namespace tuv::upgrade
