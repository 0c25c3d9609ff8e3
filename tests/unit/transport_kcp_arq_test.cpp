// The KCP segment codec and the ARQ core over a simulated link: loss, reordering and
// duplicates on a virtual clock, so every run sees the same packets.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "transport/kcp_arq.hpp"

namespace tuv::transport::kcp {
namespace {

std::string Segment(const SegmentHeader& h, std::string_view data) {
  std::string out(kHeaderSize, '\0');
  EncodeHeader(h, out.data());
  return out + std::string(data);
}

TEST(KcpSegment, CodecTable) {
  const SegmentHeader push{0x01020304, kPush, 0, 1024, 0xdeadbeef, 7, 5, 3};
  const SegmentHeader ack{0x01020304, kAck, 0, 9, 100, 7, 8, 0};
  std::string long_len = Segment(push, "abc");
  long_len[20] = 4;  // claims one byte more than it carries
  std::string bad_cmd = Segment(ack, "");
  bad_cmd[4] = 80;
  SegmentHeader other = ack;
  other.conv = 99;
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"push with data", Segment(push, "abc"), true},
      {"two segments", Segment(ack, "") + Segment(push, "abc"), true},
      {"empty", "", false},
      {"header cut", Segment(ack, "").substr(0, 23), false},
      {"len beyond the datagram", long_len, false},
      {"unknown command", bad_cmd, false},
      {"trailing bytes", Segment(ack, "") + "xy", false},
      {"conversations mixed", Segment(ack, "") + Segment(other, ""), false},
      {"garbage", std::string(64, '\x5a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t conv = 0;
    EXPECT_EQ(ValidDatagram(c.bytes, &conv), c.valid);
    if (c.valid) {
      EXPECT_EQ(conv, 0x01020304u);
    }
  }
  // Round trip, and the byte order on the wire.
  const std::string wire = Segment(push, "abc");
  EXPECT_EQ(wire.substr(0, 8), std::string("\x04\x03\x02\x01\x51\x00\x00\x04", 8));
  SegmentHeader back;
  std::span<const char> data;
  ASSERT_TRUE(DecodeSegment(wire, back, data));
  EXPECT_EQ(back, push);
  EXPECT_EQ(std::string(data.data(), data.size()), "abc");
}

// What the link does to each datagram.
struct LinkRule {
  const char* name;
  double loss = 0;       // dropped
  double duplicate = 0;  // delivered twice
  double hold = 0;       // held back a step, so later ones overtake it
};

// Two cores joined by a lossy link, on a virtual clock ticking 10 ms per step.
class SimLink {
 public:
  explicit SimLink(LinkRule rule, ArqOptions o = {}) : rule_(rule), rng_(7) {
    o.mtu = 1400;
    a_ = std::make_unique<Arq>(1, o, pool_, [this](std::span<const char> d) { to_b_.emplace_back(d.begin(), d.end()); });
    b_ = std::make_unique<Arq>(1, o, pool_, [this](std::span<const char> d) { to_a_.emplace_back(d.begin(), d.end()); });
  }
  Arq& a() { return *a_; }
  Arq& b() { return *b_; }
  uint32_t now() const { return now_; }
  size_t sent_to_b() const { return sent_to_b_; }

  // Delivers what is on the wire, then lets both sides flush.
  void Step() {
    sent_to_b_ += to_b_.size();
    Deliver(to_b_, held_b_, *b_);
    Deliver(to_a_, held_a_, *a_);
    now_ += 10;
    a_->Flush(now_);
    b_->Flush(now_);
  }
  // Reads what B has into got.
  void Drain(std::string& got) {
    char buf[4096];
    while (size_t n = b_->Recv(buf)) got.append(buf, n);
  }

 private:
  void Deliver(std::deque<std::string>& wire, std::deque<std::string>& held, Arq& to) {
    std::deque<std::string> now;
    now.swap(wire);
    for (auto& d : held) now.push_back(std::move(d));
    held.clear();
    std::uniform_real_distribution<double> p(0, 1);
    for (auto& d : now) {
      if (p(rng_) < rule_.loss) continue;
      if (p(rng_) < rule_.hold) {
        held.push_back(std::move(d));
        continue;
      }
      EXPECT_TRUE(to.Input(d, now_));
      if (p(rng_) < rule_.duplicate) {
        EXPECT_TRUE(to.Input(d, now_));
      }
    }
  }

