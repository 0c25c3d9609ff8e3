#pragma once
// EventStreams: named streams of server-sent events (text/event-stream), as the
// self-update reports its progress to the browser.
//
// Who may subscribe (GET /v1/sse?stream=NAME):
//   - anybody, to a stream the server made with Create (its name, a random UUID handed
//     to the browser that started the work, is what admits it); an unknown name is
//     refused at once (404);
//   - a caller with a valid login token (the "token" query parameter with "Bearer ",
//     or the Authorization header), to any name: a stream nobody made is opened for it
//     and goes when its last subscriber leaves. Such a subscription ends when the
//     account's logins end (OpenSessions).
// Open subscriptions are capped per client address (an IPv6 client per /64) and in all,
// far below the web
// port's connection caps, so streams never take the request slots every other route
// needs (429 past a cap). A made stream that has had no subscriber for `idle` is
// removed; made streams count against `streams` too.
//
// An event published on a stream goes to every subscriber it has at that moment —
// nothing is kept for later ones, so an event published before anyone subscribed is
// lost. Each subscriber holds at most 128 events that it has not taken yet; past that
// the oldest goes. Publish and Create are safe from any thread. A comment line goes out
// every heartbeat so proxies in between keep the stream open; a subscriber that left is
// noticed at once.
//
//   auto events = std::make_shared<EventStreams>(options);
//   r.GET("/v1/sse", events->Handler());
//   events->Create(name);
//   events->Publish(name, "progress", "current=10&total=100");

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.hpp"
#include "web/sessions.hpp"

namespace tuv::web {

struct EventStreamLimits {
  size_t per_address = 4;              // open subscriptions of one client address
  size_t total = 32;                   // open subscriptions in all
  size_t streams = 64;                 // streams at once, made or opened by a login
  std::chrono::nanoseconds idle = std::chrono::minutes(10);  // a made stream without subscribers
  size_t max_name = 128;               // bytes of a stream name
};

class EventStreams {
 public:
  static constexpr size_t kBuffered = 128;
  using Clock = std::chrono::steady_clock;

  struct Options {
    EventStreamLimits limits;
    // The login check of subscribers that bring a token; without a secret every
    // subscriber counts as anonymous.
    std::string secret;
    std::shared_ptr<const LoginCheck> login_check;
    std::shared_ptr<OpenSessions> sessions;
    std::function<Clock::time_point()> now;  // Clock::now when empty
  };

  EventStreams() : EventStreams(Options{}) {}
  explicit EventStreams(Options o);

  // Makes a stream that subscribers without a login may attach to. False for an empty
  // or too long name or when `streams` are open already; true when it exists already.
  bool Create(std::string_view stream);

  // An event with a name and data (several lines become several "data:" lines).
  void Publish(std::string_view stream, std::string_view event, std::string_view data);

  // The GET handler: query parameter `stream` names the stream. HTTP/1.1 only (an event
  // stream never ends, so it cannot be collected into an HTTP/2 answer).
  HandlerFunc Handler(std::chrono::nanoseconds heartbeat = std::chrono::seconds(15));

  // Admission of one subscription, without I/O: a Ticket holds its place (and counts
  // against the caps) until destroyed.
  enum class Refusal { kUnknownStream, kAddressFull, kFull, kBadName };
  struct Subscriber;
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept;
    Ticket& operator=(Ticket&&) noexcept;
    ~Ticket();
    const std::shared_ptr<Subscriber>& subscriber() const { return sub_; }

   private:
    friend class EventStreams;
    void Leave();
    EventStreams* owner_ = nullptr;
    std::string stream_;
    std::string address_;
    std::shared_ptr<Subscriber> sub_;
  };
  std::expected<Ticket, Refusal> Join(std::string_view stream, std::string_view address, bool login,
                                      asio::any_io_executor ex);

  // For tests and status: open streams, the subscribers of one, and of an address.
  size_t Streams() const;
  size_t Subscribers(std::string_view stream) const;
  size_t SubscribersOf(std::string_view address) const;

  // The wire form of one event.
  static std::string Frame(std::string_view event, std::string_view data);

 private:
  struct Stream {
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    bool made = false;            // by Create: kept without subscribers until idle
    Clock::time_point last_used;  // made, or last subscriber gone
  };
  Clock::time_point now() const { return opts_.now ? opts_.now() : Clock::now(); }
  void PruneLocked(Clock::time_point now) const;
  void Leave(const std::string& stream, const std::string& address, const std::shared_ptr<Subscriber>& s);
  asio::awaitable<void> Serve(Context& c, std::chrono::nanoseconds heartbeat);

  Options opts_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Stream, std::less<>> streams_;  // pruned by readers too
  std::map<std::string, size_t, std::less<>> per_address_;
  size_t total_ = 0;
};

}  // namespace tuv::web
