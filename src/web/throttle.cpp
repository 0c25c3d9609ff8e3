#include "web/throttle.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "web/response.hpp"

namespace tuv::web {

namespace {

// How often a full table is swept for quiet buckets at most.
constexpr auto kSweepEvery = std::chrono::seconds(1);

}  // namespace

AddressThrottle::AddressThrottle(Options opts) : opts_(std::move(opts)) {
  // With a maximum of 0 every address would land in the overflow bucket, so at least one is
  // tracked.
  if (opts_.max_addresses == 0) opts_.max_addresses = 1;
  capacity_ = static_cast<double>(std::max<int64_t>(opts_.per_minute, 0));
  // With per_minute 30 the capacity is 30 tokens and the rate 0.5 tokens per second.
  per_second_ = capacity_ / 60.0;
  overflow_ = Bucket{capacity_, now()};
}

std::string AddressThrottle::KeyOf(std::string_view ip) {
  std::string text(ip);
  // a zone ("fe80::1%eth0") does not make another address
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return text;
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return std::string(ip);
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char out[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, b + 12, out, sizeof out);
    return out;
  }
  // Clearing the low 8 bytes leaves the network: "2001:db8:1:2:3:4:5:6" becomes
  // "2001:db8:1:2::/64".
  std::memset(b + 8, 0, 8);
  inet_ntop(AF_INET6, b, out, sizeof out);
  return std::string(out) + "/64";
}

void AddressThrottle::refill(Bucket& b, Clock::time_point t) const {
  // Allow reads the clock before it takes the lock, so t can be older than the bucket's last
  // refill; going back would credit the same time twice.
  if (t <= b.at) return;
  const double elapsed = std::chrono::duration<double>(t - b.at).count();
  b.tokens = std::min(capacity_, b.tokens + elapsed * per_second_);
  b.at = t;
}

bool AddressThrottle::take(Bucket& b, Clock::time_point t, std::chrono::seconds* retry_after) const {
  refill(b, t);
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return true;
  }
  if (retry_after) {
    // At 0.5 tokens per second, a bucket holding 0.25 needs 0.75 / 0.5 = 1.5 seconds, which is
    // rounded up to 2.
    const double wait = per_second_ > 0 ? (1.0 - b.tokens) / per_second_ : 60.0;
    *retry_after = std::chrono::seconds(std::max<int64_t>(1, static_cast<int64_t>(std::ceil(wait))));
  }
  return false;
}

void AddressThrottle::sweep(Clock::time_point t) {
  last_sweep_ = t;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    refill(it->second, t);
    if (it->second.tokens >= capacity_) {
      it = buckets_.erase(it);  // as good as a new bucket
    } else {
      ++it;
    }
  }
}

bool AddressThrottle::Allow(std::string_view ip, std::chrono::seconds* retry_after) {
  if (opts_.per_minute <= 0) return true;
  const std::string key = KeyOf(ip);
  const auto t = now();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // A sweep visits every bucket under the lock, so it runs only when a new address meets a full
    // table, and at most once per kSweepEvery.
    if (buckets_.size() >= opts_.max_addresses && t - last_sweep_ >= kSweepEvery) sweep(t);
    if (buckets_.size() >= opts_.max_addresses) return take(overflow_, t, retry_after);
    it = buckets_.emplace(key, Bucket{capacity_, t}).first;
  }
  return take(it->second, t, retry_after);
}

size_t AddressThrottle::Tracked() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

namespace {

asio::awaitable<void> throttled(AddressThrottle* throttle, Context& c) {
  std::chrono::seconds retry_after{0};
  if (!throttle->Allow(c.ClientIP(), &retry_after)) {
    c.SetHeader("Retry-After", std::to_string(retry_after.count()));
    Fail(c, domain::ErrRateLimit.SetMsg(std::string(kTooFrequent)));
    c.Abort();
    co_return;
  }
  co_await c.Next();
}

}  // namespace

HandlerFunc Throttle(std::shared_ptr<AddressThrottle> throttle) {
  return [throttle](Context& c) { return throttled(throttle.get(), c); };
}

}  // namespace tuv::web
