#pragma once
// The machine's network rates over the last minutes, sampled on the server so that the
// dashboard's chart shows the same history on every visit and in every tab: every
// kEvery the byte counters of all interfaces are read and the rates since the previous
// reading kept, kPoints of them (10 minutes).
//
// The same loop reads the counters every kWindow and keeps the bytes moved during the
// last such window, which the dashboard answers with at once instead of taking a window
// of its own while the request waits.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "manage/sysinfo.hpp"

namespace tuv::manage {

class NetHistory : public std::enable_shared_from_this<NetHistory> {
 public:
  static constexpr std::chrono::seconds kEvery{10};
  static constexpr size_t kPoints = 60;

  static constexpr std::chrono::milliseconds kWindow{500};

  // Bytes sent and received during one kWindow.
  struct Window {
    uint64_t sent = 0;
    uint64_t recv = 0;
  };

  struct Point {
    int64_t at = 0;     // Unix seconds of the reading
    uint64_t sent = 0;  // bytes per second since the previous reading
    uint64_t recv = 0;
  };

  // Takes a reading (counters at the moment `at`): the first one only starts the history.
  void Add(int64_t at, sysinfo::NetCounters counters);
  std::vector<Point> Points() const;

  // Takes a window reading (counters at the steady time `when`). The bytes since the
  // previous reading become the last window, scaled to kWindow when the readings were
  // further apart (a late timer) or closer.
  void AddWindow(std::chrono::steady_clock::time_point when, sysinfo::NetCounters counters);
  // The last window; none before two readings were taken.
  std::optional<Window> LastWindow() const;

  // Reads the machine's counters every kEvery until Stop.
  void Start(boost::asio::any_io_executor ex);
  void Stop();

 private:
  boost::asio::awaitable<void> loop();

  mutable std::mutex mu_;
  std::deque<Point> points_;
  std::optional<std::pair<int64_t, sysinfo::NetCounters>> last_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, sysinfo::NetCounters>> window_start_;
  std::optional<Window> window_;
  bool stopped_ = false;
  std::shared_ptr<boost::asio::steady_timer> timer_;  // the running loop's, cancelled by Stop
};

}  // namespace tuv::manage
