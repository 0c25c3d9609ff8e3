#pragma once
// OpenSessions: the long-lived connections each account holds open (terminals, command
// channels, event streams), so that they end when the account's logins end — on logout,
// a password change, disabling, deletion or an account reset, wherever the account's
// token epoch moves on.
//
// A session registers itself under its account with a hook; the registration is an RAII
// handle, so a session that closes unregisters itself. End(uid) runs the hooks of every
// session of the account at once (no session polls). Hooks run on the thread that calls
// End and must only signal the session (cancel a timer, close a websocket — calls that
// are safe from any thread); once a registration is gone its hook is neither running
// nor run again.
//
//   auto reg = co_await CheckSessionToken(sessions, token, secret, check,
//                                         [ws] { ws->Close(kWsPolicy, "login ended"); });
//   if (!reg) ...refuse...;         // keep *reg for as long as the session runs

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "web/middleware.hpp"

namespace tuv::web {

class OpenSessions : public std::enable_shared_from_this<OpenSessions> {
  struct Entry;

 public:
  using Hook = std::function<void()>;

  // A session's place in the registry; moving it moves the place, destroying it leaves.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Release(); }

    // Leaves the registry; waits for the hook if End is running it right now.
    void Release();
    int64_t uid() const { return uid_; }
    explicit operator bool() const { return entry_ != nullptr; }

   private:
    friend class OpenSessions;
    std::shared_ptr<OpenSessions> owner_;
    std::shared_ptr<Entry> entry_;
    int64_t uid_ = 0;
  };

  // Registers a session of account uid; hook runs when the account's logins end.
  Registration Add(int64_t uid, Hook hook);
  // Ends every open session of account uid: runs their hooks and forgets them. The
  // number of sessions ended.
  size_t End(int64_t uid);

  // Open sessions of one account, and in all.
  size_t Count(int64_t uid) const;
  size_t Count() const;

 private:
  struct Entry {
    std::mutex mu;  // held while the hook runs and when the registration leaves
    Hook hook;      // empty once run or released
  };
  void Remove(int64_t uid, const std::shared_ptr<Entry>& e);

  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::map<Entry*, std::shared_ptr<Entry>>> by_uid_;
  size_t total_ = 0;
};

// A login token checked as CheckLoginToken checks it, for a session that stays open:
// the session is registered under the token's account before the holder check, so that
// logins ending while the check runs end the session too. The registration on success
// (keep it for the session's life); CheckLoginToken's refusal otherwise.
asio::awaitable<Result<OpenSessions::Registration>> CheckSessionToken(std::shared_ptr<OpenSessions> sessions,
                                                                      std::string token, std::string secret,
                                                                      const LoginCheck* check,
                                                                      OpenSessions::Hook on_end);

}  // namespace tuv::web
