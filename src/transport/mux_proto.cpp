/*
 * Turns multiplexer frames into bytes and back, and does the arithmetic behind flow control,
 * latency and ping times, with no I/O of its own. The window functions change the WindowWord they
 * are given and return what has to be reported or woken, so sending and waking are the caller's
 * part. The estimators keep running state between calls. Their bandwidth and latency figures are
 * the kind of input CalcSize turns into the next window size.
 */
#include "transport/mux_proto.hpp"

#include "base/platform.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace tuv::transport::mux {

// ---- errors ----

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tuv.mux"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::conn_closed: return "the conn has closed";
      case Errc::write_on_closed_conn: return "io: write on closed conn";
      case Errc::window_closed: return "conn.writeWindow: window closed";
      case Errc::write_timeout: return "conn.writeWindow: write to time out";
      case Errc::read_timeout: return "mux.queue: read time out";
      case Errc::receive_window_closed: return "conn.receiveWindow: write on closed window";
      case Errc::buf_length_mismatch: return "listElement: buf length not match";
    }
    return "mux error";
  }
  // Both time-outs map to the generic timed_out condition, so callers can test for it without
  // knowing Errc. Other codes match only within this category.
  boost::system::error_condition default_error_condition(int ev) const noexcept override {
    auto e = static_cast<Errc>(ev);
    if (e == Errc::write_timeout || e == Errc::read_timeout)
      return boost::system::errc::make_error_condition(boost::system::errc::timed_out);
    return {ev, *this};
  }
};

}  // namespace

const boost::system::error_category& mux_category() {
  // One shared instance, because error codes compare equal only when their categories match.
  static const Category c;
  return c;
}

boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), mux_category()}; }

// ---- frames ----

namespace {

uint16_t Load16(const char* p) {
  // Without the uint8_t casts a char above 0x7f could sign-extend and overwrite the high byte.
  return uint16_t(uint8_t(p[0])) | uint16_t(uint8_t(p[1])) << 8;
}
uint32_t Load32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(p[i]);
  return v;
}
uint64_t Load64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | uint8_t(p[i]);
  return v;
}
void Store(char* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = char(uint8_t(v >> (8 * i)));
}

}  // namespace

// Parses one frame from the start of the buffer. After NeedMore, call again with the same bytes
// plus more, and ignore out, which may be half filled. On Ok, out.size is the number of bytes to
// drop, and out.payload points into the input, so that must outlive its use.
ParseStatus ParseFrame(const char* in, size_t n, FrameView& out) {
  if (n < kHeadSize) return ParseStatus::NeedMore;
  out = FrameView{};
  out.kind = uint8_t(in[0]);
  out.id = int32_t(Load32(in + 1));
  if (HasPayload(out.kind)) {
    if (n < kPayloadHeadSize) return ParseStatus::NeedMore;
    uint16_t len = Load16(in + kHeadSize);
    // Decided from the length alone, so an oversized frame is refused before its payload is
    // buffered.
    if (len > kMaxPayload) return ParseStatus::TooLarge;
    if (n < kPayloadHeadSize + len) return ParseStatus::NeedMore;
    out.len = len;
    out.payload = in + kPayloadHeadSize;
    out.size = kPayloadHeadSize + len;
  } else if (out.kind == kWindowUpdate) {
    if (n < kWindowFrameSize) return ParseStatus::NeedMore;
    out.word = Load64(in + kHeadSize);
    out.size = kWindowFrameSize;
  } else {
    out.size = kHeadSize;
  }
  return ParseStatus::Ok;
}

// Writes the head only and returns its size; the payload has to follow it separately. len must not
// exceed kMaxPayload, or ParseFrame refuses the frame.
size_t EncodeHead(uint8_t kind, int32_t id, uint16_t len, uint64_t word, char* out) {
  out[0] = char(kind);
  Store(out + 1, uint32_t(id), 4);
  if (HasPayload(kind)) {
    Store(out + kHeadSize, len, 2);
    return kPayloadHeadSize;
  }
  if (kind == kWindowUpdate) {
    Store(out + kHeadSize, word, 8);
    return kWindowFrameSize;
  }
  return kHeadSize;
}

