#include "access/terminal_logins.hpp"

#include "access/terminal_text.hpp"
#include "base/utils.hpp"
#include "web/token.hpp"
#include "web/websocket.hpp"

namespace tuv::access {

TerminalLogins::TerminalLogins(std::shared_ptr<web::OpenSessions> sessions, std::shared_ptr<web::WebSocket> ws)
    : sessions_(std::move(sessions)), ws_(std::move(ws)) {}

web::OpenSessions::Registration TerminalLogins::Watch(std::string_view control, std::string_view secret) {
  if (!sessions_) return {};
  // the token as the in-band check reads it: the second piece, trimmed
  auto pos = control.find(' ');
  if (pos == std::string_view::npos) return {};
  std::string token(TrimSpace(control.substr(pos + 1)));
  if (auto sp = token.find(' '); sp != std::string::npos) token.resize(sp);
  auto payload = web::VerifyToken(token, secret);
  if (!payload) return {};
  auto data = payload->find("Data");
  if (data == payload->end() || !data->is_object()) return {};
  auto uid = data->find("uid");
  const int64_t id = uid == data->end() ? 0 : web::JsonInt(&*uid);
  if (id == 0) return {};
  return sessions_->Add(id, [ended = ended_, ws = ws_] {
    ended->store(true);
    ws->Send(RedLine(terminal_text::kAuthExpired));
    ws->Close(web::kWsPolicy, "login ended");
  });
}

void TerminalLogins::Keep(web::OpenSessions::Registration reg) {
  if (!reg) return;
  for (const auto& k : kept_)
    if (k.uid() == reg.uid()) return;  // the account is watched already
  kept_.push_back(std::move(reg));
}

}  // namespace tuv::access
