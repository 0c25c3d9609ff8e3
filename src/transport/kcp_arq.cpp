#include "transport/kcp_arq.hpp"

#include <algorithm>
#include <cstring>

namespace tuv::transport::kcp {

namespace {

constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kProbeFirst = 7000;
constexpr uint32_t kProbeLimit = 120000;

void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t get32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Signed distance between two wrapping counters (sequence numbers, ms clocks).
int32_t diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

}  // namespace

void EncodeHeader(const SegmentHeader& h, char* p) {
  put32(p, h.conv);
  p[4] = static_cast<char>(h.cmd);
  p[5] = static_cast<char>(h.frg);
  p[6] = static_cast<char>(h.wnd & 0xff);
  p[7] = static_cast<char>(h.wnd >> 8);
  put32(p + 8, h.ts);
  put32(p + 12, h.sn);
  put32(p + 16, h.una);
  put32(p + 20, h.len);
}

bool DecodeSegment(std::span<const char> in, SegmentHeader& h, std::span<const char>& data) {
  if (in.size() < kHeaderSize) return false;
  const char* p = in.data();
  h.conv = get32(p);
  h.cmd = static_cast<uint8_t>(p[4]);
  h.frg = static_cast<uint8_t>(p[5]);
  h.wnd = static_cast<uint16_t>(static_cast<uint8_t>(p[6]) | (static_cast<uint8_t>(p[7]) << 8));
  h.ts = get32(p + 8);
  h.sn = get32(p + 12);
  h.una = get32(p + 16);
  h.len = get32(p + 20);
  if (h.cmd < kPush || h.cmd > kWindowTell) return false;
  if (h.len > in.size() - kHeaderSize) return false;
  data = in.subspan(kHeaderSize, h.len);
  return true;
}

bool ValidDatagram(std::span<const char> in, uint32_t* conv, uint8_t* first_cmd) {
  if (in.empty()) return false;
  bool first = true;
  uint32_t c = 0;
  while (!in.empty()) {
    SegmentHeader h;
    std::span<const char> data;
    if (!DecodeSegment(in, h, data)) return false;
    if (first) {
      c = h.conv;
      if (first_cmd) *first_cmd = h.cmd;
      first = false;
    } else if (h.conv != c) {
      return false;
    }
    in = in.subspan(kHeaderSize + h.len);
  }
  if (conv) *conv = c;
  return true;
}

bool PeekConv(std::span<const char> in, uint32_t& conv) {
  if (in.size() < 4) return false;
  conv = get32(in.data());
  return true;
}

Arq::Arq(uint32_t conv, const ArqOptions& o, BufferPool& pool, Output out)
    : conv_(conv),
      o_(o),
      mss_(o.mtu - kHeaderSize),
      pool_(pool),
      out_(std::move(out)),
      rmt_wnd_(o.recv_window),
      rx_minrto_(o.no_delay ? 30 : 100) {}

void Arq::Send(std::span<const char> data) {
  while (!data.empty()) {
    // Stream mode: fill up the last queued segment before starting another.
    if (snd_queue_.empty() || snd_queue_.back().h.len >= mss_) {
      Segment s;
      s.data = pool_.Get();
      snd_queue_.push_back(std::move(s));
    }
    Segment& last = snd_queue_.back();
    const size_t n = std::min(data.size(), mss_ - last.h.len);
    std::memcpy(last.data.data() + last.h.len, data.data(), n);
    last.h.len += static_cast<uint32_t>(n);
    data = data.subspan(n);
  }
}

size_t Arq::Recv(std::span<char> out) {
  const bool was_full = free_window() == 0;
  size_t done = 0;
  while (done < out.size() && !rcv_queue_.empty()) {
    Segment& s = rcv_queue_.front();
    const size_t n = std::min(out.size() - done, s.h.len - rcv_front_off_);
    std::memcpy(out.data() + done, s.data.data() + rcv_front_off_, n);
    done += n;
    rcv_front_off_ += n;
    if (rcv_front_off_ == s.h.len) {
      rcv_queue_.pop_front();
      rcv_front_off_ = 0;
    }
  }
  readable_ -= done;
  // Room in the queue lets waiting segments in; tell the peer when the window reopens.
  move_ready();
  if (done > 0 && was_full) probe_ |= kTell;
  return done;
}

bool Arq::Input(std::span<const char> datagram, uint32_t now_ms) {
  uint32_t conv = 0;
  if (!ValidDatagram(datagram, &conv) || conv != conv_) return false;
  current_ = now_ms;
  bool any_ack = false;
  uint32_t max_ack = 0, max_ack_ts = 0;
  while (!datagram.empty()) {
    SegmentHeader h;
    std::span<const char> data;
    DecodeSegment(datagram, h, data);
    datagram = datagram.subspan(kHeaderSize + h.len);
    rmt_wnd_ = h.wnd;
    take_una(h.una);
    switch (h.cmd) {
      case kAck:
        if (diff(current_, h.ts) >= 0) update_rtt(diff(current_, h.ts));
        take_ack(h.sn);
        if (!any_ack || diff(h.sn, max_ack) > 0) {
          max_ack = h.sn;
          max_ack_ts = h.ts;
        }
        any_ack = true;
        break;
      case kPush:
        take_push(h, data);
        break;
      case kWindowAsk:
        probe_ |= kTell;
        break;
      default:  // kWindowTell: the window was taken above
        break;
    }
  }
  // Segments sent no later than the newest acknowledged one but still unacknowledged
  // were skipped once more.
  if (any_ack && o_.fast_resend > 0) {
    for (size_t i = 0; i < snd_buf_.size(); ++i) {
      Segment& s = snd_buf_[i];
      if (diff(s.h.sn, max_ack) >= 0) break;
      if (!s.acked && diff(s.h.ts, max_ack_ts) <= 0) ++s.fastack;
    }
  }
  return true;
}

void Arq::update_rtt(int32_t rtt) {
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    const int32_t delta = rtt > rx_srtt_ ? rtt - rx_srtt_ : rx_srtt_ - rtt;
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = std::max<int32_t>(1, (7 * rx_srtt_ + rtt) / 8);
  }
  const uint32_t rto = static_cast<uint32_t>(rx_srtt_) + std::max<uint32_t>(o_.interval_ms, 4u * rx_rttval_);
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

void Arq::take_una(uint32_t una) {
  while (!snd_buf_.empty() && diff(una, snd_buf_.front().h.sn) > 0) snd_buf_.pop_front();
  while (!snd_buf_.empty() && snd_buf_.front().acked) snd_buf_.pop_front();
  snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().h.sn;
}

void Arq::take_ack(uint32_t sn) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0) return;
  // The buffer holds consecutive numbers from snd_una_.
  const size_t i = sn - snd_una_;
  if (i < snd_buf_.size()) snd_buf_[i].acked = true;
  take_una(snd_una_);
}

