#pragma once
// The multiplexer's wire format and its pure building blocks: frame parsing and encoding,
// the window word and the window arithmetic of both directions, the write scheduler's
// order, the latency ring, the bandwidth estimators and the window sizing. Nothing here
// does I/O, so each piece is tested on its own; mux.cpp wires them to a connection.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace tuv::transport::mux {

// Frame kinds.
enum Kind : uint8_t {
  kPing = 0,
  kOpenOk = 1,
  kOpenFail = 2,
  kData = 3,
  kDataPart = 4,
  kWindowUpdate = 5,
  kOpenStream = 6,
  kCloseStream = 7,
  kPingReply = 8,
};

inline constexpr size_t kHeadSize = 5;            // kind + stream id
inline constexpr size_t kPayloadHeadSize = 7;     // + 16-bit payload length
inline constexpr size_t kWindowFrameSize = 13;    // + 64-bit window word
inline constexpr size_t kMaxPayload = 4085;       // segment limit and payload buffer size
inline constexpr uint32_t kInitialWindow = 122550;  // 30 segments
inline constexpr uint32_t kMaxWindowLimit = 1u << 27;
inline constexpr int32_t kIdResetAbove = 2147473647;  // INT32_MAX - 10,000
inline constexpr int32_t kLowClassLimit = 25600;
inline constexpr uint32_t kDefaultSocketBuffer = 5u << 20;
inline constexpr uint32_t kWordMask = 0x7fffffffu;

constexpr bool HasPayload(uint8_t kind) {
  return kind == kPing || kind == kData || kind == kDataPart || kind == kPingReply;
}

// The wire size of a frame of this kind with n payload bytes.
constexpr size_t FrameSize(uint8_t kind, size_t n) {
  if (HasPayload(kind)) return kPayloadHeadSize + n;
  if (kind == kWindowUpdate) return kWindowFrameSize;
  return kHeadSize;
}

// ---- texts ----

inline constexpr std::string_view kErrNotSocket = "not a tcp or udp connection";
inline constexpr std::string_view kErrAcceptMuxClosed = "accpet error,the mux has closed";
inline constexpr std::string_view kErrAcceptConnClosed = "accpet error,the conn has closed";
inline constexpr std::string_view kErrMuxClosedText = "the mux has closed";
inline constexpr std::string_view kErrRefused = "create connection fail\xEF\xBC\x8Cthe server refused the connection";
inline constexpr std::string_view kErrPackNil = "mux:packer: newpack content is nil";
inline constexpr std::string_view kErrPackZero = "mux:packer: newpack content is zero length";
inline constexpr std::string_view kErrPackTooLarge = "mux:packer: newpack content segment too large";
inline constexpr std::string_view kErrUnpackTooLarge = "mux:packer: unpack err, content length too large";

inline constexpr std::string_view kLogNewPackErr = "mux: New Pack err";
inline constexpr std::string_view kLogPackErr = "mux: Pack err";
inline constexpr std::string_view kLogUnpackErr = "mux: read session unpack from connection err";
inline constexpr std::string_view kLogNewMsgErr = "mux: read session connection New msg err";
inline constexpr std::string_view kLogReadGtSend = "window read > send: max size:";
inline constexpr std::string_view kLogWindowTooLarge = "window too large, calculated:";
inline constexpr std::string_view kLogPingTimeout = "mux: ping time out, checktime";
inline constexpr std::string_view kLogCloseMux = "close mux";

// Errors of stream operations travel as error codes of this category; message() is the
// exact text. The two time-outs compare equal to errc::timed_out.
enum class Errc {
  conn_closed = 1,           // "the conn has closed"
  write_on_closed_conn,      // "io: write on closed conn"
  window_closed,             // "conn.writeWindow: window closed"
  write_timeout,             // "conn.writeWindow: write to time out"
  read_timeout,              // "mux.queue: read time out"
  receive_window_closed,     // "conn.receiveWindow: write on closed window"
  buf_length_mismatch,       // "listElement: buf length not match"
};
const boost::system::error_category& mux_category();
boost::system::error_code make_error_code(Errc e);

// ---- frames ----

struct FrameView {
  uint8_t kind = 0;
  int32_t id = 0;
  uint64_t word = 0;           // kind 5 only
  const char* payload = nullptr;  // payload kinds only
  uint16_t len = 0;
  size_t size = 0;             // bytes the frame takes on the wire
};

enum class ParseStatus { NeedMore, Ok, TooLarge };

// Parses the frame at the start of in. NeedMore: in holds only part of it.
ParseStatus ParseFrame(const char* in, size_t n, FrameView& out);

// Writes the frame's head (and word) to out, which has room for 13 bytes; returns the
// head length. The payload (for payload kinds) follows the head on the wire.
size_t EncodeHead(uint8_t kind, int32_t id, uint16_t len, uint64_t word, char* out);

// ---- window word ----

struct WindowWord {
  uint32_t max = kInitialWindow;  // 31 bits
  uint32_t done = 0;              // 31 bits
  bool wait = false;

  uint64_t Pack() const {
    return (wait ? (1ull << 63) : 0) | (uint64_t(max & kWordMask) << 32) | (done & kWordMask);
  }
  static WindowWord Unpack(uint64_t w) {
    return {uint32_t(w >> 32) & kWordMask, uint32_t(w) & kWordMask, (w >> 63) != 0};
  }
};

// The word sent in a WindowUpdate: the receiver's maximum and the bytes newly consumed.
inline uint64_t ReportWord(uint32_t max, uint32_t consumed) {
  return WindowWord{max, consumed, false}.Pack();
}

