#include "web/page_tickets.hpp"

#include <algorithm>

#include "web/token.hpp"

namespace tuv::web {

void PageTickets::drop_expired(Clock::time_point now) {
  std::erase_if(tickets_, [now](const auto& e) { return e.second.until <= now; });
}

std::string PageTickets::Issue(Grant g, Clock::time_point now) {
  std::string ticket = NewSecret();  // 48 letters and digits from the system's random source
  std::lock_guard lock(mu_);
  drop_expired(now);
  if (tickets_.size() >= kMaxWaiting) {
    auto oldest = std::min_element(tickets_.begin(), tickets_.end(),
                                   [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    tickets_.erase(oldest);
  }
  tickets_[ticket] = Entry{std::move(g), now + kTicketLife};
  return ticket;
}

std::optional<PageTickets::Grant> PageTickets::Redeem(std::string_view ticket, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = tickets_.find(std::string(ticket));
  if (it == tickets_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  tickets_.erase(it);
  if (e.until <= now) return std::nullopt;
  return std::move(e.grant);
}

size_t PageTickets::waiting() const {
  std::lock_guard lock(mu_);
  return tickets_.size();
}

}  // namespace tuv::web
