#include "proxy/p2p_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"

namespace tuv::proxy {

using asio::ip::udp;

namespace {
constexpr std::string_view kSeparator = "*#*";
}

std::optional<Registration> ParseRegistration(std::string_view datagram) {
  const size_t cut = datagram.find(kSeparator);
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view rest = datagram.substr(cut + kSeparator.size());
  return Registration{datagram.substr(0, cut), rest.substr(0, rest.find(kSeparator))};
}

std::string AddressText(const udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string() + ":" + std::to_string(ep.port());
}

P2PServer::P2PServer(asio::any_io_executor ex, uint16_t port, P2PTiming timing)
    : strand_(asio::make_strand(ex)), port_(port), timing_(timing) {}

P2PServer::~P2PServer() = default;

Result<void> P2PServer::Start() {
  auto s = std::make_unique<udp::socket>(strand_);
  boost::system::error_code ec;
  s->open(udp::v4(), ec);
  if (!ec) s->bind(udp::endpoint(udp::v4(), port_), ec);
  if (ec) return fail("listen p2p port " + std::to_string(port_) + ": " + ec.message());
  port_ = s->local_endpoint(ec).port();
  sock_ = std::move(s);
  log::info("start p2p server port", {{"port", static_cast<int64_t>(port_)}});
  asio::co_spawn(strand_, ReadLoop(), asio::detached);
  return ok();
}

void P2PServer::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    if (self->sock_) {
      boost::system::error_code ec;
      self->sock_->close(ec);
    }
    for (auto* t : self->waits_) t->cancel();
  });
}

bool P2PServer::HasEntry(const std::string& password) const {
  std::lock_guard lock(mu_);
  return p2p_.contains(password);
}

asio::awaitable<void> P2PServer::ReadLoop() {
  auto self = shared_from_this();
  std::string buf(kP2PDatagram, '\0');
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock_->async_receive_from(asio::buffer(buf), from, kTuple);
    if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) continue;  // an ICMP answer to an earlier send, for one
    asio::co_spawn(strand_, Handle(buf.substr(0, n), from), asio::detached);
  }
}

asio::awaitable<void> P2PServer::Handle(std::string datagram, udp::endpoint from) {
  auto self = shared_from_this();
  auto reg = ParseRegistration(datagram);
  if (!reg) co_return;
  const std::string password(reg->password);
  {
    std::lock_guard lock(mu_);
    Entry& e = p2p_[password];
    (reg->visitor() ? e.visitor : e.provider) = from;
  }
  log::info("new p2p connection ,role %s , password %s ,local address %s",
            {{"role", std::string(reg->role)}, {"addr", AddressText(from)}});
  if (reg->visitor()) co_await VisitorWait(password);
}

asio::awaitable<void> P2PServer::VisitorWait(std::string password) {
  asio::steady_timer timer(strand_);
  waits_.insert(&timer);
  for (int i = 0; i < timing_.checks && !closed_; ++i) {
    std::optional<udp::endpoint> visitor, provider;
    {
      std::lock_guard lock(mu_);
      if (auto it = p2p_.find(password); it != p2p_.end()) {
        visitor = it->second.visitor;
        provider = it->second.provider;
      }
    }
    if (visitor && provider) {
      const std::string to_visitor = AddressText(*provider), to_provider = AddressText(*visitor);
      (void)co_await sock_->async_send_to(asio::buffer(to_visitor), *visitor, kTuple);
      (void)co_await sock_->async_send_to(asio::buffer(to_provider), *provider, kTuple);
      break;
    }
    timer.expires_after(timing_.interval);
    (void)co_await timer.async_wait(kTuple);
  }
  waits_.erase(&timer);
  std::lock_guard lock(mu_);
  p2p_.erase(password);
}

}  // namespace tuv::proxy
