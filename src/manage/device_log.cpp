#include "manage/device_log.hpp"

#include <exception>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/utils.hpp"

namespace tuv::manage {


namespace {

int64_t OwnerOf(store::DeviceStore& st, int64_t device_id) {
  auto row = st.QueryByID(device_id);
  return row ? row->user_id : 0;
}

}  // namespace

DeviceLog::DeviceLog(store::DB db, std::shared_ptr<Engine> engine, Clock now)
    : db_(std::move(db)), engine_(std::move(engine)), now_(std::move(now)) {}

std::shared_ptr<DeviceLog> NewDeviceLog(store::DB db, std::shared_ptr<Engine> engine, asio::any_io_executor ex) {
  // Start calls shared_from_this, which needs a shared_ptr to own the object already, so the
  // constructor could not start the task itself.
  auto d = std::make_shared<DeviceLog>(std::move(db), std::move(engine));
  d->Start(ex);
  return d;
}

void DeviceLog::Start(asio::any_io_executor ex, std::chrono::steady_clock::duration watch_every,
                      std::chrono::steady_clock::duration prune_every) {
  // The channel doubles as the mark for "started". Stop closes it but leaves the pointer set, so a
  // stopped log cannot be started again.
  if (stop_) return;
  stop_ = std::make_unique<StopChannel>(ex, 0);
  // The lambda holds a shared pointer for as long as the coroutine runs, which keeps the object
  // alive for the raw this used in loop.
  asio::co_spawn(
      ex, [self = shared_from_this(), watch_every, prune_every] { return self->loop(watch_every, prune_every); },
      asio::detached);
}

void DeviceLog::Stop() {
  if (stop_) stop_->close();
}

asio::awaitable<void> DeviceLog::loop(std::chrono::steady_clock::duration watch_every,
                                      std::chrono::steady_clock::duration prune_every) {
  using namespace asio::experimental::awaitable_operators;
  using clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto start = clock::now();
  auto next_watch = start + watch_every;
  auto next_prune = start + prune_every;
  for (;;) {
    // On a tie prune goes first. The watch deadline is then already past, so the next wait ends at
    // once and the watch is not lost.
    const bool prune = next_prune <= next_watch;
    timer.expires_at(prune ? next_prune : next_watch);
    auto r = co_await (timer.async_wait(kTuple) || stop_->async_receive(kTuple));
    if (r.index() == 1) co_return;
    // A throwing step is logged and its deadline still moves on below, so one failure does not end
    // the task.
    try {
      co_await run_blocking([this, prune] { prune ? Prune() : Watch(); });
    } catch (const std::exception& x) {
      log::error("device log step failed", {{"err", x.what()}});
    }
    if (prune) {
      next_prune = detail::NextTick(next_prune, prune_every, clock::now());
    } else {
      next_watch = detail::NextTick(next_watch, watch_every, clock::now());
    }
  }
}

void DeviceLog::Watch() {
  std::lock_guard lock(mu_);
  store::DeviceStore st(*db_);
  const Time now = now_();
  for (const auto& client : engine_->source().clients()) {
    if (!client) continue;
    int64_t id = 0;
    bool connected = false;
    std::string remark;
    {
      std::shared_lock rec(client->mu);
      id = client->Id;
      connected = client->IsConnect;
      remark = client->Remark;
    }
    if (remark.empty()) continue;
    auto doc = store::DeviceRemark::Parse(remark);
    if (!doc) {
      log::error("domain.ParseDeviceRemarkStr(v.Remark)", {{"err", doc.error().message()}});
      continue;
    }
    store::DeviceLog event;
    event.device_id = id;
    event.is_connect = connected;
    event.system = doc->system;
    event.version = doc->version;
    event.date = now;
    event.created_at = now;
    event.updated_at = now;
    event.event = connected ? store::DeviceLog::kEventOnline : store::DeviceLog::kEventOffline;
    event.remark = doc->remark;

    auto it = states_.find(id);
    if (it == states_.end() && !connected) {
      // a device that was never online has no offline event to tell
      auto any = st.LastConnectionEvent(id);
      if (!any) {
        log::error("LastConnectionEvent", {{"err", any.error().message()}});
        continue;
      }
      if (!*any) {
        states_.emplace(id, State{false, {}});
        continue;
      }
    }
    if (it == states_.end()) {  // first sighting since start
      event.user_id = OwnerOf(st, id);
      auto last = st.FirstOrCreateLog(event, id, connected);
      if (!last) {
        log::error("err(%s) := d.core.FirstOrCreateLog(&l, v.Id, isConnect)", {{"err", last.error().message()}});
        continue;
      }
      it = states_.emplace(id, State{last->is_connect, {}}).first;
    }
    State& state = it->second;
    if (state.connected == connected) {
      state = State{connected, {}};  // back within the grace period: no trace
      continue;
    }
    if (!connected) {
      if (state.offline_seen.IsZero()) {
        state = State{true, now};
        continue;
      }
      if (now < state.offline_seen.Add(kOfflineGrace)) continue;
    }
    event.user_id = OwnerOf(st, id);
    if (auto s = st.InsertLog(event); !s) log::error("err(%s) := d.core.InsertLog(&log)", {{"err", s.error().message()}});
    if (!connected) {
      if (auto s = st.UpdateOfflineTime(id, event.date); !s) log::error("err", {{"err", s.error().message()}});
    }
    engine_->Devices->Add(2);
    state = State{connected, {}};
  }
}

void DeviceLog::Prune() {
  std::lock_guard lock(mu_);
  store::DeviceStore st(*db_);
  const auto now = std::chrono::floor<std::chrono::seconds>(now_().instant());
  const std::string day = MonthsAgo(kKeepMonths, static_cast<std::time_t>(now.time_since_epoch().count()));
  for (const auto& [id, state] : states_) {
    auto events = st.CountLog(id);
    if (!events) {
      log::error("CountLog", {{"err", events.error().message()}});
      continue;
    }
    // The count only decides whether to prune at all; what goes is chosen by the day alone.
    if (*events <= kKeepEvents) continue;
    if (auto s = st.DeleteLog(id, day); !s) log::error("DeleteLog", {{"err", s.error().message()}});
  }
}

}  // namespace tuv::manage
