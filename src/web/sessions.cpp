#include "web/sessions.hpp"

#include <vector>

#include "web/token.hpp"

namespace tuv::web {

OpenSessions::Registration::Registration(Registration&& o) noexcept
    : owner_(std::move(o.owner_)), entry_(std::move(o.entry_)), uid_(o.uid_) {}

OpenSessions::Registration& OpenSessions::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::move(o.owner_);
    entry_ = std::move(o.entry_);
    uid_ = o.uid_;
  }
  return *this;
}

void OpenSessions::Registration::Release() {
  if (!entry_) return;
  owner_->Remove(uid_, entry_);
  {
    // a hook that End took out just before is run under this lock: wait for it
    std::lock_guard lock(entry_->mu);
    entry_->hook = nullptr;
  }
  entry_.reset();
  owner_.reset();
}

OpenSessions::Registration OpenSessions::Add(int64_t uid, Hook hook) {
  Registration r;
  r.owner_ = shared_from_this();
  r.entry_ = std::make_shared<Entry>();
  r.entry_->hook = std::move(hook);
  r.uid_ = uid;
  std::lock_guard lock(mu_);
  by_uid_[uid].emplace(r.entry_.get(), r.entry_);
  ++total_;
  return r;
}

void OpenSessions::Remove(int64_t uid, const std::shared_ptr<Entry>& e) {
  std::lock_guard lock(mu_);
  auto it = by_uid_.find(uid);
  if (it == by_uid_.end()) return;
  if (it->second.erase(e.get()) > 0) --total_;
  if (it->second.empty()) by_uid_.erase(it);
}

size_t OpenSessions::End(int64_t uid) {
  std::vector<std::shared_ptr<Entry>> ended;
  {
    std::lock_guard lock(mu_);
    auto it = by_uid_.find(uid);
    if (it == by_uid_.end()) return 0;
    for (auto& [key, e] : it->second) ended.push_back(std::move(e));
    total_ -= it->second.size();
    by_uid_.erase(it);
  }
  // outside the registry's lock, so a hook may touch the registry itself
  for (auto& e : ended) {
    std::lock_guard lock(e->mu);
    if (Hook hook = std::exchange(e->hook, nullptr)) hook();
  }
  return ended.size();
}

size_t OpenSessions::Count(int64_t uid) const {
  std::lock_guard lock(mu_);
  auto it = by_uid_.find(uid);
  return it == by_uid_.end() ? 0 : it->second.size();
}

size_t OpenSessions::Count() const {
  std::lock_guard lock(mu_);
  return total_;
}

asio::awaitable<Result<OpenSessions::Registration>> CheckSessionToken(std::shared_ptr<OpenSessions> sessions,
                                                                      std::string token, std::string secret,
                                                                      const LoginCheck* check,
                                                                      OpenSessions::Hook on_end) {
  // The account the token names, once its signature holds; the full check follows.
  int64_t uid = 0;
  if (auto payload = VerifyToken(token, secret); payload) {
    if (auto data = payload->find("Data"); data != payload->end() && data->is_object()) {
      if (auto v = data->find("uid"); v != data->end()) uid = JsonInt(&*v);
    }
  }
  OpenSessions::Registration reg;
  if (sessions && uid != 0) reg = sessions->Add(uid, std::move(on_end));
  auto held = co_await CheckLoginToken(std::move(token), std::move(secret), check);
  if (!held) co_return std::unexpected(held.error());
  if (uid == 0) co_return std::unexpected(domain::ErrUnauthorizedToken.SetMsg("身份验证失败"));
  co_return reg;
}

}  // namespace tuv::web
