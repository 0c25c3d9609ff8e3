#include "packages/routes.hpp"

#include <ctime>
#include <openssl/crypto.h>

#include <charconv>

#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "packages/maker.hpp"
#include "web/download.hpp"
#include "web/middleware.hpp"
#include "web/response.hpp"

namespace tuv::packages {

using web::Context;

namespace {

// Longest system or arch value taken from a query; the values only pick a build and
// name the file.
constexpr size_t kMaxQueryValue = 32;

// Uses the server's time zone, so the download key changes at local midnight. localtime_r writes
// to the caller's tm, so concurrent requests share no buffer.
std::string local_date(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return std::string(buf, n);
}

// The request's host without its port ("[v6]" kept whole).
std::string request_host(const Context& c) {
  std::string_view host = c.Header("Host");
  if (host.starts_with('[')) {
    auto end = host.find(']');
    return std::string(end == std::string_view::npos ? host : host.substr(0, end + 1));
  }
  // Without a colon find gives npos and substr returns the whole host; "name:8080" gives "name".
  return std::string(host.substr(0, host.find(':')));
}

// The sizes are compared first because CRYPTO_memcmp reads want.size() bytes of both. Its running
// time does not depend on where the bytes differ.
bool same_key(const std::string& given, const std::string& want) {
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

asio::awaitable<void> bare_download(std::shared_ptr<const ClientDownloads> d, Context& c) {
  const bool win = c.Query("system") == "win";
  const bool arm = !win && c.Query("arch") == "arm";
  const File f = win ? File::DaemonWindowsAmd64 : arm ? File::DaemonLinuxArm64 : File::DaemonLinuxAmd64;
  const std::string name = win ? "tuvarid.exe" : "tuvarid";
  std::string_view blob = Embedded(f);
  if (blob.empty()) {
    web::Fail(c, domain::ErrServer.With(std::string(win ? "windows-amd64" : arm ? "linux-arm64" : "linux-amd64") +
                                        " daemon is not part of this build"));
    co_return;
  }
  c.SetHeader("Content-Disposition", "attachment; filename=" + name);
  co_await web::ServeBlob(c, blob, name, d->built);
}

asio::awaitable<void> package_download(std::shared_ptr<const ClientDownloads> d, Context& c) {
  const int64_t id = c.ParamInt("id");
  const std::string system = c.Query("system"), arch = c.Query("arch");
  if (system.size() > kMaxQueryValue || arch.size() > kMaxQueryValue) {
    web::Fail(c, domain::ErrBadRequest.With("system/arch 过长"));
    co_return;
  }
  auto row = co_await d->device(id);
  if (!row) {
    web::Fail(c, row.error());
    co_return;
  }
  const std::time_t now = std::time(nullptr);
  const std::string key = DownloadKey(row->id, row->verify_key, now);
  if (!same_key(c.Query("key"), key)) {
    web::Fail(c, domain::ErrPermissionDenied);
    co_return;
  }
  // The password shown with the link's ticket; a ticket that names none (expired, of
  // another device or key, or from before a restart) is refused rather than answered
  // with a package whose password differs from the one shown.
  std::string password;
  if (const std::string ticket = c.Query("ticket"); !ticket.empty()) {
    auto shown = d->passwords->Find(row->id, key, ticket);
    if (!shown) {
      web::Fail(c, domain::ErrPermissionDenied);
      co_return;
    }
    password = std::move(*shown);
  } else {
    password = RandomPassword();
  }
  TVDConfig cfg;
  cfg.ID = row->id;
  cfg.Remark = row->remark;
  cfg.ServerAddr = request_host(c) + ":" + std::to_string(d->bridge_port);
  cfg.Vkey = row->verify_key;
  cfg.ConnType = d->conn_type;
  cfg.DeviceHostSuffix = d->host_suffix;
  cfg.Web.Username = "tuvarid";
  cfg.Web.Password = std::move(password);
  cfg.Web.Port = 8026;
  const std::string kind = system == "win" ? "win" : arch;
  // Deflating the daemon takes a while: off the I/O thread.
  auto build = [kind, cfg = std::move(cfg)]() -> Result<std::string> {
    auto cli = NewTVDMaker(kind, "tuvarid");
    if (auto s = Make(cli.get(), cfg); !s) return fail(s.error());
    return cli->Close();
  };
  auto zip = co_await run_blocking(std::move(build));
  if (!zip) {
    web::Fail(c, domain::ErrServer.With(zip.error().message()));
    co_return;
  }
  const std::string name = PackageName(system, arch, id, row->remark);
  c.SetHeader("Content-Disposition", "attachment; filename=" + name);
  // zip stays alive until the answer is written
  co_await web::ServeBlob(c, *zip, name, now);
}

asio::awaitable<void> package_key(std::shared_ptr<const ClientDownloads> d, Context& c) {
  auto row = co_await d->owned_device(web::CallerOf(c), c.ParamInt("id"));
  if (!row) {
    web::Fail(c, row.error());
    co_return;
  }
  const std::time_t now = std::time(nullptr);
  const std::string key = DownloadKey(row->id, row->verify_key, now);
  auto issued = d->passwords->Issue(row->id, key);
  web::Success(c, {{"key", key},
                   {"date", local_date(now)},
                   {"password", std::move(issued.password)},
                   {"ticket", std::move(issued.ticket)}});
}

}  // namespace

std::string DownloadKey(int64_t id, const std::string& verify_key, std::time_t now) {
  return EncryptMD5(std::to_string(id) + "-" + verify_key + "-" + local_date(now));
}

std::string PackageName(const std::string& system, const std::string& arch, int64_t id, const std::string& remark) {
  std::string name = "tuvarid_" + system + "_" + arch + "_id" + std::to_string(id) + "_" + remark + ".zip";
  // The unsigned value keeps bytes from 0x80 up out of the control range, so a UTF-8 remark stays
  // readable. System "win", empty arch, id 7 and remark "a b/c" give tuvarid_win__id7_a_b_c.zip.
  for (char& ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == ' ' || u < 0x20 || u == 0x7f || ch == '"' || ch == '\\' || ch == ';' || ch == ',' || ch == '/')
      ch = '_';
  }
  return name;
}

void InstallClientDownloads(web::RouteSetup& setup, std::shared_ptr<const ClientDownloads> d) {
  auto& v1 = setup.v1;
  v1.GET("/client", [d](Context& c) { return bare_download(d, c); });
  v1.GET("/client/:id/zip", [d](Context& c) { return package_download(d, c); });
  // The route that hands out the key is the one registered with setup.auth; the package route
  // checks that key itself.
  v1.GET("/devices/:id/package-key", setup.auth, [d](Context& c) { return package_key(d, c); });
}

}  // namespace tuv::packages
