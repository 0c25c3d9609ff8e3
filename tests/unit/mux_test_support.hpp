#pragma once
// Loopback helpers for the multiplexer's tests: a connected socket pair on 127.0.0.1 and
// a blocking "raw peer" that speaks frames by hand.

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "transport/mux_proto.hpp"
#include "transport/stream.hpp"

namespace tuv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Two connected sockets on 127.0.0.1; `a` lives on ex_a, `b` on ex_b. before_connect
// may set options on b (socket buffer sizes) before the connection exists.
template <class F = void (*)(tcp::socket&)>
inline std::pair<tcp::socket, tcp::socket> SocketPair(asio::any_io_executor ex_a, asio::any_io_executor ex_b,
                                                      F before_connect = [](tcp::socket&) {}) {
  tcp::acceptor acc(ex_a, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket b(ex_b);
  b.open(tcp::v4());
  before_connect(b);
  b.connect(acc.local_endpoint());
  tcp::socket a = acc.accept();
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

struct RawFrame {
  uint8_t kind = 0;
  int32_t id = 0;
  uint64_t word = 0;
  std::string payload;
};

// The far end of a multiplexer, driven frame by frame with blocking calls. Reads give
// up after a few seconds so a broken multiplexer fails the test instead of hanging it.
class RawPeer {
 public:
  explicit RawPeer(tcp::socket s) : sock_(std::move(s)) {
    timeval tv{5, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }

  void Send(uint8_t kind, int32_t id, std::string_view payload = {}, uint64_t word = 0) {
    SendRaw(Encode(kind, id, payload, word));
  }
  static std::string Encode(uint8_t kind, int32_t id, std::string_view payload = {}, uint64_t word = 0) {
    char head[13];
    size_t n = transport::mux::EncodeHead(kind, id, uint16_t(payload.size()), word, head);
    std::string out(head, n);
    if (transport::mux::HasPayload(kind)) out += payload;
    return out;
  }
  void SendRaw(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes.data(), bytes.size())); }

  // The next frame; throws at end of stream or time-out.
  RawFrame Read() {
    RawFrame f;
    if (!TryRead(f)) throw std::runtime_error("raw peer: connection ended");
    return f;
  }
  // The next frame of this kind, skipping others (window reports, pings, ...).
  RawFrame ReadKind(uint8_t kind) {
    for (;;) {
      RawFrame f = Read();
      if (f.kind == kind) return f;
    }
  }
  // Sends a ping and waits for its reply: every frame sent before it has been handled.
  void Sync() {
    Send(transport::mux::kPing, -1, "sync");
    for (;;) {
      RawFrame f = Read();
      if (f.kind == transport::mux::kPingReply && f.payload == "sync") return;
    }
  }
  // False at end of stream (or time-out).
  bool TryRead(RawFrame& f) {
    for (;;) {
      transport::mux::FrameView v;
      auto st = transport::mux::ParseFrame(buf_.data(), buf_.size(), v);
      if (st == transport::mux::ParseStatus::TooLarge) throw std::runtime_error("raw peer: bad frame");
      if (st == transport::mux::ParseStatus::Ok) {
        f = RawFrame{v.kind, v.id, v.word, std::string(v.payload ? v.payload : "", v.len)};
        buf_.erase(0, v.size);
        return true;
      }
      char tmp[65536];
      transport::error_code ec;
      size_t n = sock_.read_some(asio::buffer(tmp), ec);
      if (ec) return false;
      buf_.append(tmp, n);
    }
  }
  tcp::socket& socket() { return sock_; }

 private:
  tcp::socket sock_;
  std::string buf_;
};

}  // namespace tuv::test
