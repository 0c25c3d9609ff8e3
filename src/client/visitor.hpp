#pragma once
// The visitor: `tuvarid visit` on a second machine reaches a secret or P2P tunnel of a
// device without being a device itself. It listens on a local address; each accepted
// connection is carried to the tunnel's target:
//  - secret: a bridge connection with work type "sert" and the MD5 hex of the password,
//    then the bytes both ways through the server;
//  - p2p: a bridge connection with "p2pm" and the digest, which answers the rendezvous
//    address; from one UDP socket the visitor meets the device there, and the
//    connection goes over a KCP session on that direct path.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.hpp"
#include "client/daemon.hpp"
#include "client/rendezvous.hpp"

namespace tuv::client {

struct VisitOptions {
  std::string mode;      // "secret" or "p2p"
  std::string server;    // the bridge, host:port
  std::string password;  // the tunnel's password
  std::string local;     // where to listen, addr:port
  std::string version;   // sent in the handshake
};

// Checks the options: a known mode, addresses with a port, a password.
Result<void> CheckVisitOptions(const VisitOptions& o);

class Visitor : public std::enable_shared_from_this<Visitor> {
 public:
  Visitor(asio::any_io_executor ex, VisitOptions o);

  // Listens on the local address.
  Result<void> Listen();
  // The bound local port.
  uint16_t port() const;
  // Serves connections until Stop() or until the server refuses this visitor for good
  // (its handshake answer "vkey"); then the result says why.
  asio::awaitable<Result<void>> Run();
  void Stop();

 private:
  asio::awaitable<void> Serve(asio::ip::tcp::socket local);
  asio::awaitable<void> ServeSecret(transport::StreamPtr local);
  asio::awaitable<void> ServeP2P(transport::StreamPtr local);
  // One meeting at the rendezvous: the socket that met the device and the device's address.
  asio::awaitable<Result<std::pair<asio::ip::udp::socket, Meeting>>> Meet();
  // The bridge connection for work, or why there is none; a refusal stops the visitor.
  asio::awaitable<Result<std::shared_ptr<transport::Conn>>> Open(std::string_view work);

  asio::any_io_executor ex_;
  VisitOptions o_;
  DaemonOptions dial_;
  std::string key_;  // MD5 hex of the password
  asio::ip::tcp::acceptor acceptor_;
  // The rendezvous knows a visitor and a device only by the key: one meeting at a time,
  // or two would pair the wrong ends. Holding the one slot is holding the turn.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> meeting_;
  std::atomic<bool> refused_{false};
};

// `tuvarid visit ...`: parses args (after the word visit), runs until a stop signal.
// 0 after a signal, 1 when no connection can be served, 2 for bad arguments.
int RunVisitCommand(const std::vector<std::string>& args);

}  // namespace tuv::client