// ---- window arithmetic ----

ReportOutcome ApplyReport(WindowWord& local, uint64_t received) {
  ReportOutcome out;
  WindowWord r = WindowWord::Unpack(received);
  uint32_t m = r.max, consumed = r.done;
  // A peer cannot have consumed more than is outstanding. Such a report leaves the window
  // untouched, and the subtraction below cannot wrap.
  if (consumed > local.done) {
    out.bogus = true;
    return out;
  }
  if (consumed == 0 && m == local.max) return out;
  uint32_t d = local.done - consumed;
  // A waiting writer stays blocked while the outstanding bytes fill the new window. With done 100
  // and waiting, a report of max 100 and consumed 60 leaves 40 and wakes it; with max 30 it would
  // keep waiting.
  bool wait = local.wait && d >= m;
  out.wake = local.wait && !wait;
  out.changed = true;
  local = WindowWord{m, d, wait};
  return out;
}

// Here done counts bytes consumed but not yet reported. While room remains, the arrival carries
// that count out, possibly 0, and resets it. Once the window is full, wait is set and the next
// report is left to OnConsumed.
std::optional<uint32_t> OnSegmentArrived(WindowWord& local, uint32_t queued, uint32_t len) {
  if (local.wait) return std::nullopt;
  int64_t room = int64_t(local.max) - int64_t(queued) - int64_t(len);
  if (room > 0) {
    uint32_t consumed = local.done;
    local = WindowWord{local.max, 0, false};
    return consumed;
  }
  local.wait = true;
  return std::nullopt;
}

std::optional<uint32_t> OnConsumed(WindowWord& local, uint32_t queued, uint32_t len) {
  // Summed in 64 bits so that the check against kWordMask sees an overflow.
  uint64_t consumed = uint64_t(local.done) + len;
  if (consumed <= kWordMask) {
    int64_t room = std::max<int64_t>(int64_t(local.max) - int64_t(queued), 0);
    // Reports when a full window has room again, when half the window is consumed, or when nothing
    // is queued. With max 1000, done 300 and len 250, the total of 550 passes 500 and is reported;
    // smaller amounts accumulate.
    if ((local.wait && room > 0) || consumed >= local.max / 2 || room == int64_t(local.max)) {
      local = WindowWord{local.max, 0, false};
      return uint32_t(consumed);
    }
    local.done = uint32_t(consumed);
    return std::nullopt;
  }
  // The sum does not fit the word, so the old total is reported now and len starts the next one.
  uint32_t before = local.done;
  local.done = len;
  return before;
}

// ---- window sizing ----

namespace {
uint32_t ToU32(double v) {
  // The negated test also catches NaN; converting that or an out-of-range double to an integer is
  // undefined.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xffffffffu;
  return uint32_t(v);
}
}  // namespace

SizeOutcome CalcSize(const SizeInputs& in) {
  SizeOutcome out;
  double br = std::max(in.read_bw, 0.0);
  double bw = std::max(in.consumer_bw, 0.0);
  bool both = br > 0 && bw > 0;
  uint32_t a = 0;
  if (both) {
    if (bw > br) {
      out.ratio_up = true;
      bw = br;
    }
    a = ToU32((br + bw) * in.latency);
  }
  uint32_t d = std::max(a, kInitialWindow);
  d = std::max(d, ToU32(12255000.0 * in.latency));

  uint32_t m = in.max == 0 ? kInitialWindow : in.max;
  double f = double(std::max<int64_t>(int64_t(m) - int64_t(in.queued), 0)) / double(m);
  // The boost applies only to a nearly empty queue. It starts without a jump, as 1.5625 * 0.8 *
  // 0.8 is 1, and reaches 1.5625 when nothing is queued.
  if (f > 0.8) d = ToU32(double(d) * 1.5625 * f * f);
  d = std::max(d, m / 2);
  if (uint64_t(d) > 2ull * m) {
    if (m == kInitialWindow) d = std::min<uint32_t>(d, 735300);
    else d = uint32_t(std::min<uint64_t>(2ull * m, kWordMask));
  }
  if (both) {
    // Applied last, so it can push the size below the m / 2 floor. As bw was capped at br, the
    // share is at most one half.
    uint32_t limit = ToU32(bw / (br + bw) * double(kMaxWindowLimit));
    if (d > limit) {
      out.limited = true;
      out.calculated = d;
      out.limit = limit;
      d = limit;
    }
  }
  out.max = std::min(d, kWordMask);
  return out;
}

