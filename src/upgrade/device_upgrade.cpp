#include "upgrade/device_upgrade.hpp"

#include <algorithm>
#include <span>

#include <boost/beast/http/status.hpp>

#include "base/log.hpp"
#include "base/utils.hpp"
#include "manage/device_service.hpp"
#include "store/sqlite.hpp"
#include "web/http_client.hpp"
#include "web/middleware.hpp"
#include "web/response.hpp"
#include "web/token.hpp"

namespace tuv::upgrade {

using web::Context;

namespace {

constexpr std::string_view kOffline = "设备不在线";
constexpr std::string_view kCurrent = "已是最新版，无需更新";
constexpr std::string_view kUnsupportedArch = "不支持升级的架构";
constexpr std::string_view kUpgraded = "更新成功";

// The form's field and file name, as the daemon's /upgrade takes them.
constexpr std::string_view kField = "file";
constexpr std::string_view kFileName = "new_tvd";

// How much of the carried file one write hands to the connection.
constexpr size_t kPiece = 64 * 1024;

Error bad_request(std::string detail) { return domain::ErrBadRequest.With(std::move(detail)); }

// "500 Internal Server Error": the status line's code and reason.
std::string status_line(const web::ResponseHead& head) {
  std::string reason(head.reason());
  if (reason.empty()) reason = std::string(web::http::obsolete_reason(head.result()));
  return std::to_string(head.result_int()) + " " + reason;
}

// Sends the form to the device's /upgrade and reads the status of its answer. A device
// that refuses early may stop reading and close while the file still goes out: the
// answer it sent before counts then, else the failed write does.
asio::awaitable<Result<web::ResponseHead>> post_upgrade(const DeviceUpgrade& u, const store::Device& d,
                                                        std::string_view file) {
  web::ClientOptions o;
  o.connect_to = "127.0.0.1:" + std::to_string(u.bridge_port);
  o.timeout = u.timeout;
  auto ex = co_await web::HttpExchange::Open("http://" + d.verify_key + "." + u.host_suffix + "/upgrade", o);
  if (!ex) co_return fail(ex.error());
  const MultipartFile form = NewMultipartFile(kField, kFileName);
  web::http::fields headers;
  headers.set(web::http::field::authorization,
              web::middleware::NewToken(d.id, d.verify_key, u.token_lifetime, TokenPurpose::Upgrade));
  headers.set(web::http::field::content_type, form.content_type());
  const uint64_t length = form.head.size() + file.size() + form.tail.size();
  if (auto st = co_await ex->WriteHead("POST", headers, length); !st) co_return fail(st.error());
  Result<void> sent = co_await ex->WriteBody(form.head);
  for (size_t at = 0; sent && at < file.size(); at += kPiece)
    sent = co_await ex->WriteBody(file.substr(at, std::min(kPiece, file.size() - at)));
  if (sent) sent = co_await ex->WriteBody(form.tail);
  if (sent) sent = co_await ex->Finish();
  auto head = co_await ex->ReadHead();
  if (!head) co_return fail(sent ? head.error() : sent.error());
  co_return std::move(*head);
}

asio::awaitable<void> upgrade_route(std::shared_ptr<const DeviceUpgrade> u, Context& c) {
  auto st = co_await UpgradeDevice(*u, web::CallerOf(c), c.ParamInt("id"));
  if (!st) {
    web::Fail(c, st.error());
    co_return;
  }
  web::Success(c, std::string(kUpgraded));
}

}  // namespace

Result<std::string_view> CarriedFor(const CarriedDaemons& daemons, const store::Device& d) {
  std::string_view file, name;
  if (d.system == "windows") {
    file = daemons.windows_amd64, name = "windows-amd64";
  } else if (d.IsLinuxArm()) {
    file = daemons.linux_arm64, name = "linux-arm64";
  } else if (d.arch == "mipsle") {
    return fail(std::string(kUnsupportedArch));
  } else {
    file = daemons.linux_amd64, name = "linux-amd64";
  }
  if (file.empty()) return fail(std::string(name) + " daemon is not part of this build");
  return file;
}

MultipartFile NewMultipartFile(std::string_view field, std::string_view filename) {
  MultipartFile m;
  m.boundary = HexLower(CryptoRandomBytes(16));
  m.head = "--" + m.boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
           "\"; filename=\"" + std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  m.tail = "\r\n--" + m.boundary + "--\r\n";
  return m;
}

asio::awaitable<Result<void>> UpgradeDevice(const DeviceUpgrade& u, domain::Caller caller, int64_t id) {
  auto d = co_await u.device(id);
  if (!d) co_return fail(d.error());
  // another account's device answers as a missing one does
  if (!caller.Manages(d->user_id)) co_return fail(domain::StoreError(Error(store::kErrRecordNotFound)));
  if (!d->is_connect) co_return fail(bad_request(std::string(kOffline)));
  if (manage::CompareVersionFunc(d->version, u.version,
                                 [](const std::string& l, const std::string& r) { return l >= r; }))
    co_return fail(bad_request(std::string(kCurrent)));
  auto file = CarriedFor(u.daemons, *d);
  if (!file) co_return fail(bad_request(file.error().message()));
  auto head = co_await post_upgrade(u, *d, *file);
  if (!head) {
    log::error("device upgrade failed", {{"clientId", id}, {"error", head.error().message()}});
    co_return fail(bad_request(head.error().message()));
  }
  if (head->result_int() != 200) co_return fail(bad_request(status_line(*head)));
  log::info("device upgrade sent", {{"clientId", id}, {"version", d->version}});
  co_return ok();
}

void InstallDeviceUpgrade(web::RouteSetup& setup, std::shared_ptr<const DeviceUpgrade> u) {
  setup.v1.POST("/devices/:id/upgrade", setup.auth, [u](Context& c) { return upgrade_route(u, c); });
}

}  // namespace tuv::upgrade
