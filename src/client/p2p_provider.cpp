#include "client/p2p_provider.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "client/p2p_link.hpp"
#include "client/rendezvous.hpp"
#include "transport/conn.hpp"

namespace tuv::client {

namespace tr = tuv::transport;

void P2PProvider::SetTarget(const std::string& key, std::string target) {
  std::lock_guard lock(mu_);
  targets_[key] = std::move(target);
}

std::optional<std::string> P2PProvider::Target(const std::string& key) const {
  std::lock_guard lock(mu_);
  if (auto it = targets_.find(key); it != targets_.end()) return it->second;
  return std::nullopt;
}

asio::awaitable<void> P2PProvider::TakeTarget(tr::StreamPtr s, std::string target) {
  auto self = shared_from_this();
  tr::Conn c(s);
  auto key = co_await c.GetShortLenContent();
  s->close();
  if (!key) {
    log::warn("p2p target without a key", {{"err", key.error().message()}});
    co_return;
  }
  SetTarget(*key, std::move(target));
}

asio::awaitable<void> P2PProvider::Serve(std::string announced, std::string key) {
  auto self = shared_from_this();
  auto rendezvous = co_await ResolveRendezvous(announced, bridge_addr_);
  if (!rendezvous) {
    log::warn("p2p provider: no rendezvous", {{"addr", announced}, {"err", rendezvous.error().message()}});
    co_return;
  }
  udp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) {
    log::warn("p2p provider: no udp socket", {{"err", ec.message()}});
    co_return;
  }
  auto peer = co_await MeetPeer(sock, *rendezvous, key, kProviderRole);
  if (!peer) {
    log::warn("p2p rendezvous timed out, no visitor answered",
              {{"addr", EndpointText(*rendezvous)}, {"err", peer.error().message()}});
    co_return;
  }
  const udp::endpoint visitor = peer->peer;
  co_await Punch(sock, visitor);
  auto target = Target(key);
  if (!target) {
    log::warn("p2p provider: the server sent no target for this visitor", {{"peer", EndpointText(visitor)}});
    co_return;
  }
  log::info("p2p provider met the visitor", {{"peer", EndpointText(visitor)}, {"target", *target}});
  if (auto st = co_await ServePeer(std::move(sock), visitor, *target); !st)
    log::warn("p2p provider: visitor not served", {{"peer", EndpointText(visitor)}, {"err", st.error().message()}});
}

}  // namespace tuv::client