  LinkRule rule_;
  std::mt19937 rng_;
  BufferPool pool_{1400, 4096};
  std::unique_ptr<Arq> a_, b_;
  std::deque<std::string> to_b_, to_a_, held_b_, held_a_;
  uint32_t now_ = 0;
  size_t sent_to_b_ = 0;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  std::mt19937 r(1);
  for (auto& c : s) c = static_cast<char>(r());
  return s;
}

TEST(KcpArq, StreamArrivesIntactOverABadLink) {
  const LinkRule rules[] = {
      {"clean"},
      {"10% loss", 0.10},
      {"reordering", 0, 0, 0.3},
      {"duplicates", 0, 0.3},
      {"all at once", 0.15, 0.2, 0.2},
  };
  const std::string payload = Pattern(600 * 1024);
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.name);
    SimLink link(rule);
    // Written in uneven pieces, as a relay would.
    for (size_t off = 0; off < payload.size();) {
      const size_t n = std::min<size_t>(payload.size() - off, 1000 + off % 7000);
      link.a().Send({payload.data() + off, n});
      off += n;
    }
    std::string got;
    for (int i = 0; i < 20000 && got.size() < payload.size(); ++i) {
      link.Step();
      link.Drain(got);
    }
    ASSERT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    // Everything acknowledged in the end.
    for (int i = 0; i < 2000 && link.a().WaitingSegments() > 0; ++i) link.Step();
    EXPECT_EQ(link.a().WaitingSegments(), 0u);
  }
}

TEST(KcpArq, DuplicateAcksResendBeforeTheTimeout) {
  BufferPool pool(1400, 64);
  ArqOptions o;
  std::vector<std::string> wire;
  Arq a(5, o, pool, [&](std::span<const char> d) { wire.emplace_back(d.begin(), d.end()); });
  std::vector<std::string> back;
  Arq b(5, o, pool, [&](std::span<const char> d) { back.emplace_back(d.begin(), d.end()); });
  a.Send(std::string(4 * a.mss(), 'x'));  // four segments, one datagram each
  a.Flush(0);
  ASSERT_EQ(wire.size(), 4u);
  // The first one is lost; the three after it arrive, each acked by its own datagram.
  for (size_t i = 1; i < 4; ++i) {
    ASSERT_TRUE(b.Input(wire[i], 1));
    b.Flush(1);
  }
  wire.clear();
  ASSERT_EQ(back.size(), 3u);
  ASSERT_TRUE(a.Input(back[0], 2));
  a.Flush(2);
  EXPECT_TRUE(wire.empty()) << "one duplicate ack is not enough";
  ASSERT_TRUE(a.Input(back[1], 3));
  a.Flush(3);
  ASSERT_EQ(wire.size(), 1u) << "the second one resends, long before the time-out";
  EXPECT_EQ(a.fast_resends(), 1u);
  EXPECT_EQ(a.timeout_resends(), 0u);
  ASSERT_TRUE(b.Input(wire[0], 4));
  char buf[8192];
  EXPECT_EQ(b.Recv(buf), 4 * a.mss());
}

TEST(KcpArq, WindowsBoundWhatIsInFlightAndHeld) {
  ArqOptions o;
  o.send_window = 16;
  o.recv_window = 8;
  SimLink link({"clean"}, o);
  const std::string payload = Pattern(200 * link.a().mss());
  link.a().Send(payload);
  // Nobody reads at B: it holds at most its window, and A stops sending once it is full.
  for (int i = 0; i < 50; ++i) link.Step();
  EXPECT_EQ(link.b().Readable(), 8 * link.a().mss());
  EXPECT_EQ(link.a().remote_window(), 0u);
  const size_t sent = link.sent_to_b();
  for (int i = 0; i < 50; ++i) link.Step();
  EXPECT_EQ(link.sent_to_b(), sent) << "nothing goes out into a closed window";
  // The window probe goes out after 7 s and is answered; still closed.
  for (int i = 0; i < 700; ++i) link.Step();
  EXPECT_GT(link.sent_to_b(), sent);
  EXPECT_EQ(link.a().remote_window(), 0u);
  // Reading reopens the window, B says so, and the rest arrives.
  std::string got;
  for (int i = 0; i < 5000 && got.size() < payload.size(); ++i) {
    link.Drain(got);
    link.Step();
    EXPECT_LE(link.b().Readable(), 8 * link.a().mss());
  }
  EXPECT_TRUE(got == payload);
}

TEST(KcpArq, RefusesOtherConversationsAndKeepsNoStateOfThem) {
  BufferPool pool(1400, 8);
  Arq a(5, ArqOptions{}, pool, [](std::span<const char>) {});
  const SegmentHeader foreign{6, kPush, 0, 32, 0, 0, 0, 3};
  EXPECT_FALSE(a.Input(Segment(foreign, "abc"), 0));
  EXPECT_FALSE(a.Busy());
  EXPECT_EQ(a.Readable(), 0u);
}

}  // namespace
}  // namespace tuv::transport::kcp
