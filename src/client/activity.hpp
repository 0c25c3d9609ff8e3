#pragma once
// What the daemon has been doing, for its status page: the targets it carried links to
// (the tunnels it serves, as seen from the device: the server knows the tunnels, the
// device only the addresses it is asked to reach) and its latest failures. Both tables are
// bounded; one lock is taken per link opened or closed and per failure, never per byte.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tuv::client {

class Activity : public std::enable_shared_from_this<Activity> {
 public:
  static constexpr size_t kMaxTargets = 64;
  static constexpr size_t kMaxFailures = 16;

  struct Target {
    std::string kind;  // "tcp", "udp" or "file"
    std::string addr;
    int active = 0;
    uint64_t links = 0;
    std::chrono::system_clock::time_point last;
  };
  struct Failure {
    std::chrono::system_clock::time_point at;
    std::string what;
    std::string detail;
  };

  // One open link; closing it (or dropping it) counts the link as ended.
  class Use {
   public:
    Use() = default;
    Use(Use&& o) noexcept : owner_(std::move(o.owner_)), kind_(std::move(o.kind_)), addr_(std::move(o.addr_)) {}
    Use& operator=(Use&& o) noexcept;
    ~Use();

   private:
    friend class Activity;
    std::shared_ptr<Activity> owner_;
    std::string kind_, addr_;
  };

  // Counts a link to addr. When the table is full the least recently used idle target
  // makes room; when every target is busy the link is not recorded.
  Use Open(std::string_view kind, std::string_view addr);
  // Keeps a failure; the oldest goes when there are more than kMaxFailures.
  void Fail(std::string_view what, std::string_view detail);

  std::vector<Target> Targets() const;  // most recently used first
  std::vector<Failure> Failures() const;  // newest first
  // {"tunnels": [{kind, addr, active, links, last}], "last_errors": [{time, what, err}]}
  void Describe(nlohmann::json& out) const;

 private:
  void Close(const std::string& kind, const std::string& addr);

  mutable std::mutex mu_;
  std::vector<Target> targets_;
  std::deque<Failure> failures_;
};

}  // namespace tuv::client
