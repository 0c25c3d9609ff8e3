#include "web/events.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "web/middleware.hpp"
#include "web/response.hpp"
#include "web/throttle.hpp"

namespace tuv::web {

using namespace asio::experimental::awaitable_operators;


struct EventStreams::Subscriber : std::enable_shared_from_this<Subscriber> {
  explicit Subscriber(asio::any_io_executor e) : ex(e), wake(e) {}
  asio::any_io_executor ex;
  asio::steady_timer wake;  // touched only on ex
  std::mutex mu;
  std::deque<std::string> frames;
  uint64_t dropped = 0;
  std::atomic<bool> ended{false};  // the subscriber's logins ended

  // From any thread.
  void Push(const std::string& frame) {
    {
      std::lock_guard lock(mu);
      frames.push_back(frame);
      while (frames.size() > kBuffered) {
        frames.pop_front();
        ++dropped;
      }
    }
    asio::post(ex, [self = shared_from_this()] { self->wake.cancel(); });
  }
  // From any thread: the subscription ends.
  void End() {
    ended = true;
    asio::post(ex, [self = shared_from_this()] { self->wake.cancel(); });
  }
};

EventStreams::EventStreams(Options o) : opts_(std::move(o)) {}

EventStreams::Ticket::Ticket(Ticket&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      stream_(std::move(o.stream_)),
      address_(std::move(o.address_)),
      sub_(std::move(o.sub_)) {}

EventStreams::Ticket& EventStreams::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    Leave();
    owner_ = std::exchange(o.owner_, nullptr);
    stream_ = std::move(o.stream_);
    address_ = std::move(o.address_);
    sub_ = std::move(o.sub_);
  }
  return *this;
}

EventStreams::Ticket::~Ticket() { Leave(); }

void EventStreams::Ticket::Leave() {
  if (!owner_) return;
  owner_->Leave(stream_, address_, sub_);
  owner_ = nullptr;
  sub_.reset();
}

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
  for (auto& s : it->second.subscribers) s->Push(frame);
}

