#pragma once
// A TCP socket as a Stream, and the TCP listener.
//
// Deadlines are watched by one timer per direction. When a deadline passes, the
// operation of that direction fails with errc::timeout, and so does every later one
// until the deadline is moved or cleared. Socket operations of the other direction
// that the expiry interrupted are restarted transparently.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/result.hpp"
#include "transport/listener.hpp"
#include "transport/raw_connection.hpp"
#include "transport/stream.hpp"

namespace tuv::transport {

class TcpStream final : public Stream, public RawConnection, public std::enable_shared_from_this<TcpStream> {
 public:
  static std::shared_ptr<TcpStream> Create(asio::ip::tcp::socket sock);
  ~TcpStream() override;

  asio::any_io_executor get_executor() override { return sock_.get_executor(); }
  asio::awaitable<IoResult> read_some(std::span<char> buf) override;
  asio::awaitable<IoResult> write(std::span<const char> buf) override;
  asio::awaitable<error_code> wait_readable() override;
  void async_wait_readable(ReadableHandler done) override;
  void rehome(const asio::any_io_executor& ex) override;
  void close() override;
  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }
  void set_read_deadline(Deadline d) override { arm(rd_, d); }
  void set_write_deadline(Deadline d) override { arm(wr_, d); }

  asio::ip::tcp::socket& socket() { return sock_; }
  int native_socket() const override { return const_cast<asio::ip::tcp::socket&>(sock_).native_handle(); }

  // Opens a connection to "host:port" (used by tests and by the client side).
  static asio::awaitable<Result<std::shared_ptr<TcpStream>>> Connect(std::string address);

 private:
  struct Direction {
    explicit Direction(const asio::any_io_executor& ex) : timer(ex) {}
    std::mutex mu;
    asio::steady_timer timer;
    Deadline deadline;
    uint64_t generation = 0;
    std::atomic<bool> expired{false};
  };

  explicit TcpStream(asio::ip::tcp::socket sock);
  void arm(Direction& d, Deadline when);
  void expire(Direction& d, uint64_t generation);

  asio::ip::tcp::socket sock_;
  // Held while the socket object is replaced (rehome) and by the calls that may come
  // from other threads meanwhile (close, a deadline's cancel).
  std::mutex sock_mu_;
  std::string local_, remote_;
  Direction rd_, wr_;
  std::atomic<bool> closed_{false};
};

class TcpListener final : public Listener {
 public:
  // Binds "host:port" (an empty host or ":port" listens on every address).
  static Result<std::shared_ptr<TcpListener>> Listen(asio::any_io_executor ex, const std::string& address);

  asio::awaitable<Result<StreamPtr>> accept() override;
  void close() override;
  std::string address() const override;
  uint16_t port() const { return port_; }

 private:
  explicit TcpListener(asio::ip::tcp::acceptor acc);
  asio::ip::tcp::acceptor acc_;
  uint16_t port_ = 0;
  std::string addr_;  // kept: the acceptor forgets it once closed
  std::atomic<bool> closed_{false};
  std::atomic<bool> accepting_{false};
};


// "ip:port", IPv6 in brackets.
std::string FormatEndpoint(const asio::ip::tcp::endpoint& ep);
// Splits "host:port" ("[v6]:port" too). Fails on anything else.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

}  // namespace tuv::transport
