#pragma once
// EventStreams: named streams of server-sent events (text/event-stream), as the
// self-update reports its progress to the browser.
//
// A stream is named by the subscriber (GET /v1/sse?stream=NAME) and exists while it has
// subscribers: the first one creates it, the last one to leave removes it. An event
// published on a stream goes to every subscriber it has at that moment — nothing is kept
// for later ones, so an event published before anyone subscribed is lost. Each
// subscriber holds at most 128 events that it has not taken yet; past that the oldest
// goes. Publish is safe from any thread. A comment line goes out every heartbeat so
// proxies in between keep the stream open; a subscriber that left is noticed at once.
//
//   EventStreams events;
//   r.GET("/v1/sse", events.Handler());
//   events.Publish(name, "progress", "current=10&total=100");

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.hpp"

namespace tuv::web {

class EventStreams {
 public:
  static constexpr size_t kBuffered = 128;

  // An event with a name and data (several lines become several "data:" lines).
  void Publish(std::string_view stream, std::string_view event, std::string_view data);

  // The GET handler: query parameter `stream` names the stream. HTTP/1.1 only (an event
  // stream never ends, so it cannot be collected into an HTTP/2 answer).
  HandlerFunc Handler(std::chrono::nanoseconds heartbeat = std::chrono::seconds(15));

  // For tests and status: open streams, and the subscribers of one.
  size_t Streams() const;
  size_t Subscribers(std::string_view stream) const;

  // The wire form of one event.
  static std::string Frame(std::string_view event, std::string_view data);

 private:
  struct Subscriber;
  std::shared_ptr<Subscriber> Subscribe(const std::string& stream, asio::any_io_executor ex);
  void Leave(const std::string& stream, const std::shared_ptr<Subscriber>& s);
  asio::awaitable<void> Serve(Context& c, std::chrono::nanoseconds heartbeat);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Subscriber>>, std::less<>> streams_;
};

}  // namespace tuv::web
