#pragma once
// The KCP segment format and the ARQ core that runs over it, without any I/O.
//
// A datagram carries one or more segments, each a 24-byte header, little-endian, and its
// data:
//   u32 conv   conversation id, the same for every segment of a session
//   u8  cmd    kPush (data), kAck, kWindowAsk, kWindowTell
//   u8  frg    fragments still to come (always 0 in stream mode)
//   u16 wnd    the sender's free receive window, in segments
//   u32 ts     the sender's clock (ms) when the segment went out; an ack echoes it
//   u32 sn     sequence number (data), or the number acknowledged (ack)
//   u32 una    every sequence number below this one has arrived at the sender
//   u32 len    bytes of data that follow
//
// Arq is one side of a session: bytes written go into the send queue, are cut into
// segments of at most mtu - 24 bytes (a write extends the last queued segment: stream
// mode), move to the send buffer as the peer's window allows and stay there until
// acknowledged. Received data segments wait in the receive buffer until they are in order,
// then in the receive queue until read. The caller feeds datagrams in (Input), calls
// Flush for acknowledgements, new segments, retransmissions and window probes, and hands
// the datagrams Flush emits to the network.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "transport/buffer_pool.hpp"

namespace tuv::transport::kcp {

inline constexpr size_t kHeaderSize = 24;
inline constexpr uint8_t kPush = 81;
inline constexpr uint8_t kAck = 82;
inline constexpr uint8_t kWindowAsk = 83;
inline constexpr uint8_t kWindowTell = 84;

struct SegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t len = 0;
  bool operator==(const SegmentHeader&) const = default;
};

// Writes the header into out (at least kHeaderSize bytes).
void EncodeHeader(const SegmentHeader& h, char* out);

// Reads one segment from the front of in: its header and its data (a view into in).
// Fails (false) on a short header, an unknown command or data running past the end.
bool DecodeSegment(std::span<const char> in, SegmentHeader& h, std::span<const char>& data);

// Whether a whole datagram is well formed: at least one segment, every segment decodes,
// all of them of one conversation, nothing left over. conv receives that conversation and
// first_cmd the first segment's command.
bool ValidDatagram(std::span<const char> in, uint32_t* conv = nullptr, uint8_t* first_cmd = nullptr);

// The conversation of a datagram, read without validating it (false when it is too short).
bool PeekConv(std::span<const char> in, uint32_t& conv);

struct ArqOptions {
  size_t mtu = 1400;          // the largest datagram Flush emits
  uint32_t send_window = 1024;  // segments
  uint32_t recv_window = 1024;  // segments
  uint32_t interval_ms = 10;
  bool no_delay = true;       // minimum RTO 30 ms and a gentler back-off
  int fast_resend = 2;        // duplicate acks that resend a segment at once; 0 is off
  uint32_t dead_link = 0;     // transmissions of one segment after which the link is dead; 0 never
};

// A growable FIFO over one buffer: pushing and popping move no allocation once the
// buffer is large enough.
template <class T>
class Ring {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& operator[](size_t i) { return items_[(head_ + i) & (items_.size() - 1)]; }
  const T& operator[](size_t i) const { return items_[(head_ + i) & (items_.size() - 1)]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[count_ - 1]; }
  void push_back(T v) {
    if (count_ == items_.size()) grow();
    items_[(head_ + count_) & (items_.size() - 1)] = std::move(v);
    ++count_;
  }
  void pop_front() {
    front() = T{};
    head_ = (head_ + 1) & (items_.size() - 1);
    --count_;
  }
  void clear() {
    while (!empty()) pop_front();
  }
  // Gives the buffer back once empty.
  void shrink() {
    if (empty()) {
      std::vector<T>().swap(items_);
      head_ = 0;
    }
  }
  size_t capacity() const { return items_.size(); }