void EventStreams::PruneLocked(Clock::time_point at) const {
  for (auto it = streams_.begin(); it != streams_.end();) {
    const Stream& st = it->second;
    if (st.made && st.subscribers.empty() && at - st.last_used >= opts_.limits.idle) {
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

bool EventStreams::Create(std::string_view stream) {
  if (stream.empty() || stream.size() > opts_.limits.max_name) return false;
  const auto at = now();
  std::lock_guard lock(mu_);
  PruneLocked(at);
  auto it = streams_.find(stream);
  if (it == streams_.end()) {
    if (streams_.size() >= opts_.limits.streams) return false;
    it = streams_.emplace(std::string(stream), Stream{}).first;
  }
  it->second.made = true;
  it->second.last_used = at;
  return true;
}

std::expected<EventStreams::Ticket, EventStreams::Refusal> EventStreams::Join(std::string_view stream,
                                                                             std::string_view address, bool login,
                                                                             asio::any_io_executor ex) {
  if (stream.empty() || stream.size() > opts_.limits.max_name) return std::unexpected(Refusal::kBadName);
  const auto at = now();
  std::lock_guard lock(mu_);
  PruneLocked(at);
  auto it = streams_.find(stream);
  if (it == streams_.end() && !login) return std::unexpected(Refusal::kUnknownStream);
  if (total_ >= opts_.limits.total) return std::unexpected(Refusal::kFull);
  auto held = per_address_.find(address);
  if (held != per_address_.end() && held->second >= opts_.limits.per_address)
    return std::unexpected(Refusal::kAddressFull);
  if (it == streams_.end()) {
    if (streams_.size() >= opts_.limits.streams) return std::unexpected(Refusal::kFull);
    it = streams_.emplace(std::string(stream), Stream{}).first;
  }
  auto sub = std::make_shared<Subscriber>(ex);
  it->second.subscribers.push_back(sub);
  ++total_;
  if (held == per_address_.end()) held = per_address_.emplace(std::string(address), 0).first;
  ++held->second;
  Ticket t;
  t.owner_ = this;
  t.stream_ = std::string(stream);
  t.address_ = std::string(address);
  t.sub_ = std::move(sub);
  return t;
}

void EventStreams::Leave(const std::string& stream, const std::string& address, const std::shared_ptr<Subscriber>& s) {
  const auto at = now();
  std::lock_guard lock(mu_);
  if (auto held = per_address_.find(address); held != per_address_.end() && --held->second == 0)
    per_address_.erase(held);
  --total_;
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  std::erase(it->second.subscribers, s);
  if (!it->second.subscribers.empty()) return;
  if (it->second.made) {
    it->second.last_used = at;  // kept for a while: the browser may come back
  } else {
    streams_.erase(it);
  }
}

size_t EventStreams::Streams() const {
  const auto at = now();
  std::lock_guard lock(mu_);
  PruneLocked(at);
  return streams_.size();
}

size_t EventStreams::Subscribers(std::string_view stream) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(stream);
  return it == streams_.end() ? 0 : it->second.subscribers.size();
}

size_t EventStreams::SubscribersOf(std::string_view address) const {
  std::lock_guard lock(mu_);
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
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
  if (name.size() > opts_.limits.max_name) {
    c.Data(400, "text/plain; charset=utf-8", "stream name too long");
    co_return;
  }
  if (!c.CanStream()) {
    c.Data(505, "text/plain; charset=utf-8", "event streams need HTTP/1.1");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;

  // A token, when one comes along, must hold; its subscription ends with its logins.
  struct Ending {
    std::mutex mu;
    bool ended = false;
    std::shared_ptr<Subscriber> sub;
  };
  auto ending = std::make_shared<Ending>();
  OpenSessions::Registration login;
  const std::string token = opts_.secret.empty() ? std::string() : BearerToken(c);
  if (!token.empty()) {
    OpenSessions::Hook on_end = [ending] {
      std::lock_guard lock(ending->mu);
      ending->ended = true;
      if (ending->sub) ending->sub->End();
    };
    // GCC 12 and co_await: see README (the hook's capture was released once too often)
    auto check = CheckSessionToken(opts_.sessions, token, opts_.secret, opts_.login_check.get(), std::move(on_end));
    auto reg = co_await std::move(check);
    if (!reg) {
      AbortWithStatusJSON(c, reg.error());
      co_return;
    }
    login = std::move(*reg);
  }

  // an IPv6 client counts per /64, as the login throttle counts it
  auto joined = Join(name, AddressThrottle::KeyOf(c.ClientIP()), !token.empty(), ex);
  if (!joined) {
    switch (joined.error()) {
      case Refusal::kUnknownStream:
        Fail(c, domain::ErrNotFound.SetHTTPStatus(404));
        break;
      case Refusal::kBadName:
        Fail(c, domain::ErrBadRequest);
        break;
      case Refusal::kAddressFull:
      case Refusal::kFull:
        Fail(c, domain::ErrRateLimit);
        break;
    }
    co_return;
  }
  Ticket ticket = std::move(*joined);
  const std::shared_ptr<Subscriber> sub = ticket.subscriber();
  {
    std::lock_guard lock(ending->mu);
    if (ending->ended) co_return;
    ending->sub = sub;
  }

  c.SetHeader("Content-Type", "text/event-stream");
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("X-Accel-Buffering", "no");
  auto started = co_await c.StartStream();
  if (!started) co_return;
  // the first line tells the browser the stream is open
  const std::string hello = ": open\n\n";
  auto st = co_await c.WriteStream(hello);
  if (!st) co_return;

  auto pump = [&]() -> asio::awaitable<void> {
    static const std::string kBeat = ": ping\n\n";
    for (;;) {
      if (sub->ended) co_return;
      std::deque<std::string> frames;
      {
        std::lock_guard lock(sub->mu);
        frames.swap(sub->frames);
      }
      if (frames.empty()) {
        sub->wake.expires_after(heartbeat);
        auto [ec] = co_await sub->wake.async_wait(kTuple);
        if (!ec && !sub->ended) {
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
  co_await (pump() || c.PeerGone());
}

}  // namespace tuv::web
