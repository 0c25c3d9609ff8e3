// EventStreams' admission: who may attach to which stream, the caps per address and in
// all, and how long streams live — without any I/O (the tickets are what a handler holds).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "eventually.hpp"
#include "web/events.hpp"
#include "web_stream_util.hpp"

namespace tuv::web {
namespace {

using namespace std::chrono_literals;
using Refusal = EventStreams::Refusal;

struct EventsTest : ::testing::Test {
  asio::io_context io;  // never run: subscribers only need an executor
  EventStreams::Clock::time_point clock = EventStreams::Clock::time_point{} + 1h;

  std::unique_ptr<EventStreams> make(EventStreamLimits limits) {
    EventStreams::Options o;
    o.limits = limits;
    o.now = [this] { return clock; };
    return std::make_unique<EventStreams>(std::move(o));
  }
};

TEST_F(EventsTest, AnonymousSubscribersAttachOnlyToStreamsTheServerMade) {
  auto ev = make({});
  auto stranger = ev->Join("guessed", "127.0.0.1", false, io.get_executor());
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), Refusal::kUnknownStream);
  EXPECT_EQ(ev->Streams(), 0u);  // a refusal opens nothing

  ASSERT_TRUE(ev->Create("update-1"));
  EXPECT_TRUE(ev->Create("update-1"));  // making it again changes nothing
  EXPECT_TRUE(ev->Join("update-1", "127.0.0.1", false, io.get_executor()));

  // with a login any name opens a stream
  auto own = ev->Join("mine", "127.0.0.1", true, io.get_executor());
  ASSERT_TRUE(own);
  EXPECT_EQ(ev->Subscribers("mine"), 1u);

  for (std::string bad : {std::string(), std::string(129, 'n')}) {
    auto r = ev->Join(bad, "127.0.0.1", true, io.get_executor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Refusal::kBadName);
    EXPECT_FALSE(ev->Create(bad));
  }
}

// Caps of 2 per address and 3 in all; an unknown name is refused before any cap.
TEST_F(EventsTest, OpenSubscriptionsAreCappedPerAddressAndInAll) {
  EventStreamLimits limits;
  limits.per_address = 2;
  limits.total = 3;
  auto ev = make(limits);
  ASSERT_TRUE(ev->Create("s"));
  struct Step {
    const char* address;
    const char* stream;
    bool login;
    std::optional<Refusal> refused;
  } steps[] = {
      {"127.0.0.1", "s", false, std::nullopt},
      {"127.0.0.1", "s", true, std::nullopt},
      {"127.0.0.1", "s", false, Refusal::kAddressFull},
      {"127.0.0.1", "other", true, Refusal::kAddressFull},
      {"127.0.0.2", "s", false, std::nullopt},
      {"127.0.0.3", "s", false, Refusal::kFull},
      {"127.0.0.3", "unknown", false, Refusal::kUnknownStream},
  };
  std::vector<EventStreams::Ticket> held;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.address) + " " + s.stream);
    auto r = ev->Join(s.stream, s.address, s.login, io.get_executor());
    if (s.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *s.refused);
    } else {
      ASSERT_TRUE(r);
      held.push_back(std::move(*r));
    }
  }
  EXPECT_EQ(ev->SubscribersOf("127.0.0.1"), 2u);
  EXPECT_EQ(ev->Subscribers("s"), 3u);
  // a subscriber that leaves gives its place back, to its address and to all
  held.erase(held.begin());
  EXPECT_EQ(ev->SubscribersOf("127.0.0.1"), 1u);
  EXPECT_TRUE(ev->Join("s", "127.0.0.3", false, io.get_executor()));  // the ticket goes at once
  EXPECT_TRUE(ev->Join("s", "127.0.0.1", false, io.get_executor()));
  held.clear();
  EXPECT_EQ(ev->SubscribersOf("127.0.0.1"), 0u);
  EXPECT_EQ(ev->Subscribers("s"), 0u);
}

