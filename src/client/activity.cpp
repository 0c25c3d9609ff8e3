/*
 * Keeps a bounded record of the targets in use and of recent failures, for a status report. Open
 * counts a use and returns a Use object, whose destructor calls Close to count it down again. Fail
 * adds to a separate list, and Describe turns both into JSON. One mutex guards both lists; Targets
 * and Failures hand out copies, so callers work without the lock.
 */
#include "client/activity.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/time.hpp"

namespace tuv::client {

Activity::Use::~Use() {
  if (owner_) owner_->Close(kind_, addr_);
}

Activity::Use& Activity::Use::operator=(Use&& o) noexcept {
  if (this != &o) {
    // The use held so far is closed before the new one is taken over. Moving leaves o without an
    // owner, so its destructor closes nothing.
    if (owner_) owner_->Close(kind_, addr_);
    owner_ = std::move(o.owner_);
    kind_ = std::move(o.kind_);
    addr_ = std::move(o.addr_);
  }
  return *this;
}

Activity::Use Activity::Open(std::string_view kind, std::string_view addr) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  auto it = std::find_if(targets_.begin(), targets_.end(),
                         [&](const Target& t) { return t.kind == kind && t.addr == addr; });
  if (it == targets_.end()) {
    if (targets_.size() >= kMaxTargets) {
      // A full table gives up the idle target that was used longest ago. Targets with open uses
      // are not evicted, so a later Close still finds its entry.
      auto idle = targets_.end();
      for (auto t = targets_.begin(); t != targets_.end(); ++t)
        if (t->active == 0 && (idle == targets_.end() || t->last < idle->last)) idle = t;
      // All targets are busy: the caller gets a Use without an owner, and this use is not
      // recorded.
      if (idle == targets_.end()) return {};
      targets_.erase(idle);
    }
    targets_.push_back(Target{std::string(kind), std::string(addr), 0, 0, now});
    it = targets_.end() - 1;
  }
  ++it->active;
  // links counts all uses so far and is not lowered by Close, unlike active.
  ++it->links;
  it->last = now;
  Use u;
  // The shared pointer keeps the Activity alive until the last Use is gone, so the object must
  // itself be owned by a shared_ptr.
  u.owner_ = shared_from_this();
  u.kind_ = it->kind;
  u.addr_ = it->addr;
  return u;
}

void Activity::Close(const std::string& kind, const std::string& addr) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  for (auto& t : targets_)
    if (t.kind == kind && t.addr == addr) {
      if (t.active > 0) --t.active;
      t.last = now;
      return;
    }
}

void Activity::Fail(std::string_view what, std::string_view detail) {
  std::lock_guard lock(mu_);
  failures_.push_back(Failure{std::chrono::system_clock::now(), std::string(what), std::string(detail)});
  while (failures_.size() > kMaxFailures) failures_.pop_front();
}

std::vector<Activity::Target> Activity::Targets() const {
  std::vector<Target> out;
  {
    std::lock_guard lock(mu_);
    out = targets_;
  }
  // Latest first, sorted on the copy after the lock is released; equal times keep their table
  // order.
  std::stable_sort(out.begin(), out.end(), [](const Target& a, const Target& b) { return a.last > b.last; });
  return out;
}

std::vector<Activity::Failure> Activity::Failures() const {
  std::lock_guard lock(mu_);
  // New failures are added at the back, so reading backwards lists the newest first.
  return {failures_.rbegin(), failures_.rend()};
}

void Activity::Describe(nlohmann::json& out) const {
  auto stamp = [](std::chrono::system_clock::time_point t) { return Time::Local(t).Format(); };
  // The two lists are copied under separate locks, so they may show slightly different moments.
  auto tunnels = nlohmann::json::array();
  for (auto& t : Targets())
    tunnels.push_back({{"kind", t.kind}, {"addr", t.addr}, {"active", t.active}, {"links", t.links}, {"last", stamp(t.last)}});
  auto errors = nlohmann::json::array();
  for (auto& f : Failures()) errors.push_back({{"time", stamp(f.at)}, {"what", f.what}, {"err", f.detail}});
  out["tunnels"] = std::move(tunnels);
  out["last_errors"] = std::move(errors);
}

}  // namespace tuv::client
