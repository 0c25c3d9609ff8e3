#pragma once
// Server: the HTTP/1.1 and cleartext HTTP/2 server of the web console and API. It owns the listener and the
// connections; requests go to one Handler. Shutdown stops accepting, lets requests in
// flight finish within a 3-second grace and then closes what is left.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/conn_limit.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "web/body.hpp"
#include "web/http_fwd.hpp"

namespace tuv::web {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Beast's messages with a string body, as types of their own so that the handlers' headers
// can name them without Beast (web/http_fwd.hpp). They are those messages in every use.
struct Request : http::request<http::string_body> {
  using Message = http::request<http::string_body>;
  using Message::Message;
  Request() = default;
  Request(Message&& m) : Message(std::move(m)) {}
  Request(const Message& m) : Message(m) {}
};
struct Response : http::response<http::string_body> {
  using Message = http::response<http::string_body>;
  using Message::Message;
  Response() = default;
  Response(Message&& m) : Message(std::move(m)) {}
  Response(const Message& m) : Message(m) {}
};

// One request and the connection it came on. A handler that takes the connection over
// (a websocket, say) does its work inside the call and returns no response; the server
// then closes the connection. A handler that answered through `sink` returns no response
// either; the connection is kept when that answer and the request body were complete.
struct Exchange {
  Request req;
  beast::tcp_stream& stream;
  tcp::endpoint remote;
  // The request came on an HTTP/2 stream: the connection is shared by other streams
  // and cannot be taken over.
  bool http2 = false;
  // HTTP/1.1: the request body still to be read (streamed routes; req has no body then),
  // the connection's own answer writer, and the bytes read past the request's head.
  BodySource* body = nullptr;
  ResponseSink* sink = nullptr;
  beast::flat_buffer* buffer = nullptr;
};

// What the server learns from a request head before it reads the body.
struct HeadVerdict {
  uint64_t body_limit = 0;  // the request's body limit; 0: the server's own
  // The handler reads the body itself (Exchange::body); HTTP/2 still reads it whole.
  bool stream = false;
  // An answer given at once: the body is never read, and the connection is closed after
  // it (an unread body cannot be skipped safely).
  std::optional<http::message_generator> answer;
};

class Server;
using Option = std::function<void(Server&)>;

// Listen address; a value without ":" becomes ":" followed by the value.
Option Port(std::string port);
// The time a request head may take to arrive (on a kept-alive connection: from the end of
// the previous answer); zero: no limit.
Option ReadTimeout(std::chrono::nanoseconds d);
Option WriteTimeout(std::chrono::nanoseconds d);
// A request body ends with an error when no byte of it arrives for d (HTTP/2: the stream
// is reset); zero: no limit.
Option BodyIdleTimeout(std::chrono::nanoseconds d);
// The body limit of requests for which the head hook names none.
Option BodyLimit(uint64_t bytes);
Option OnHead(HeadHook hook);
// Connections one source address may hold at once; 0: no limit. Every connection also
// counts against the budget the process's ports share, when one is given. A connection
// past a cap is closed at once.
Option ConnsPerAddress(int64_t n);
Option Budget(std::shared_ptr<ConnBudget> budget);
// Where the connection gate's refusals are counted.
Option CountRefusals(ConnGate::RefusalCounters refused);
// HTTP/2: concurrent streams per connection and request-body bytes held per connection.
Option HTTP2Limits(uint32_t max_streams, uint64_t buffer_bytes);

// The error that ended serving, as text.
using NotifyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

class Server {
 public:
  // New: listen address ":8080", time-outs 10 s (a body's idle time 30 s), body limit
// 1 MiB, grace 3 s; raises the open-files limit.
  // Serves on io's threads.
  Server(asio::io_context& io, Handler handler, std::vector<Option> options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on the listen address (or on a listener handed over beforehand) until
  // Shutdown. Runs once: later calls do nothing. Returns at once; the error that ends
  // serving is sent on the notify channel (capacity 1).
  void Start();

  NotifyChannel& Notify() { return notify_; }
  // Blocks until serving ended and returns its error text.
  std::string WaitNotify();

  // Graceful shutdown within the grace; "context deadline exceeded" when connections
  // had to be cut.
  Result<void> Shutdown();

  const std::string& Addr() const { return addr_; }
  uint16_t BoundPort() const { return bound_port_.load(); }

  // fields set by options
  std::string addr_ = ":8080";
  std::chrono::nanoseconds read_timeout_ = std::chrono::seconds(10);
  std::chrono::nanoseconds write_timeout_ = std::chrono::seconds(10);
  std::chrono::nanoseconds grace_ = std::chrono::seconds(3);
  std::chrono::nanoseconds body_idle_ = std::chrono::seconds(30);
  uint64_t body_limit_ = 1ull << 20;
  HeadHook head_hook_;
  int64_t conns_per_address_ = 0;
  std::shared_ptr<ConnBudget> budget_;
  ConnGate::RefusalCounters refused_;
  std::chrono::nanoseconds h2_idle_ = std::chrono::seconds(60);  // idle HTTP/2 connections
  uint32_t h2_max_streams_ = 16;
  uint64_t h2_buffer_ = 4ull << 20;

 private:
  struct Conn;
  asio::awaitable<void> Serve();
  asio::awaitable<void> Session(std::shared_ptr<Conn> conn);
  void Finish(const std::string& err);
  void CloseAcceptor();
  void CloseConns(bool only_idle);

  asio::io_context& io_;
  Handler handler_;
  std::optional<ConnGate> gate_;
  NotifyChannel notify_;
  std::once_flag started_;
  std::optional<tcp::acceptor> acceptor_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<uint16_t> bound_port_{0};
  std::mutex mu_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::condition_variable conns_cv_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> acceptor_closed_{false};
  std::atomic<bool> serving_done_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  std::string done_err_;
};

// Raises the soft open-files limit to n (4096 when n is smaller); failures are ignored.
void RaiseOpenFilesLimit(uint64_t n);

}  // namespace tuv::web