// A made stream outlives its subscribers until it has been unused for `idle`; a stream
// a login opened goes with its last subscriber; the number of streams is capped.
TEST_F(EventsTest, UnusedStreamsGo) {
  EventStreamLimits limits;
  limits.idle = 10min;
  limits.streams = 2;
  auto ev = make(limits);
  ASSERT_TRUE(ev->Create("made"));
  {
    auto t = ev->Join("made", "127.0.0.1", false, io.get_executor());
    ASSERT_TRUE(t);
    clock += 1h;  // in use: not idle however long
    EXPECT_EQ(ev->Streams(), 1u);
  }
  clock += 10min - 1s;
  EXPECT_EQ(ev->Streams(), 1u);  // the browser may come back
  EXPECT_TRUE(ev->Join("made", "127.0.0.1", false, io.get_executor()));
  clock += 10min;
  EXPECT_EQ(ev->Streams(), 0u);
  auto late = ev->Join("made", "127.0.0.1", false, io.get_executor());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Refusal::kUnknownStream);

  {
    auto t = ev->Join("opened", "127.0.0.1", true, io.get_executor());
    ASSERT_TRUE(t);
    EXPECT_EQ(ev->Streams(), 1u);
  }
  EXPECT_EQ(ev->Streams(), 0u);

  ASSERT_TRUE(ev->Create("a"));
  ASSERT_TRUE(ev->Create("b"));
  EXPECT_FALSE(ev->Create("c"));  // two streams at most
  auto opened = ev->Join("c", "127.0.0.1", true, io.get_executor());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Refusal::kFull);
  clock += 10min;  // the unused ones go, making room
  EXPECT_TRUE(ev->Create("c"));
}

}  // namespace
}  // namespace tuv::web

// ---- through a real server

using namespace tuv;
using namespace tuv::web_stream_util;
using tuv::test_util::eventually;

// Events reach the subscribers present when they are published; nothing is replayed; a
// stream the server made outlives its subscribers; heartbeats keep an idle stream moving;
// a name the server never made is refused at once.
TEST_F(StreamTest, EventStreams) {
  auto& ev = *sh->events;
  {
    auto s = connect();
    asio::write(s, asio::buffer(std::string("GET /sse?stream=s1 HTTP/1.1\r\nHost: t\r\n\r\n")));
    beast::flat_buffer fb;
    http::response<http::string_body> res;
    http::read(s, fb, res);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(ev.Streams(), 0u);
  }
  ASSERT_TRUE(ev.Create("s1"));
  ev.Publish("s1", "progress", "lost");
  auto subscribe = [] {
    auto s = connect();
    asio::write(s, asio::buffer(std::string("GET /sse?stream=s1 HTTP/1.1\r\nHost: t\r\n\r\n")));
    return s;
  };
  // reads until `want` shows up in the de-chunked text
  auto read_until = [](web::tcp::socket& s, std::string& seen, const std::string& want) {
    char buf[4096];
    while (seen.find(want) == std::string::npos) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      seen.append(buf, n);
    }
    return true;
  };
  auto a = subscribe();
  std::string seen_a;
  ASSERT_TRUE(read_until(a, seen_a, ": open"));
  EXPECT_NE(seen_a.find("text/event-stream"), std::string::npos);
  EXPECT_EQ(ev.Subscribers("s1"), 1u);
  ev.Publish("s1", "progress", "current=1&total=10");
  ASSERT_TRUE(read_until(a, seen_a, "event: progress\ndata: current=1&total=10\n\n"));
  auto b = subscribe();
  std::string seen_b;
  ASSERT_TRUE(read_until(b, seen_b, ": open"));
  ASSERT_TRUE(eventually([&] { return ev.Subscribers("s1") == 2; }));
  std::thread([&] { ev.Publish("s1", "error", "err=two\nlines"); }).join();
  ASSERT_TRUE(read_until(a, seen_a, "event: error\ndata: err=two\ndata: lines\n\n"));
  ASSERT_TRUE(read_until(b, seen_b, "event: error\ndata: err=two\ndata: lines\n\n"));
  EXPECT_EQ(seen_b.find("current=1"), std::string::npos) << "no replay";
  EXPECT_EQ(seen_a.find("lost"), std::string::npos);
  ASSERT_TRUE(read_until(b, seen_b, ": ping"));
  a.close();
  EXPECT_TRUE(eventually([&] { return ev.Subscribers("s1") == 1; }));
  b.close();
  EXPECT_TRUE(eventually([&] { return ev.Subscribers("s1") == 0; }));
  EXPECT_EQ(ev.Streams(), 1u);
}