// ---- latency ----

double LatencyCounter::Latency(double sample) {
  unsigned head = head_min_ >> 4;
  unsigned min = head_min_ & 0xf;
  buf_[head] = sample;
  // The slot just overwritten held the minimum, so it has to be searched again. Zero marks an
  // unused slot.
  if (head == min) {
    min = 0;
    double best = 0;
    for (unsigned i = 0; i < buf_.size(); ++i) {
      if (buf_[i] > 0 && (best == 0 || buf_[i] < best)) {
        best = buf_[i];
        min = i;
      }
    }
  }
  if (buf_[min] > sample) min = head;
  head = (head + 1) % 16;
  head_min_ = uint8_t(head << 4 | min);

  // Averages only samples up to three times the minimum, which keeps spikes out: 10, 12 and 50
  // give a limit of 30 and a result of 11.
  double limit = buf_[min] * 3, sum = 0;
  int count = 0;
  for (double v : buf_) {
    if (v > 0 && v <= limit) {
      sum += v;
      ++count;
    }
  }
  return count ? sum / count : 0;
}

// ---- bandwidth ----

namespace {
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

void ReadBandwidth::Calc(uint32_t size) {
  if (size != 0) {
    // Too few bytes for a measurement: the threshold becomes size and the old bandwidth stays. A
    // size of 0 just discards the count.
    if (buf_length_ < size) {
      calc_threshold_ = size;
    } else {
      double secs = Seconds(*read_start_ - *last_read_start_);
      if (secs > 0) bw_ = double(buf_length_) / secs;
    }
  }
  buf_length_ = 0;
}

void ConsumerBandwidth::StartRead(Clock::time_point now) {
  if (!read_end_) read_end_ = now;
  // Counts the time between reads, not inside them. EndRead must follow each StartRead, or the
  // same gap is added twice.
  duration_ += Seconds(now - *read_end_);
  if (buf_length_ >= uint64_t(ratio) * kDefaultSocketBuffer) {
    if (duration_ > 0) bw_ = double(buf_length_) / duration_;
    buf_length_ = 0;
    duration_ = 0;
  }
}

void ConsumerBandwidth::EndRead(size_t n, Clock::time_point now) {
  buf_length_ += n;
  read_end_ = now;
}

// ---- ping time ----

size_t FormatPingTime(std::chrono::system_clock::time_point t, char* out) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -0.5 s becomes second -1
  // plus 500000000 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = time_t(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  size_t n = strftime(out, 32, "%Y-%m-%dT%H:%M:%S", &tm);
  if (frac != 0) {
    char digits[10];
    for (int i = 8; i >= 0; --i) {
      digits[i] = char('0' + frac % 10);
      frac /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out[n++] = '.';
    std::memcpy(out + n, digits, len);
    n += len;
  }
  // The result has no terminating zero; the caller must use the returned length.
  out[n++] = 'Z';
  return n;
}

std::optional<std::chrono::system_clock::time_point> ParsePingTime(std::string_view s) {
  auto num = [&](size_t pos, size_t len, int& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  struct tm tm {};
  int y, mo, d, h, mi, sec;
  // The length check comes first, which makes the fixed separator positions safe to index.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are skipped, which also keeps nanos from overflowing.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" becomes 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om))
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // The offset is subtracted to reach UTC, so 12:00 at +02:00 is 10:00. timegm also normalises
  // second 60 into the next minute.
  int64_t secs = int64_t(timegm(&tm)) - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}

}  // namespace tuv::transport::mux
