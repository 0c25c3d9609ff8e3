#pragma once
// AddressThrottle: how often one source address may do something (ask for a captcha,
// try a login). Each address has a token bucket that holds `per_minute` requests and
// refills evenly over a minute, so a client may spend its minute's share at once and
// then gets one more every 60/per_minute seconds.
//
// The table of buckets is bounded: when it is full, buckets that have refilled (their
// address has been quiet for a while) are dropped first; addresses that still find no
// room share one overflow bucket of the same size, so a flood from many addresses is
// throttled as a whole instead of growing the table.
//
// IPv6 addresses are counted per /64 (one subscriber's network); an IPv4-mapped IPv6
// address counts as its IPv4 address. Thread-safe; never blocks beyond a short lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <memory>
#include <unordered_map>

#include "web/context.hpp"

namespace tuv::web {

class AddressThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int64_t per_minute = 0;         // 0 or less: no limit
    size_t max_addresses = 4096;    // buckets kept at most (the overflow bucket aside)
    std::function<Clock::time_point()> now;  // Clock::now when empty
  };

  explicit AddressThrottle(Options opts);

  // Takes one request from the address's bucket. False when the bucket is empty; then
  // *retry_after (when given) is the wait until the next request is allowed (at least
  // one second).
  bool Allow(std::string_view ip, std::chrono::seconds* retry_after = nullptr);

  int64_t PerMinute() const { return opts_.per_minute; }
  // Buckets currently kept.
  size_t Tracked() const;

  // The bucket key of an address: IPv4 as dotted text, IPv6 as its /64 network; text
  // that is no address is used as it is.
  static std::string KeyOf(std::string_view ip);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
  };
  Clock::time_point now() const { return opts_.now ? opts_.now() : Clock::now(); }
  void refill(Bucket& b, Clock::time_point t) const;
  bool take(Bucket& b, Clock::time_point t, std::chrono::seconds* retry_after) const;
  void sweep(Clock::time_point t);

  Options opts_;
  double capacity_ = 0;
  double per_second_ = 0;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  Bucket overflow_;
  Clock::time_point last_sweep_{};
};

// Middleware: lets a request through when its client address (the connection's peer)
// may still make one, else answers 429 "ErrRateLimit" with the message
// "请求过于频繁，请稍后再试" and a Retry-After header, and stops the chain.
HandlerFunc Throttle(std::shared_ptr<AddressThrottle> throttle);

inline constexpr std::string_view kTooFrequent = "请求过于频繁，请稍后再试";

}  // namespace tuv::web
