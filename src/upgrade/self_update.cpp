#include "upgrade/self_update.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "domain/reason.hpp"
#include "manage/device_service.hpp"
#include "upgrade/ota.hpp"
#include "upgrade/release.hpp"
#include "web/middleware.hpp"
#include "web/response.hpp"

namespace tuv::upgrade {

using web::Context;

namespace {

constexpr std::string_view kAlreadyNewest = "已经是最新版本，无需升级";
constexpr std::string_view kBusy = "正在升级，请稍后";
constexpr std::string_view kUpdating = "更新中";
constexpr std::string_view kPrepare = "准备升级";
constexpr std::string_view kFailed = "升级失败";
constexpr std::string_view kRestarting = "升级完成重启进程";
constexpr std::string_view kRestartFailed = "重启失败";
// What a restart by the service manager may answer while it ends this very process.
constexpr std::string_view kTerminated = "signal: terminated";

constexpr std::string_view kProgress = "progress";
constexpr std::string_view kError = "error";

// The route state: the settings and whether an update is being answered or running.
struct Updater {
  std::shared_ptr<const SelfUpdate> u;
  std::shared_ptr<web::EventStreams> events;
  std::atomic<bool> busy{false};
};

// Clears the busy mark when the owner goes, unless handed on.
struct BusyMark {
  explicit BusyMark(std::shared_ptr<Updater> u) : up(std::move(u)) {}
  BusyMark(BusyMark&&) noexcept = default;
  BusyMark& operator=(BusyMark&&) = delete;
  std::shared_ptr<Updater> up;
  ~BusyMark() {
    if (up) up->busy = false;
  }
};

bool newer(std::string_view running, std::string_view latest) {
  return manage::CompareVersionFunc(running, latest, [](const std::string& l, const std::string& r) { return r > l; });
}

std::string error_data(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return "err=" + std::string(text);
}

// A random (version 4) UUID in its dashed form (the trace id is the same without dashes).
std::string random_uuid() {
  const std::string h = web::NewTraceID();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Error rejected(const Error& cause) { return domain::ErrBadRequest.SetMsg(cause.message()); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> upgrade_task(std::shared_ptr<Updater> up, std::string stream, [[maybe_unused]] BusyMark mark) {
  const SelfUpdate& u = *up->u;
  co_await sleep_for(u.start_delay);
  log::info(kPrepare);
  auto last_length = std::make_shared<int64_t>(0);
  auto events = up->events;
  ProgressFunc progress = [events, stream, last_length](int64_t current, int64_t total) {
    *last_length = total;
    events->Publish(stream, kProgress, ProgressData(current, ShownTotal(total)));
  };
  web::ClientOptions client = u.client;
  client.timeout = u.download_timeout;
  LinuxOTA ota({u.root, u.executable, u.package_url, u.public_key, client}, std::move(progress));
  auto st = co_await Upgrade(ota);
  if (!st) {
    events->Publish(stream, kError, error_data(st.error().message()));
    log::error(kFailed, {{"err", st.error().message()}});
    co_return;
  }
  co_await sleep_for(u.restart_delay);
  log::info(kRestarting);
  auto restart = u.restart;
  auto ask = [restart]() -> Result<void> {
    if (!restart) return fail("service is not registered");
    return restart();
  };
  auto restarted = co_await run_blocking(ask);
  if (restarted || restarted.error().message() == kTerminated) {
    events->Publish(stream, kProgress, ProgressData(*last_length, *last_length));
    co_return;
  }
  events->Publish(stream, kError, error_data(restarted.error().message()));
  log::error(kRestartFailed, {{"err", restarted.error().message()}});
}

asio::awaitable<Result<std::string>> last_version(const SelfUpdate& u) {
  web::ClientOptions client = u.client;
  client.timeout = u.check_timeout;
  auto v = co_await GetLastVersion(u.release_url, std::move(client));
  co_return v;
}

asio::awaitable<void> check_route(std::shared_ptr<Updater> up, Context& c) {
  const SelfUpdate& u = *up->u;
  auto latest = co_await last_version(u);
  if (!latest) {
    web::Fail(c, rejected(latest.error()));
    co_return;
  }
  nlohmann::ordered_json out;
  out["can_update"] = newer(u.version, *latest);
  out["last_version"] = *latest;
  out["version"] = u.version;
  out["url"] = u.release_url;
  web::Success(c, out);
}

asio::awaitable<void> update_route(std::shared_ptr<Updater> up, Context& c) {
  if (up->busy.exchange(true)) {
    web::Fail(c, domain::ErrBadRequest.SetMsg(std::string(kBusy)));
    co_return;
  }
  BusyMark mark(up);
  const SelfUpdate& u = *up->u;
  auto latest = co_await last_version(u);
  if (!latest) {
    web::Fail(c, rejected(latest.error()));
    co_return;
  }
  if (!newer(u.version, *latest)) {
    web::Fail(c, domain::ErrBadRequest.SetMsg(std::string(kAlreadyNewest)));
    co_return;
  }
  const std::string stream = random_uuid();
  up->events->Create(stream);
  up->events->Publish(stream, kProgress, ProgressData(0, 100));
  // the task holds the mark from here until it ends
  asio::co_spawn(u.io, upgrade_task(up, stream, std::move(mark)), asio::detached);
  nlohmann::ordered_json out;
  out["msg"] = kUpdating;
  out["url"] = web::GetBaseURL(c) + "/v1/sse?stream=" + stream;
  web::Success(c, out);
}

}  // namespace

std::string ProgressData(int64_t current, int64_t total) {
  return "current=" + std::to_string(current) + "&total=" + std::to_string(total);
}

int64_t ShownTotal(int64_t length) { return length + length * 11 / 1000; }

void InstallSelfUpdate(web::RouteSetup& setup, std::shared_ptr<const SelfUpdate> u) {
  auto up = std::make_shared<Updater>();
  up->u = std::move(u);
  up->events = setup.events;
  setup.v1.GET("/update/check", setup.auth, [up](Context& c) { return check_route(up, c); });
  // replacing the server and restarting it is a server-wide change: levels 1 and 2
  setup.v1.POST("/update", setup.auth, web::AuthLevel(2), [up](Context& c) { return update_route(up, c); });
}

}  // namespace tuv::upgrade
