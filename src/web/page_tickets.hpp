#pragma once
// Single-use tickets that open a device's page in a browser tab without putting a login
// token into any address: the console asks for a ticket (POST /v1/devices/:id/page-ticket)
// and posts it in a form to POST /v1/device-page, which answers with an HttpOnly cookie
// scoped to /v1/tvd/<id>/ that holds the page token, and sends the tab there. A ticket lives
// for kTicketLife and opens its page once.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tuv::web {

class PageTickets {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTicketLife{60};
  // Tickets waiting at most; beyond it the oldest waiting one gives way.
  static constexpr size_t kMaxWaiting = 4096;

  struct Grant {
    int64_t device = 0;
    std::string token;        // the page token the cookie will hold
    int64_t max_age = 0;      // its seconds left
  };

  // A new ticket for the grant.
  std::string Issue(Grant g, Clock::time_point now = Clock::now());
  // The grant of a ticket that is known and young, once; nothing otherwise.
  std::optional<Grant> Redeem(std::string_view ticket, Clock::time_point now = Clock::now());
  size_t waiting() const;

 private:
  struct Entry {
    Grant grant;
    Clock::time_point until;
  };
  void drop_expired(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> tickets_;
};

// The cookie that carries a page token.
inline constexpr std::string_view kPageCookie = "tuvaris_page";

}  // namespace tuv::web
