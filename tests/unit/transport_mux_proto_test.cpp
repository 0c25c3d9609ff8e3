// The multiplexer's protocol core, without I/O: frames, window arithmetic, latency, ping
// times and the write queue.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mux_test_support.hpp"
#include "transport/mux_proto.hpp"

namespace tuv::transport::mux {
namespace {

using test::RawPeer;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- wire format

TEST(MuxFrames, ParseTable) {
  std::string len4085 = RawPeer::Encode(kData, 1, std::string(4085, 'x'));
  std::string len4086 = RawPeer::Encode(kData, 1, "y");
  len4086[5] = char(4086 & 0xff);
  len4086[6] = char(4086 >> 8);
  struct Case {
    const char* name;
    std::string bytes;
    ParseStatus status;
    uint8_t kind;
    int32_t id;
    size_t size;
  };
  const Case cases[] = {
      {"ping id -1", RawPeer::Encode(kPing, -1, "t"), ParseStatus::Ok, kPing, -1, 8},
      {"window update", RawPeer::Encode(kWindowUpdate, 9, {}, ReportWord(1000, 5)), ParseStatus::Ok, kWindowUpdate, 9, 13},
      {"close stream", RawPeer::Encode(kCloseStream, 300), ParseStatus::Ok, kCloseStream, 300, 5},
      {"unknown kind is a bare head", std::string("\x09\x01\x00\x00\x00\x05\x00", 7), ParseStatus::Ok, 9, 1, 5},
      {"largest payload", len4085, ParseStatus::Ok, kData, 1, 4092},
      {"payload above limit", len4086, ParseStatus::TooLarge, kData, 1, 0},
      {"head only", std::string("\x03\x01\x00", 3), ParseStatus::NeedMore, 0, 0, 0},
      {"payload cut", len4085.substr(0, 100), ParseStatus::NeedMore, 0, 0, 0},
      {"window word cut", RawPeer::Encode(kWindowUpdate, 9, {}, 1).substr(0, 12), ParseStatus::NeedMore, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameView f;
    ASSERT_EQ(ParseFrame(c.bytes.data(), c.bytes.size(), f), c.status);
    if (c.status != ParseStatus::Ok) continue;
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.id, c.id);
    EXPECT_EQ(f.size, c.size);
  }
}

TEST(MuxFrames, LittleEndianLayout) {
  EXPECT_EQ(RawPeer::Encode(kPingReply, -1, "ab"), std::string("\x08\xff\xff\xff\xff\x02\x00" "ab", 9));
  // Window word: maximum in bits 62-32, consumed count in bits 30-0.
  EXPECT_EQ(RawPeer::Encode(kWindowUpdate, 2, {}, ReportWord(122550, 4085)),
            std::string("\x05\x02\x00\x00\x00\xf5\x0f\x00\x00\xb6\xde\x01\x00", 13));
}

// ---------------------------------------------------------------- window arithmetic

TEST(MuxWindow, ReportOnSendSide) {
  struct Case {
    const char* name;
    WindowWord local;
    uint32_t max, consumed;
    WindowWord want;
    bool bogus, wake;
  };
  const Case cases[] = {
      {"more consumed than sent is ignored", {122550, 10, false}, 122550, 20, {122550, 10, false}, true, false},
      {"empty report with the same maximum", {122550, 10, true}, 122550, 0, {122550, 10, true}, false, false},
      {"consumption frees the blocked writer", {122550, 122550, true}, 122550, 4085, {122550, 118465, false}, false, true},
      {"still no room keeps it waiting", {122550, 122550, true}, 100000, 4085, {100000, 118465, true}, false, false},
      {"a larger maximum alone frees it", {122550, 122550, true}, 245100, 0, {245100, 122550, false}, false, true},
      {"writer not waiting", {122550, 5000, false}, 122550, 5000, {122550, 0, false}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowWord w = c.local;
    auto out = ApplyReport(w, ReportWord(c.max, c.consumed));
    EXPECT_EQ(out.bogus, c.bogus);
    EXPECT_EQ(out.wake, c.wake);
    EXPECT_EQ(w.Pack(), c.want.Pack());
  }
}

TEST(MuxWindow, ReceiveSideReports) {
  // A segment that leaves room reports what was read since the last report.
  WindowWord w{122550, 300, false};
  EXPECT_EQ(OnSegmentArrived(w, 0, 4085), std::optional<uint32_t>(300));
  EXPECT_EQ(w.Pack(), (WindowWord{122550, 0, false}.Pack()));
  // Filling the window holds reports back until the reader frees room.
  EXPECT_EQ(OnSegmentArrived(w, 122550 - 4085, 4085), std::nullopt);
  EXPECT_TRUE(w.wait);
  EXPECT_EQ(OnSegmentArrived(w, 0, 10), std::nullopt);
  EXPECT_EQ(OnConsumed(w, 122550 - 4085, 4085), std::optional<uint32_t>(4085));
  EXPECT_EQ(w.Pack(), (WindowWord{122550, 0, false}.Pack()));

  struct Case {
    const char* name;
    WindowWord local;
    uint32_t queued, len;
    std::optional<uint32_t> report;
    uint32_t done_after;
  };
  const Case cases[] = {
      {"small read with data still queued", {122550, 0, false}, 50000, 4085, std::nullopt, 4085},
      {"half the window read", {122550, 58000, false}, 50000, 4085, 62085, 0},
      {"queue drained", {122550, 100, false}, 0, 4085, 4185, 0},
      {"count would overflow 31 bits", {122550, 0x7ffffff0u, false}, 50000, 4085, 0x7ffffff0u, 4085},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowWord l = c.local;
    EXPECT_EQ(OnConsumed(l, c.queued, c.len), c.report);
    EXPECT_EQ(l.done, c.done_after);
  }
}

TEST(MuxWindow, CalcSize) {
  struct Case {
    const char* name;
    SizeInputs in;
    uint32_t want;
    bool ratio_up, limited;
  };
  const Case cases[] = {
      {"fresh stream, no measurements", {0, 0, 0, kInitialWindow, 0}, 191484, false, false},
      {"long link grows to the first-step cap", {0, 0, 0.1, kInitialWindow, 0}, 735300, false, false},
      {"later steps at most double", {0, 0, 0.1, 735300, 0}, 1470600, false, false},
      {"full queue never shrinks below half", {0, 0, 0, 1000000, 1000000}, 500000, false, false},
      {"slow consumer is limited", {1e9, 1e3, 0.01, kInitialWindow, 0}, 134, false, true},
      {"consumer faster than the link", {1e6, 2e6, 0.01, kInitialWindow, 0}, 191484, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = CalcSize(c.in);
    EXPECT_EQ(out.max, c.want);
    EXPECT_EQ(out.ratio_up, c.ratio_up);
    EXPECT_EQ(out.limited, c.limited);
  }
}

TEST(MuxLatency, RingKeepsSamplesNearTheSmallest) {
  LatencyCounter c;
  EXPECT_DOUBLE_EQ(c.Latency(0.010), 0.010);
  EXPECT_DOUBLE_EQ(c.Latency(0.020), 0.015);
  // 0.5 s is more than three times the smallest sample: left out of the mean.
  EXPECT_DOUBLE_EQ(c.Latency(0.5), 0.015);
  EXPECT_DOUBLE_EQ(c.Latency(0.005), (0.010 + 0.005) / 2);
  // After 16 more samples of 0.1 s the old ones are gone.
  double v = 0;
  for (int i = 0; i < 16; ++i) v = c.Latency(0.1);
  EXPECT_DOUBLE_EQ(v, 0.1);
}

TEST(MuxPing, TimeText) {
  using std::chrono::system_clock;
  auto base = system_clock::from_time_t(1781586000);  // 2026-06-16T05:00:00Z
  struct Case {
    std::chrono::nanoseconds frac;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "2026-06-16T05:00:00Z"},
      {123400000ns, "2026-06-16T05:00:00.1234Z"},
      {999999999ns, "2026-06-16T05:00:00.999999999Z"},
      {1000ns, "2026-06-16T05:00:00.000001Z"},
  };
  for (const auto& c : cases) {
    char buf[48];
    auto t = base + std::chrono::duration_cast<system_clock::duration>(c.frac);
    EXPECT_EQ(std::string_view(buf, FormatPingTime(t, buf)), c.text);
    EXPECT_EQ(ParsePingTime(c.text), t);
  }
  EXPECT_EQ(ParsePingTime("2026-06-16T07:00:00+02:00"), base);
  EXPECT_EQ(ParsePingTime("2026-06-16 05:00:00"), std::nullopt);
  EXPECT_EQ(ParsePingTime("2026-06-16T05:00:00.Z"), std::nullopt);
}

// ---------------------------------------------------------------- write scheduling

TEST(MuxQueue, PingsFirstSetupAtMostEightAheadOfData) {
  struct F {
    F* next = nullptr;
    uint8_t kind;
  };
  std::vector<F> frames;
  frames.reserve(64);
  PriorityQueue<F> q;
  auto push = [&](uint8_t kind, int n) {
    for (int i = 0; i < n; ++i) {
      frames.push_back(F{nullptr, kind});
      q.Push(&frames.back());
    }
  };
  push(kData, 3);
  push(kOpenStream, 20);
  push(kPingReply, 1);
  std::string order;
  while (F* f = q.TryPop()) order += f->kind == kPingReply ? 'P' : f->kind == kData ? 'D' : 'o';
  // 8 set-up frames, then one data frame halves the counter (8 -> 4), which lets 4 more
  // set-up frames through before the next data frame.
  EXPECT_EQ(order, "PooooooooDooooDooooDoooo");
  EXPECT_EQ(q.low_count(), 0);
}

}  // namespace
}  // namespace tuv::transport::mux
