#pragma once
// Health checks of the targets the device serves. Every target of every configured check
// is probed on its own timer (a TCP connect, or an HTTP GET of the check's path); after
// MaxFail failures in a row an unhealthy report goes to the server on the signal
// connection, and a healthy one after the next success. The server then takes the
// target out of the round robin of the tunnels and hosts that list it, and puts it back.
//
// A monitor belongs to one session: each new session starts from "not yet reported", so
// the first result of each target is reported again (a healthy one repairs what the
// server may still hold from an earlier session).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/config.hpp"
#include "transport/conn.hpp"

namespace tuv::client {

namespace asio = boost::asio;

// The reporting rule for one target: fed each probe's outcome, it says what to report
// (true: healthy, false: unhealthy) or nothing.
class TargetHealth {
 public:
  explicit TargetHealth(int64_t max_fail) : max_fail_(max_fail) {}
  std::optional<bool> Observe(bool ok);
  // The last report could not be sent: the next probe decides again.
  void Forget() { reported_.reset(); }

 private:
  int64_t max_fail_;
  int64_t failures_ = 0;
  std::optional<bool> reported_;
};

class HealthMonitor : public std::enable_shared_from_this<HealthMonitor> {
 public:
  HealthMonitor(asio::any_io_executor ex, std::vector<TVDHealthCheck> checks, std::shared_ptr<transport::Conn> signal);

  // Starts one probe loop per target and the report writer.
  void Start();
  // Ends the loops (a probe under way ends at its own time-out). Safe from any thread.
  void Stop();

 private:
  struct Probe {
    const TVDHealthCheck* check;
    std::string target;
    TargetHealth health;
    std::shared_ptr<asio::steady_timer> timer;
  };

  asio::awaitable<void> probe_loop(size_t i);
  asio::awaitable<bool> probe_once(const TVDHealthCheck& check, const std::string& target);
  void queue_report(size_t i, bool healthy);
  asio::awaitable<void> writer();
  void stop_on_strand();

  static constexpr size_t kMaxQueued = 256;

  asio::strand<asio::any_io_executor> strand_;
  const std::vector<TVDHealthCheck> checks_;
  std::shared_ptr<transport::Conn> signal_;
  std::vector<Probe> probes_;
  std::deque<std::pair<size_t, bool>> queue_;  // probe index, state
  asio::steady_timer wake_;                    // the writer waits here for reports
  bool stopped_ = false;
};

}  // namespace tuv::client