// Send side: a received report (max M, consumed R) applied to the local word.
struct ReportOutcome {
  bool bogus = false;   // R exceeded the bytes in flight: logged and ignored
  bool changed = false;
  bool wake = false;    // the blocked writer may go on
};
ReportOutcome ApplyReport(WindowWord& local, uint64_t received);

// Receive side: a segment of len bytes arrives while `queued` bytes wait unread.
// Returns the consumed count to report, if a report is due.
std::optional<uint32_t> OnSegmentArrived(WindowWord& local, uint32_t queued, uint32_t len);

// Receive side: the application consumed len bytes; `queued` bytes still wait.
// Returns the consumed count to report, if a report is due.
std::optional<uint32_t> OnConsumed(WindowWord& local, uint32_t queued, uint32_t len);

// ---- receive window sizing ----

struct SizeInputs {
  double read_bw = 0;      // connection read bandwidth, bytes/s
  double consumer_bw = 0;  // this stream's consumer bandwidth, bytes/s
  double latency = 0;      // seconds
  uint32_t max = kInitialWindow;
  uint32_t queued = 0;
};
struct SizeOutcome {
  uint32_t max = 0;
  bool ratio_up = false;     // consumer outpaced the connection: the stream's ratio grows
  bool limited = false;      // the bandwidth limit cut the size (logged)
  uint32_t calculated = 0;   // the size before the limit
  uint32_t limit = 0;
};
SizeOutcome CalcSize(const SizeInputs& in);

// ---- latency ring ----

class LatencyCounter {
 public:
  // Records a sample (seconds) and answers the smoothed latency.
  double Latency(double sample);

 private:
  std::array<double, 16> buf_{};
  uint8_t head_min_ = 0;  // high nibble: next slot; low nibble: smallest sample
};

// ---- bandwidth estimators ----

using Clock = std::chrono::steady_clock;

// Connection-wide read bandwidth, updated once per socket-receive-buffer worth of bytes.
class ReadBandwidth {
 public:
  // Before each frame. query_buffer answers the socket's receive buffer size (0 when the
  // query failed); it is called only when a calculation is due.
  template <class Query>
  void StartRead(Clock::time_point now, Query&& query_buffer) {
    if (!read_start_) read_start_ = now;
    if (buf_length_ >= calc_threshold_) {
      last_read_start_ = read_start_;
      read_start_ = now;
      Calc(query_buffer());
    }
  }
  void Add(uint32_t n) { buf_length_ += n; }
  double bandwidth() const { return bw_; }

 private:
  void Calc(uint32_t size);
  double bw_ = 0;
  std::optional<Clock::time_point> read_start_, last_read_start_;
  uint32_t buf_length_ = 0;
  uint32_t calc_threshold_ = 0;
};

// How fast one stream's application drains it.
class ConsumerBandwidth {
 public:
  void StartRead(Clock::time_point now);
  void EndRead(size_t n, Clock::time_point now);
  double bandwidth() const { return bw_; }
  uint32_t ratio = 1;

 private:
  double bw_ = 0;
  std::optional<Clock::time_point> read_end_;
  double duration_ = 0;
  uint64_t buf_length_ = 0;
};

// ---- ping payload ----

// UTC time as RFC 3339 text with up to nine fractional digits, trailing zeros dropped.
size_t FormatPingTime(std::chrono::system_clock::time_point t, char* out /* >= 40 bytes */);
std::optional<std::chrono::system_clock::time_point> ParsePingTime(std::string_view s);

// ---- write scheduling ----

// An intrusive FIFO of records that carry a `next` pointer.
template <class T>
struct Fifo {
  T* head = nullptr;
  T* tail = nullptr;
  bool empty() const { return head == nullptr; }
  void push(T* v) {
    v->next = nullptr;
    if (tail) tail->next = v; else head = v;
    tail = v;
  }
  T* pop() {
    T* v = head;
    if (v) {
      head = v->next;
      if (!head) tail = nullptr;
      v->next = nullptr;
    }
    return v;
  }
};

enum class Class { High, Middle, Low };
constexpr Class ClassOf(uint8_t kind) {
  if (kind == kPing || kind == kPingReply) return Class::High;
  if (kind == kOpenOk || kind == kOpenFail || kind == kOpenStream) return Class::Middle;
  return Class::Low;
}

// Pings first; stream set-up next, at most 8 in a row ahead of waiting data.
template <class T>
class PriorityQueue {
 public:
  void Push(T* f) {
    switch (ClassOf(f->kind)) {
      case Class::High: high_.push(f); break;
      case Class::Middle: middle_.push(f); break;
      case Class::Low: low_.push(f); ++low_count_; break;
    }
  }
  T* TryPop() {
    if (T* f = high_.pop()) return f;
    if (starve_ < 8) {
      if (T* f = middle_.pop()) { ++starve_; return f; }
    }
    if (T* f = low_.pop()) {
      starve_ /= 2;
      --low_count_;
      return f;
    }
    if (starve_ != 0) {
      if (T* f = middle_.pop()) { ++starve_; return f; }
    }
    return nullptr;
  }
  bool empty() const { return high_.empty() && middle_.empty() && low_.empty(); }
  int32_t low_count() const { return low_count_; }

 private:
  Fifo<T> high_, middle_, low_;
  uint8_t starve_ = 0;
  int32_t low_count_ = 0;
};

}  // namespace tuv::transport::mux

namespace boost::system {
template <>
struct is_error_code_enum<tuv::transport::mux::Errc> : std::true_type {};
}  // namespace boost::system
