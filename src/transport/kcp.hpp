#pragma once
// KCP sessions over UDP: one socket, owned by a KcpEndpoint, serves every session with
// every peer. Each datagram is a forward-error-correction shard (fec.hpp) whose payload
// holds KCP segments (kcp_arq.hpp); a peer's shards are decoded by one decoder and the
// payloads go to the session their conversation id names.
//
// The endpoint and its sessions live on one executor: the socket's. Their state is only
// touched there; a session's Stream operations called from elsewhere hop to it (nothing
// hops when the caller runs there already), and home_executor() names it, so that a
// multiplexer over a session and the relays of its streams run there too.
//
// One timer per endpoint drives everything: a 10 ms tick over the sessions that have
// something to (re)send, acknowledge or time out, and a slower sweep over all of them that
// sends keep-alives (a window-tell segment) from sessions idle for keep_alive, ends those
// that heard nothing from their peer for idle_timeout (their operations fail with
// timed_out) and gives idle sessions' buffers back.
//
// KCP has no end-of-stream: close() sends what the windows allow at once, lets the session
// linger while segments are unacknowledged (at most `linger`), then forgets it. The peer
// notices through its idle time-out or its multiplexer's ping.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "base/result.hpp"
#include "transport/fec.hpp"
#include "transport/listener.hpp"
#include "transport/stream.hpp"

namespace tuv::transport {

struct KcpOptions {
  fec::Options fec{};
  uint32_t send_window = 1024;  // segments
  uint32_t recv_window = 1024;  // segments
  uint32_t interval_ms = 10;    // the tick of sessions with work pending
  int fast_resend = 2;          // duplicate acknowledgements that resend a segment
  // The socket's kernel buffers; one socket carries every session, so they are larger
  // than one session's window needs (the kernel may cap them).
  int socket_buffer = 4 << 20;
  std::chrono::milliseconds keep_alive{10000};
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds sweep_interval{1000};
  std::chrono::milliseconds linger{5000};  // a closed session's wait for its acknowledgements
  size_t accept_backlog = 128;  // sessions started by peers and not yet accepted
  size_t max_sessions = 4096;
  size_t pool_free = 1024;  // free segment buffers the endpoint keeps for reuse
  // A write waits while more than this many windows of segments are queued or in flight.
  uint32_t send_backlog_windows = 2;

  // The largest KCP datagram: what one FEC shard carries.
  size_t mtu() const { return fec.max_payload(); }
};

class KcpEndpoint : public std::enable_shared_from_this<KcpEndpoint> {
 public:
  using ForeignHandler = std::function<void(std::span<const char>, const asio::ip::udp::endpoint&)>;

  // Binds "host:port" (an empty host: every address). Sessions peers start are accepted.
  static Result<std::shared_ptr<KcpEndpoint>> Bind(asio::any_io_executor ex, const std::string& address,
                                                   KcpOptions o = {});
  // Takes over a socket already in use; sessions peers start are accepted.
  static std::shared_ptr<KcpEndpoint> Adopt(asio::ip::udp::socket sock, KcpOptions o = {});
  ~KcpEndpoint();
  KcpEndpoint(const KcpEndpoint&) = delete;
  KcpEndpoint& operator=(const KcpEndpoint&) = delete;

  // The next session a peer started. Fails with "use of closed network connection" once
  // the endpoint is closed.
  asio::awaitable<Result<StreamPtr>> accept();
  // Starts a session with peer, with a random conversation id.
  Result<StreamPtr> Dial(const asio::ip::udp::endpoint& peer);
  // Receives the datagrams that are not ours (no FEC shard), on the endpoint's executor.
  void set_foreign_handler(ForeignHandler h);
  // Closes the socket; every session fails. From any thread, more than once.
  void close();
  asio::ip::udp::endpoint local_endpoint() const { return local_; }
  asio::any_io_executor get_executor() const { return ex_; }
  const KcpOptions& options() const { return o_; }

  // Live sessions, and the bytes the endpoint holds for its sessions and peers (queued
  // segments, decoder state, tables): for tests and memory figures. Endpoint thread only.
  size_t session_count() const;
  size_t held_bytes() const;

  struct Session;
  struct Peer;
  class Impl;

 private:
  friend class KcpSessionStream;
  friend asio::awaitable<Result<StreamPtr>> KcpDial(asio::any_io_executor, const std::string&, KcpOptions);
  KcpEndpoint(asio::ip::udp::socket sock, KcpOptions o, bool accepting);
  void start();

  asio::any_io_executor ex_;
  KcpOptions o_;
  asio::ip::udp::endpoint local_;
  std::unique_ptr<Impl> impl_;
};

class KcpListener final : public Listener {
 public:
  static Result<std::shared_ptr<KcpListener>> Listen(asio::any_io_executor ex, const std::string& address,
                                                     KcpOptions o = {});
  explicit KcpListener(std::shared_ptr<KcpEndpoint> ep);
  ~KcpListener() override;
  asio::awaitable<Result<StreamPtr>> accept() override { return ep_->accept(); }
  void close() override { ep_->close(); }
  std::string address() const override { return addr_; }
  const std::shared_ptr<KcpEndpoint>& endpoint() const { return ep_; }

 private:
  std::shared_ptr<KcpEndpoint> ep_;
  std::string addr_;
};

// Opens a session to "host:port" from a socket of its own (closed with the session).
asio::awaitable<Result<StreamPtr>> KcpDial(asio::any_io_executor ex, const std::string& host_port, KcpOptions o = {});

// "ip:port", IPv6 in brackets.
std::string FormatEndpoint(const asio::ip::udp::endpoint& ep);

}  // namespace tuv::transport
