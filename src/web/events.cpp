/*
 * Hands published events to the subscribers of named streams. Publish builds the wire text once
 * and, holding mu_, copies it into the queue of each subscriber of that stream, whose timer is
 * used purely as a wake-up signal. Serve registers a subscriber, sends the response head and then
 * loops, taking the whole queue and writing it as one batch until a write fails or the peer is
 * gone. Locks nest in one order, mu_ and then a subscriber's mu; the writing loop takes only the
 * latter.
 */
#include "web/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"

namespace tuv::web {

using namespace asio::experimental::awaitable_operators;


struct EventStreams::Subscriber : std::enable_shared_from_this<Subscriber> {
  explicit Subscriber(asio::any_io_executor e) : ex(e), wake(e) {}
  asio::any_io_executor ex;
  asio::steady_timer wake;  // touched only on ex
  std::mutex mu;
  std::deque<std::string> frames;
  uint64_t dropped = 0;

  // From any thread.
  void Push(const std::string& frame) {
    {
      std::lock_guard lock(mu);
      frames.push_back(frame);
      // With 128 frames waiting, a push makes 129, so the oldest goes and dropped rises by one.
      while (frames.size() > kBuffered) {
        frames.pop_front();
        ++dropped;
      }
    }
    // If the loop in Serve is not waiting, the cancel does nothing and the frame is found at the
    // next swap. The shared pointer keeps the subscriber alive until then.
    asio::post(ex, [self = shared_from_this()] { self->wake.cancel(); });
  }
};

std::string EventStreams::Frame(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 16);
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  // each line of the data on its own "data:" line; "\r\n" and "\r" end lines too
  size_t start = 0;
  // "a\r\nb" gives "data: a" and "data: b"; empty data still gives one empty data line.
  for (;;) {
    size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    // At the last character compare sees just one character, so a final "\r" advances by 1.
    start = end + (data.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  out += '\n';
  return out;
}

void EventStreams::Publish(std::string_view stream, std::string_view event, std::string_view data) {
  const std::string frame = Frame(event, data);
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;  // nobody listens: no replay for later subscribers
  for (auto& s : it->second) s->Push(frame);
}

std::shared_ptr<EventStreams::Subscriber> EventStreams::Subscribe(const std::string& stream, asio::any_io_executor ex) {
  auto s = std::make_shared<Subscriber>(ex);
  std::lock_guard lock(mu_);
  streams_[stream].push_back(s);
  return s;
}

void EventStreams::Leave(const std::string& stream, const std::shared_ptr<Subscriber>& s) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  std::erase(it->second, s);
  if (it->second.empty()) streams_.erase(it);
}

size_t EventStreams::Streams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

size_t EventStreams::Subscribers(std::string_view stream) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream);
  return it == streams_.end() ? 0 : it->second.size();
}

HandlerFunc EventStreams::Handler(std::chrono::nanoseconds heartbeat) {
  return [this, heartbeat](Context& c) { return Serve(c, heartbeat); };
}

asio::awaitable<void> EventStreams::Serve(Context& c, std::chrono::nanoseconds heartbeat) {
  const std::string name = c.Query("stream");
  if (name.empty()) {
    c.Data(400, "text/plain; charset=utf-8", "query parameter stream required");
    co_return;
  }
  if (!c.exchange.sink) {
    c.Data(505, "text/plain; charset=utf-8", "event streams need HTTP/1.1");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // Subscribing before the head goes out means events published while the stream starts are
  // queued, not lost.
  auto sub = Subscribe(name, ex);
  // Runs on every exit, including destruction of the coroutine. Declared after name and sub, it is
  // destroyed before them, so its references hold.
  struct Leaving {
    EventStreams* self;
    const std::string& name;
    std::shared_ptr<Subscriber>& sub;
    ~Leaving() { self->Leave(name, sub); }
  } leaving{this, name, sub};

  c.res.set(http::field::content_type, "text/event-stream");
  c.res.set(http::field::cache_control, "no-cache");
  c.res.set("X-Accel-Buffering", "no");
  auto started = co_await c.StartStream();
  if (!started) co_return;
  // the first line tells the browser the stream is open
  const std::string hello = ": open\n\n";
  auto st = co_await c.WriteStream(hello);
  if (!st) co_return;

  auto pump = [&]() -> asio::awaitable<void> {
    static const std::string kBeat = ": ping\n\n";
    for (;;) {
      std::deque<std::string> frames;
      {
        std::lock_guard lock(sub->mu);
        // The swap empties the queue under the lock, so a slow write never blocks Push.
        frames.swap(sub->frames);
      }
      if (frames.empty()) {
        sub->wake.expires_after(heartbeat);
        auto [ec] = co_await sub->wake.async_wait(kTuple);
        // No error means the heartbeat time ran out; a cancel from Push gives an error and goes
        // straight back to the queue.
        if (!ec) {
          auto beat = co_await c.WriteStream(kBeat);
          if (!beat) co_return;
        }
        continue;
      }
      std::string batch;
      for (auto& f : frames) batch += f;
      auto w = co_await c.WriteStream(batch);
      if (!w) co_return;
    }
  };
  // Whichever side finishes first cancels the other.
  co_await (pump() || c.PeerGone());
}

}  // namespace tuv::web
