#include "client/p2p_link.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/probe.hpp"
#include "transport/conn.hpp"
#include "transport/copy.hpp"
#include "transport/kcp.hpp"

namespace tuv::client {

namespace tr = tuv::transport;
using namespace std::chrono_literals;
using asio::ip::udp;

namespace {

tr::KcpOptions path_options() {
  tr::KcpOptions o;
  o.keep_alive = 3s;
  o.idle_timeout = 15s;
  o.max_sessions = 4;
  o.accept_backlog = 1;
  return o;
}

// The punches and the rendezvous' later answers (two more servers) come on the same
// socket: they are not KCP and carry nothing for us.
std::shared_ptr<tr::KcpEndpoint> adopt(udp::socket sock, ForeignDatagram foreign = {}) {
  auto ep = tr::KcpEndpoint::Adopt(std::move(sock), path_options());
  if (!foreign) foreign = [](std::span<const char>, const udp::endpoint&) {};
  ep->set_foreign_handler(std::move(foreign));
  return ep;
}

}  // namespace

Result<PeerSession> DialPeer(udp::socket sock, udp::endpoint peer, ForeignDatagram foreign) {
  auto ep = adopt(std::move(sock), std::move(foreign));
  auto s = ep->Dial(peer);
  if (!s) {
    ep->close();
    return fail(s.error());
  }
  return PeerSession{std::move(*s), std::move(ep)};
}

asio::awaitable<Result<void>> ServePeer(udp::socket sock, udp::endpoint peer, std::string target,
                                        std::chrono::steady_clock::duration accept_limit) {
  auto ep = adopt(std::move(sock));
  // Nobody came within the limit: closing the endpoint ends the accept.
  auto accepted = std::make_shared<bool>(false);
  asio::steady_timer limit(co_await asio::this_coro::executor, accept_limit);
  limit.async_wait([ep, accepted](boost::system::error_code) {
    if (!*accepted) ep->close();
  });
  auto s = co_await ep->accept();
  *accepted = true;
  limit.cancel();
  if (!s) {
    ep->close();
    co_return fail("no session from " + tr::FormatEndpoint(peer) + ": " + s.error().message());
  }
  auto to = co_await ConnectWithin(target, std::chrono::nanoseconds(tr::kLinkTimeoutNs));
  if (!to) {
    (*s)->close();
    ep->close();
    co_return fail(to.error());
  }
  tr::StartCopyBothWays(std::move(*s), std::move(*to), co_await asio::this_coro::executor,
                        tr::CopyDone([ep](tr::CopyResult, tr::CopyResult) { ep->close(); }));
  co_return ok();
}

}  // namespace tuv::client
