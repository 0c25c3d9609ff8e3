#include "client/rendezvous.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/awaitable.hpp"
#include "base/config.hpp"

namespace tuv::client {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kPunch = "tvpch";  // shorter than any KCP segment
constexpr size_t kAnswerBytes = 64;
}  // namespace

std::string EndpointText(const udp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::optional<udp::endpoint> ParsePeerAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  std::string_view p = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (err != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535) return std::nullopt;
  return udp::endpoint(ip, static_cast<uint16_t>(port));
}

asio::awaitable<Result<udp::endpoint>> ResolveRendezvous(std::string announced, std::string bridge_addr) {
  auto parts = SplitHostPort(announced);
  if (!parts) co_return fail("bad p2p server address " + announced);
  auto [host, port] = *parts;
  if (host.empty()) {
    auto bridge = SplitHostPort(bridge_addr);
    if (!bridge) co_return fail("bad server address " + bridge_addr);
    host = bridge->first;
  }
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, found] = co_await resolver.async_resolve(udp::v4(), host, port, kTuple);
  if (ec || found.empty()) co_return fail("resolve p2p server " + host + ": " + ec.message());
  auto ep = found.begin()->endpoint();
  if (ep.port() == 0 || ep.port() > 65533) co_return fail("bad p2p server port " + port);
  co_return ep;
}

asio::awaitable<Result<Meeting>> MeetPeer(udp::socket& sock, udp::endpoint server, std::string key,
                                          std::string_view role, std::chrono::steady_clock::duration limit) {
  const std::string registration = key + "*#*" + std::string(role);
  Meeting m;
  auto& servers = m.servers;
  for (uint16_t i = 0; i < 3; ++i) servers[i] = udp::endpoint(server.address(), server.port() + i);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::array<char, kAnswerBytes> buf;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& s : servers) (void)co_await sock.async_send_to(asio::buffer(registration), s, kTuple);
    timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + 2s));
    for (;;) {
      udp::endpoint from;
      auto got = co_await (sock.async_receive_from(asio::buffer(buf), from, kTuple) || timer.async_wait(kTuple));
      if (got.index() == 1) break;  // time to register again
      auto [ec, n] = std::get<0>(got);
      if (ec == asio::error::operation_aborted) co_return fail("p2p rendezvous stopped");
      if (ec) continue;  // an ICMP answer to a send
      auto it = std::find(servers.begin(), servers.end(), from);
      if (it == servers.end()) continue;
      if (auto peer = ParsePeerAddress(std::string_view(buf.data(), n))) {
        m.peer = *peer;
        m.answered_by = static_cast<size_t>(it - servers.begin());
        co_return m;
      }
    }
  }
  co_return fail("p2p rendezvous timed out");
}

asio::awaitable<void> Punch(udp::socket& sock, udp::endpoint peer) {
  for (int i = 0; i < 3; ++i) (void)co_await sock.async_send_to(asio::buffer(kPunch), peer, kTuple);
}

}  // namespace tuv::client