void Arq::take_push(const SegmentHeader& h, std::span<const char> data) {
  if (diff(h.sn, rcv_nxt_ + o_.recv_window) >= 0) return;  // beyond the window: not even acked
  if (acks_.size() < 2 * o_.recv_window) acks_.push_back({h.sn, h.ts});
  if (diff(h.sn, rcv_nxt_) < 0 || h.len > mss_) return;  // a duplicate, or too large to keep
  auto at = std::lower_bound(rcv_buf_.begin(), rcv_buf_.end(), h.sn,
                             [](const Segment& s, uint32_t sn) { return diff(s.h.sn, sn) < 0; });
  if (at != rcv_buf_.end() && at->h.sn == h.sn) return;
  Segment s;
  s.h = h;
  s.data = pool_.Get();
  if (h.len) std::memcpy(s.data.data(), data.data(), h.len);
  rcv_buf_.insert(at, std::move(s));
  move_ready();
}

void Arq::move_ready() {
  size_t n = 0;
  while (n < rcv_buf_.size() && rcv_buf_[n].h.sn == rcv_nxt_ && rcv_queue_.size() < o_.recv_window) {
    readable_ += rcv_buf_[n].h.len;
    rcv_queue_.push_back(std::move(rcv_buf_[n]));
    ++rcv_nxt_;
    ++n;
  }
  if (n) rcv_buf_.erase(rcv_buf_.begin(), rcv_buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

uint16_t Arq::free_window() const {
  const size_t used = rcv_queue_.size();
  return used < o_.recv_window ? static_cast<uint16_t>(std::min<size_t>(o_.recv_window - used, 0xffff)) : 0;
}

void Arq::emit(const SegmentHeader& h, std::span<const char> data) {
  if (outbuf_.empty()) outbuf_.resize(o_.mtu);
  if (out_len_ + kHeaderSize + data.size() > o_.mtu) flush_out();
  EncodeHeader(h, outbuf_.data() + out_len_);
  out_len_ += kHeaderSize;
  if (!data.empty()) std::memcpy(outbuf_.data() + out_len_, data.data(), data.size());
  out_len_ += data.size();
}

void Arq::flush_out() {
  if (out_len_ == 0) return;
  out_(std::span<const char>(outbuf_.data(), out_len_));
  out_len_ = 0;
}

void Arq::Flush(uint32_t now_ms) {
  current_ = now_ms;
  SegmentHeader h;
  h.conv = conv_;
  h.wnd = free_window();
  h.una = rcv_nxt_;

  h.cmd = kAck;
  for (const AckItem& a : acks_) {
    h.sn = a.sn;
    h.ts = a.ts;
    emit(h, {});
  }
  acks_.clear();

  // A closed remote window is probed, less and less often.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeFirst;
      probe_at_ = current_ + probe_wait_;
    } else if (diff(current_, probe_at_) >= 0) {
      probe_wait_ = std::min(kProbeLimit, probe_wait_ + probe_wait_ / 2);
      probe_at_ = current_ + probe_wait_;
      probe_ |= kAsk;
    }
  } else {
    probe_wait_ = 0;
    probe_at_ = 0;
  }
  h.sn = 0;
  h.ts = current_;
  if (probe_ & kAsk) {
    h.cmd = kWindowAsk;
    emit(h, {});
  }
  if (probe_ & kTell) {
    h.cmd = kWindowTell;
    emit(h, {});
  }
  probe_ = 0;

  // Congestion control is off: the windows alone limit what is in flight.
  const uint32_t cwnd = std::min(o_.send_window, rmt_wnd_);
  while (!snd_queue_.empty() && diff(snd_nxt_, snd_una_ + cwnd) < 0) {
    Segment s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.h.conv = conv_;
    s.h.cmd = kPush;
    s.h.sn = snd_nxt_++;
    s.xmit = 0;
    snd_buf_.push_back(std::move(s));
  }

  const uint32_t rto_extra = o_.no_delay ? 0 : rx_rto_ >> 3;
  for (size_t i = 0; i < snd_buf_.size(); ++i) {
    Segment& s = snd_buf_[i];
    if (s.acked) continue;
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.rto = rx_rto_;
      s.resend_at = current_ + s.rto + rto_extra;
    } else if (diff(current_, s.resend_at) >= 0) {
      send = true;
      ++timeout_resends_;
      s.rto += o_.no_delay ? std::max<uint32_t>(1, rx_rto_ / 2) : std::max(s.rto, rx_rto_);
      s.rto = std::min(s.rto, kRtoMax);
      s.resend_at = current_ + s.rto;
    } else if (o_.fast_resend > 0 && s.fastack >= static_cast<uint32_t>(o_.fast_resend)) {
      send = true;
      ++fast_resends_;
      s.fastack = 0;
      s.resend_at = current_ + s.rto;
    }
    if (!send) continue;
    ++s.xmit;
    s.h.ts = current_;
    s.h.wnd = h.wnd;
    s.h.una = rcv_nxt_;
    emit(s.h, {s.data.data(), s.h.len});
    if (o_.dead_link && s.xmit >= o_.dead_link) dead_ = true;
  }
  flush_out();
}

bool Arq::Busy() const {
  return !snd_queue_.empty() || !snd_buf_.empty() || !acks_.empty() || probe_ != 0 || rmt_wnd_ == 0;
}

void Arq::Shrink() {
  snd_queue_.shrink();
  snd_buf_.shrink();
  rcv_queue_.shrink();
  if (rcv_buf_.empty()) std::vector<Segment>().swap(rcv_buf_);
  if (acks_.empty()) std::vector<AckItem>().swap(acks_);
  if (out_len_ == 0) std::vector<char>().swap(outbuf_);
}

size_t Arq::held_bytes() const {
  const size_t segments = snd_queue_.capacity() + snd_buf_.capacity() + rcv_queue_.capacity() + rcv_buf_.capacity();
  const size_t data = (snd_queue_.size() + snd_buf_.size() + rcv_queue_.size() + rcv_buf_.size()) * pool_.buffer_size();
  return sizeof(*this) + segments * sizeof(Segment) + acks_.capacity() * sizeof(AckItem) + outbuf_.capacity() + data;
}

}  // namespace tuv::transport::kcp
