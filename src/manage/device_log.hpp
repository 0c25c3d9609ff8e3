#pragma once
// The device log task: every 6 seconds it looks at the engine's clients and writes an
// online or offline event into device_logs when a device's connection state changed
// (an offline one only after the device stayed away for 15 seconds), keeps the device's
// offline time and asks for a device pass; every 30 days it prunes old events.
//
// The state table (last recorded state and first offline sighting per device) lives in
// memory only, so after a restart every device's first sighting consults the stored
// events.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/runtime.hpp"
#include "manage/sync.hpp"
#include "store/store.hpp"
#include "base/time.hpp"

namespace tuv::manage {

class DeviceLog : public std::enable_shared_from_this<DeviceLog> {
 public:
  using Clock = std::function<Time()>;

  static constexpr std::chrono::seconds kWatchEvery{6};
  static constexpr std::chrono::hours kPruneEvery{24 * 30};
  static constexpr std::chrono::seconds kOfflineGrace{15};
  static constexpr int64_t kKeepEvents = 2;  // a device with at most this many keeps them all
  static constexpr int64_t kKeepMonths = 6;

  // now: the clock events are dated by (the wall clock unless a test sets another).
  DeviceLog(store::DB db, std::shared_ptr<Engine> engine, Clock now = &Time::Now);

  // Starts the ticker task on ex: Watch every watch_every, Prune every prune_every, the
  // first of each one period after the start. A second call does nothing.
  void Start(asio::any_io_executor ex, std::chrono::steady_clock::duration watch_every = kWatchEvery,
             std::chrono::steady_clock::duration prune_every = kPruneEvery);
  // Ends the task; a step already running finishes.
  void Stop();

  // One watch step (blocking): compares each client's connection state with the table.
  void Watch();
  // One prune step (blocking): a device seen since start with more than kKeepEvents
  // events loses those created before the day kKeepMonths calendar months ago.
  void Prune();

 private:
  struct State {
    bool connected = false;
    Time offline_seen;  // first offline sighting; zero when none
  };
  using StopChannel = asio::experimental::concurrent_channel<void(error_code)>;

  asio::awaitable<void> loop(std::chrono::steady_clock::duration watch_every,
                             std::chrono::steady_clock::duration prune_every);

  store::DB db_;
  std::shared_ptr<Engine> engine_;
  Clock now_;
  std::mutex mu_;  // the state table; held for a whole step
  std::unordered_map<int64_t, State> states_;
  std::unique_ptr<StopChannel> stop_;
};

// Builds the device log and starts its task with the production periods.
std::shared_ptr<DeviceLog> NewDeviceLog(store::DB db, std::shared_ptr<Engine> engine,
                                        asio::any_io_executor ex);

}  // namespace tuv::manage
