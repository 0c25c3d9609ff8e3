#include "base/conn_limit.hpp"

#include "base/platform.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace tuv {

bool ConnBudget::TryTake() {
  const int64_t limit = limit_.load();
  // Adding first lets racing callers claim without a lock: with limit 2 and 1 in use they read 1
  // and 2, so one gets in and the other undoes its add.
  if (used_.fetch_add(1) >= limit && limit > 0) {
    used_.fetch_sub(1);
    return false;
  }
  return true;
}

int64_t ConnBudgetFromOpenFiles(int64_t reserve) {
  const uint64_t limit = platform::OpenFilesLimit();
  if (limit == 0) return 0;
  // The floor also keeps the result from reaching zero, which would mean no limit: 1024 files less
  // a reserve of 1024 gives 64.
  return std::max<int64_t>(64, static_cast<int64_t>(limit) - std::max<int64_t>(0, reserve));
}

bool LogThrottle::Allow(int64_t& held) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < interval_) {
    ++held_;
    return false;
  }
  last_ = now;
  held = held_;
  held_ = 0;
  return true;
}

ConnTicket& ConnTicket::operator=(ConnTicket&& o) noexcept {
  if (this != &o) {
    // Gives back the units already held; overwriting them would leave both counts too high for
    // good.
    release();
    state_ = std::move(o.state_);
    addr_ = std::move(o.addr_);
  }
  return *this;
}

void ConnTicket::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->counts.find(addr_);
    if (it != state_->counts.end() && --it->second <= 0) state_->counts.erase(it);
  }
  state_->budget->Give();
  state_.reset();
}

ConnGate::ConnGate(std::string name, int64_t per_address, std::shared_ptr<ConnBudget> budget,
                   RefusalCounters refused)
    : state_(std::make_shared<ConnTicket::State>()) {
  state_->name = std::move(name);
  state_->refused = refused;
  state_->per_address = per_address;
  state_->budget = budget ? std::move(budget) : std::make_shared<ConnBudget>();
}

ConnTicket ConnGate::Admit(const std::string& addr, Refusal* why) {
  Refusal refusal = Refusal::None;
  {
    std::lock_guard lock(state_->mu);
    auto& n = state_->counts[addr];
    if (state_->per_address > 0 && n >= state_->per_address) {
      refusal = Refusal::PerAddress;
    } else if (!state_->budget->TryTake()) {
      refusal = Refusal::Total;
    } else {
      ++n;
    }
    if (n == 0) state_->counts.erase(addr);
  }
  if (why) *why = refusal;
  if (refusal == Refusal::None) return ConnTicket(state_, addr);
  metrics::Inc(refusal == Refusal::PerAddress ? state_->refused.per_address : state_->refused.total);
  int64_t held = 0;
  if (state_->throttle.Allow(held)) {
    const bool per_address = refusal == Refusal::PerAddress;
    log::warn("connection refused by a limit",
              {{"port", state_->name},
               {"addr", addr},
               {"limit", per_address ? "per address" : "total"},
               {"max", per_address ? state_->per_address : state_->budget->Limit()},
               {"alsoRefused", held}});
  }
  return {};
}

int64_t ConnGate::Count(const std::string& addr) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(addr);
  return it == state_->counts.end() ? 0 : it->second;
}

}  // namespace tuv
