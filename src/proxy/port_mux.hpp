#pragma once
// The shared public port: one TCP port carries the bridge, plain HTTP and TLS. Every
// accepted connection is sorted by its first three bytes into a class, and each class
// has its own listener that hands the connections out, with the bytes read while
// sorting replayed in front of the connection's own bytes.
//
//   "TST", "BAT"                               bridge
//   CON DEL GET HEA OPT POS PUT TRA            HTTP (the manager class when the Host
//                                              header names the manager host)
//   anything else                              TLS
//
// The three bytes are compared as the number their decimal numerals spell (BytesToNum),
// so other starts spelling the same number fall into the same class.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/conn_limit.hpp"
#include "base/result.hpp"
#include "transport/listener.hpp"
#include "transport/raw_connection.hpp"
#include "transport/stream.hpp"
#include "transport/tcp_stream.hpp"

namespace tuv::proxy {

namespace asio = boost::asio;
using transport::Deadline;
using transport::error_code;
using transport::IoResult;
using transport::Stream;
using transport::StreamPtr;

inline constexpr std::string_view kErrListenerClosed = "the listener has closed";
inline constexpr std::string_view kLogStartPmuxError = "start pmux error";
// The request head read while looking for the Host line is bounded.
inline constexpr size_t kMaxClassifyHead = 32768;

enum class PortClass { Bridge, Http, Https, Manager };

// The class of a connection by the number of its first three bytes; HTTP here stands
// for both the HTTP and the manager class (the Host line decides between them).
PortClass ClassifyStart(int64_t num);

// Reads the request head after the bytes already in `collected` (every byte read is kept
// there, to be replayed) and returns its Host, trimmed and cut at its first colon. Fails
// when the stream ends or fails first, when the head is malformed or names no host, or
// when no head ends within max_bytes.
asio::awaitable<Result<std::string>> ReadRequestToHost(Stream& s, std::string& collected,
                                                       size_t max_bytes = kMaxClassifyHead);

// A classified connection: reads hand out the bytes read while classifying first.
class PortConn final : public Stream, public transport::RawConnection {
 public:
  PortConn(StreamPtr conn, std::string rs, bool read_more, ConnTicket ticket = {})
      : conn_(std::move(conn)), rs_(std::move(rs)), read_more_(read_more), ticket_(std::move(ticket)) {}

  asio::any_io_executor get_executor() override { return conn_->get_executor(); }
  // While replayed bytes are left: a smaller buffer gets the next of them; otherwise all
  // of them, and, for the TLS class only, whatever one read of the connection adds to
  // the rest of the buffer. Then reads go to the connection.
  asio::awaitable<IoResult> read_some(std::span<char> buf) override;
  asio::awaitable<IoResult> write(std::span<const char> buf) override { return conn_->write(buf); }
  asio::awaitable<error_code> wait_readable() override;
  void async_wait_readable(transport::ReadableHandler done) override;
  void rehome(const asio::any_io_executor& ex) override { conn_->rehome(ex); }
  std::optional<asio::any_io_executor> home_executor() override { return conn_->home_executor(); }
  void close() override { conn_->close(); }
  std::string local_address() const override { return conn_->local_address(); }
  std::string remote_address() const override { return conn_->remote_address(); }
  void set_read_deadline(Deadline d) override { conn_->set_read_deadline(d); }
  void set_write_deadline(Deadline d) override { conn_->set_write_deadline(d); }

  const StreamPtr& conn() const { return conn_; }
  int native_socket() const override { return transport::NativeSocket(conn_.get()); }

 private:
  StreamPtr conn_;
  std::string rs_;
  bool read_more_;
  size_t start_ = 0;
  ConnTicket ticket_;  // the connection's place under the port's caps
};

using PortConnPtr = std::shared_ptr<PortConn>;
using PortConnChannel = asio::experimental::concurrent_channel<void(error_code, PortConnPtr)>;

// The listener of one class. Closing it also ends its hand-over queue: from then on the
// connections of its class are closed at once (until the class's listener is taken
// again from the multiplexer).
class PortListener final : public transport::Listener {
 public:
  PortListener(std::shared_ptr<PortConnChannel> ch, std::string addr) : ch_(std::move(ch)), addr_(std::move(addr)) {}

  // The next connection of the class; "the listener has closed" once closed.
  asio::awaitable<Result<PortConnPtr>> Accept();
  // Marks the listener closed; a second call fails with "the listener has closed".
  Result<void> Close();
  bool IsClose() const { return closed_.load(); }

  // The Listener interface: Accept, with a closed listener's error extended by
  // "use of closed network connection" (what the common accept loop looks for).
  asio::awaitable<Result<StreamPtr>> accept() override;
  void close() override { (void)Close(); }
  std::string address() const override { return addr_; }

 private:
  std::shared_ptr<PortConnChannel> ch_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

class PortMux : public std::enable_shared_from_this<PortMux> {
 public:
  struct Options {
    std::string ip = "0.0.0.0";
    // How long a classified connection waits for its class's consumer.
    std::chrono::steady_clock::duration handover_timeout = std::chrono::seconds(5);
    // Limit for the classifying reads (first bytes and head lines); zero: none.
    std::chrono::steady_clock::duration classify_timeout{0};
    // Connections one source address may hold at once; zero: no limit. Every accepted
    // connection also counts against budget, the count the process's ports share (none:
    // no shared limit).
    int64_t conns_per_address = 0;
    std::shared_ptr<ConnBudget> budget;
    ConnGate::RefusalCounters refused;  // where the gate's refusals are counted
  };

  // Listens on ip:port and starts serving at once. A failure is logged as
  // "start pmux error" and returned; the caller ends the process.
  static Result<std::shared_ptr<PortMux>> NewPortMux(asio::any_io_executor ex, uint16_t port,
                                                     std::string manager_host, Options opts);
  static Result<std::shared_ptr<PortMux>> NewPortMux(asio::any_io_executor ex, uint16_t port,
                                                     std::string manager_host) {
    return NewPortMux(std::move(ex), port, std::move(manager_host), Options{});
  }

  std::shared_ptr<PortListener> GetClientListener() { return listener(PortClass::Bridge); }
  std::shared_ptr<PortListener> GetHttpListener() { return listener(PortClass::Http); }
  std::shared_ptr<PortListener> GetHttpsListener() { return listener(PortClass::Https); }
  std::shared_ptr<PortListener> GetManagerListener() { return listener(PortClass::Manager); }

  // Stops accepting and ends every class's queue.
  void Close();
  bool IsClose() const { return closed_.load(); }
  uint16_t port() const { return listener_->port(); }
  std::string address() const { return listener_->address(); }

 private:
  struct ClassSlot {
    std::shared_ptr<PortConnChannel> ch;
    std::shared_ptr<PortListener> listener;
  };

  PortMux(asio::any_io_executor ex, std::shared_ptr<transport::TcpListener> l, std::string manager_host,
          Options opts);
  std::shared_ptr<PortListener> listener(PortClass c);
  std::shared_ptr<PortConnChannel> channel(PortClass c);

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<PortMux> self);
  static asio::awaitable<void> Process(std::shared_ptr<PortMux> self, StreamPtr conn, ConnTicket ticket);
  asio::awaitable<void> hand_over(PortClass c, PortConnPtr pc);

  asio::any_io_executor ex_;
  std::shared_ptr<transport::TcpListener> listener_;
  const std::string manager_host_;
  const Options opts_;
  ConnGate gate_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards slots_, never held across a suspension
  std::array<ClassSlot, 4> slots_;
};

}  // namespace tuv::proxy
