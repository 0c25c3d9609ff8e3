#include "client/p2p_link.hpp"

namespace tuv::client {

asio::awaitable<Result<transport::StreamPtr>> DialPeer(asio::ip::udp::socket sock, asio::ip::udp::endpoint peer) {
  (void)sock;
  (void)peer;
  co_return fail("p2p transport not available in this build");
}

asio::awaitable<Result<void>> ServePeer(asio::ip::udp::socket sock, asio::ip::udp::endpoint peer, std::string target,
                                        std::chrono::steady_clock::duration accept_limit) {
  (void)sock;
  (void)peer;
  (void)target;
  (void)accept_limit;
  co_return fail("p2p transport not available in this build");
}

}  // namespace tuv::client
