#include "client/health.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "client/probe.hpp"

namespace tuv::client {
namespace {
constexpr size_t kMaxProbeBody = 64 * 1024;
}  // namespace

std::optional<bool> TargetHealth::Observe(bool ok) {
  if (ok) {
    failures_ = 0;
    if (reported_ == true) return std::nullopt;
    reported_ = true;
    return true;
  }
  if (failures_ < max_fail_) failures_++;
  if (failures_ < max_fail_ || reported_ == false) return std::nullopt;
  reported_ = false;
  return false;
}

HealthMonitor::HealthMonitor(asio::any_io_executor ex, std::vector<TVDHealthCheck> checks,
                             std::shared_ptr<transport::Conn> signal)
    : strand_(asio::make_strand(ex)), checks_(std::move(checks)), signal_(std::move(signal)), wake_(strand_) {
  for (const auto& c : checks_)
    for (auto& t : c.AllTargets())
      probes_.push_back(Probe{&c, t, TargetHealth(c.MaxFail), std::make_shared<asio::steady_timer>(strand_)});
}

void HealthMonitor::Start() {
  asio::co_spawn(strand_, writer(), asio::detached);
  for (size_t i = 0; i < probes_.size(); i++) asio::co_spawn(strand_, probe_loop(i), asio::detached);
}

void HealthMonitor::Stop() {
  asio::post(strand_, [self = shared_from_this()] { self->stop_on_strand(); });
}

void HealthMonitor::stop_on_strand() {
  stopped_ = true;
  wake_.cancel();
  for (auto& p : probes_) p.timer->cancel();
}

asio::awaitable<bool> HealthMonitor::probe_once(const TVDHealthCheck& check, const std::string& target) {
  if (check.HttpUrl.empty()) {
    auto c = co_await ConnectWithin(target, check.Timeout);
    if (!c) co_return false;
    (*c)->close();
    co_return true;
  }
  auto answer = co_await HttpGet(target, target, check.HttpUrl, check.Timeout, kMaxProbeBody);
  co_return answer && answer->status >= 200 && answer->status < 300;
}

asio::awaitable<void> HealthMonitor::probe_loop(size_t i) {
  auto self = shared_from_this();
  Probe& p = probes_[i];
  while (!stopped_) {
    bool ok = co_await probe_once(*p.check, p.target);
    if (stopped_) break;
    if (auto report = p.health.Observe(ok)) queue_report(i, *report);
    p.timer->expires_after(p.check->Interval);
    co_await p.timer->async_wait(kTuple);
  }
}

void HealthMonitor::queue_report(size_t i, bool healthy) {
  if (queue_.size() >= kMaxQueued) {
    // the signal connection is stuck; decide again after the next probe
    probes_[i].health.Forget();
    return;
  }
  log::info(healthy ? "health check passed" : "health check failed",
            {{"addr", probes_[i].target}, {"healthy", healthy}});
  queue_.emplace_back(i, healthy);
  wake_.cancel();
}

asio::awaitable<void> HealthMonitor::writer() {
  auto self = shared_from_this();
  while (!stopped_) {
    if (queue_.empty()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
      continue;
    }
    auto [i, healthy] = queue_.front();
    queue_.pop_front();
    // GCC 12 and co_await: see README
    const std::string target = probes_[i].target;
    auto st = co_await signal_->SendHealthInfo(target, healthy ? "true" : "false");
    if (!st) {
      log::warn("send health report", {{"addr", target}, {"err", st.error().message()}});
      stop_on_strand();  // the session is ending with its signal connection
    }
  }
}

}  // namespace tuv::client