 private:
  void grow() {
    std::vector<T> next(items_.empty() ? 8 : items_.size() * 2);
    for (size_t i = 0; i < count_; ++i) next[i] = std::move((*this)[i]);
    items_.swap(next);
    head_ = 0;
  }
  std::vector<T> items_;
  size_t head_ = 0, count_ = 0;
};

class Arq {
 public:
  // Receives each datagram Flush emits; the span is valid only during the call.
  using Output = std::function<void(std::span<const char>)>;

  // Segment data lives in buffers of `pool` (their size must be at least mtu - 24).
  Arq(uint32_t conv, const ArqOptions& o, BufferPool& pool, Output out);
  Arq(const Arq&) = delete;
  Arq& operator=(const Arq&) = delete;

  uint32_t conv() const { return conv_; }
  size_t mss() const { return mss_; }

  // Queues bytes to send (all of them; the caller bounds what it queues by WaitingSegments).
  void Send(std::span<const char> data);
  // Takes received bytes in order; 0 when none are there.
  size_t Recv(std::span<char> out);
  // Bytes ready for Recv.
  size_t Readable() const { return readable_; }

  // Takes one datagram. A malformed one, or one of another conversation, is refused
  // (false) and changes nothing.
  bool Input(std::span<const char> datagram, uint32_t now_ms);

  // Emits what is due at now_ms: pending acknowledgements, window probes and answers,
  // new segments the windows allow, retransmissions.
  void Flush(uint32_t now_ms);

  // Asks that the next Flush tell the peer our window (a keep-alive that needs no answer).
  void TellWindow() { probe_ |= kTell; }

  // Segments queued or in flight.
  size_t WaitingSegments() const { return snd_queue_.size() + snd_buf_.size(); }
  // Whether a Flush would have anything to do now or later: something unsent or
  // unacknowledged, acknowledgements owed, a probe pending or the peer's window closed.
  bool Busy() const;
  // Set once a segment went out dead_link times without an acknowledgement.
  bool dead() const { return dead_; }
  // The peer's window as last heard, the current retransmission time-out.
  uint32_t remote_window() const { return rmt_wnd_; }
  uint32_t rto() const { return rx_rto_; }

  // Releases the capacity of empty queues (an idle session keeps almost nothing).
  void Shrink();
  // Bytes of segment data held, and the capacity of the queues, for the memory figures.
  size_t held_bytes() const;

  // Segments whose retransmission was triggered by duplicate acknowledgements (tests).
  uint64_t fast_resends() const { return fast_resends_; }
  uint64_t timeout_resends() const { return timeout_resends_; }

 private:
  struct Segment {
    SegmentHeader h;
    PooledBuffer data;
    uint32_t resend_at = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    bool acked = false;
  };
  struct AckItem {
    uint32_t sn, ts;
  };
  static constexpr int kAsk = 1, kTell = 2;

  void update_rtt(int32_t rtt);
  void take_una(uint32_t una);
  void take_ack(uint32_t sn);
  void take_push(const SegmentHeader& h, std::span<const char> data);
  void move_ready();
  void emit(const SegmentHeader& h, std::span<const char> data);
  void flush_out();
  uint16_t free_window() const;

  const uint32_t conv_;
  const ArqOptions o_;
  const size_t mss_;
  BufferPool& pool_;
  Output out_;

  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t rmt_wnd_;
  int32_t rx_srtt_ = 0, rx_rttval_ = 0;
  uint32_t rx_rto_ = 200, rx_minrto_;
  uint32_t probe_wait_ = 0, probe_at_ = 0;
  int probe_ = 0;
  bool dead_ = false;
  uint32_t current_ = 0;

  Ring<Segment> snd_queue_, snd_buf_, rcv_queue_;
  std::vector<Segment> rcv_buf_;  // out of order, sorted by sn
  std::vector<AckItem> acks_;
  size_t readable_ = 0, rcv_front_off_ = 0;
  std::vector<char> outbuf_;
  size_t out_len_ = 0;
  uint64_t fast_resends_ = 0, timeout_resends_ = 0;
};

}  // namespace tuv::transport::kcp
