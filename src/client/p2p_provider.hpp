#pragma once
// The device's side of its P2P tunnels. The server tells the device each tunnel's target
// on a "p2p" stream (the visitor's key and where its connections go) and then, on the
// signal connection, "udpc" with the rendezvous address and the key. For each notice the
// device meets the visitor from a fresh UDP socket, opens the path and serves the
// visitor's KCP session on it, connected to the key's target.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "transport/stream.hpp"

namespace tuv::client {

namespace asio = boost::asio;

class P2PProvider : public std::enable_shared_from_this<P2PProvider> {
 public:
  // bridge_addr: the server's host stands in for an empty rendezvous host.
  explicit P2PProvider(std::string bridge_addr) : bridge_addr_(std::move(bridge_addr)) {}

  void SetTarget(const std::string& key, std::string target);
  std::optional<std::string> Target(const std::string& key) const;

  // Reads the key after a "p2p" Link and keeps the target; the stream then ends.
  asio::awaitable<void> TakeTarget(transport::StreamPtr s, std::string target);
  // One "udpc" notice: the rendezvous address as told, the visitor's key.
  asio::awaitable<void> Serve(std::string announced, std::string key);

 private:
  std::string bridge_addr_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> targets_;  // key -> target
};

}  // namespace tuv::client
