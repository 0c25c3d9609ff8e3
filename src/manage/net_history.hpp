#pragma once
// The machine's network rates over the last minutes, sampled on the server so that the
// dashboard's chart shows the same history on every visit and in every tab: every
// kEvery the byte counters of all interfaces are read and the rates since the previous
// reading kept, kPoints of them (10 minutes).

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

  struct Point {
    int64_t at = 0;     // Unix seconds of the reading
    uint64_t sent = 0;  // bytes per second since the previous reading
    uint64_t recv = 0;
  };

  // Takes a reading (counters at the moment `at`): the first one only starts the history.
  void Add(int64_t at, sysinfo::NetCounters counters);
  std::vector<Point> Points() const;

  // Reads the machine's counters every kEvery until Stop.
  void Start(boost::asio::any_io_executor ex);
  void Stop();

 private:
  boost::asio::awaitable<void> loop();

  mutable std::mutex mu_;
  std::deque<Point> points_;
  std::optional<std::pair<int64_t, sysinfo::NetCounters>> last_;
  bool stopped_ = false;
  std::shared_ptr<boost::asio::steady_timer> timer_;  // the running loop's, cancelled by Stop
};

}  // namespace tuv::manage
