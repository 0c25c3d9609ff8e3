#pragma once
// TerminalLogins: the accounts whose login tokens a terminal or command channel has
// accepted. When the logins of any of them end (logout, a new password, the account
// disabled, deleted or reset), the websocket gets the red line "身份已过期，请重新进入"
// and closes, and the handler's read loop stops at its next turn (Ended), which ends
// the SSH or telnet session behind it.
//
// The account is registered before the token's full check, so that logins ending while
// the check runs are not missed:
//
//   TerminalLogins logins(setup.sessions, ws);
//   auto watch = logins.Watch(control, secret);
//   if (auto st = co_await CheckTerminalToken(control, ...); st) logins.Keep(std::move(watch));
//   ...
//   auto m = co_await ws->Read();
//   if (!m || logins.Ended()) break;

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "web/sessions.hpp"

namespace tuv::web {
class WebSocket;
}

namespace tuv::access {

class TerminalLogins {
 public:
  TerminalLogins(std::shared_ptr<web::OpenSessions> sessions, std::shared_ptr<web::WebSocket> ws);

  // The registration of the account that the token of a "tuvaristoken <token>" message
  // names (its signature checked, nothing else); empty when it names none.
  web::OpenSessions::Registration Watch(std::string_view control, std::string_view secret);
  // Keeps a registration whose token passed the full check (one per account).
  void Keep(web::OpenSessions::Registration reg);
  // The logins of an accepted account have ended.
  bool Ended() const { return ended_->load(); }

 private:
  std::shared_ptr<web::OpenSessions> sessions_;
  std::shared_ptr<web::WebSocket> ws_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<web::OpenSessions::Registration> kept_;
};

}  // namespace tuv::access
