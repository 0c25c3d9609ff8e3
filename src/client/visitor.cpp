#include "client/visitor.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "base/awaitable.hpp"
#include "base/config.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "base/version.hpp"
#include "cli/flags.hpp"
#include "client/p2p_link.hpp"
#include "client/rendezvous.hpp"
#include "transport/copy.hpp"
#include "transport/kcp.hpp"
#include "transport/tcp_stream.hpp"

namespace tuv::client {

namespace tr = tuv::transport;
using asio::ip::tcp;

namespace {

// The visitor's turn at the rendezvous after the first answer: it ends when the other
// servers have answered as well, or when the time given has passed. One thread.
class MeetingTurn : public std::enable_shared_from_this<MeetingTurn> {
 public:
  MeetingTurn(asio::any_io_executor ex, const Meeting& m, std::function<void()> release)
      : timer_(ex), servers_(m.servers), release_(std::move(release)) {
    heard_[m.answered_by] = true;
  }
  void Start(std::chrono::steady_clock::duration most) {
    timer_.expires_after(most);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->End(); });
  }
  void Heard(const udp::endpoint& from) {
    for (size_t i = 0; i < servers_.size(); ++i)
      if (servers_[i] == from) heard_[i] = true;
    if (std::all_of(heard_.begin(), heard_.end(), [](bool b) { return b; })) End();
  }
  void End() {
    if (!release_) return;
    auto r = std::move(release_);
    release_ = nullptr;
    timer_.cancel();
    r();
  }

 private:
  asio::steady_timer timer_;
  std::array<udp::endpoint, 3> servers_;
  std::array<bool, 3> heard_{};
  std::function<void()> release_;
};

}  // namespace

Result<void> CheckVisitOptions(const VisitOptions& o) {
  if (o.mode != "secret" && o.mode != "p2p") return fail("-mode must be secret or p2p");
  if (o.password.empty()) return fail("-password is required");
  for (auto [flag, value] : {std::pair{"-server", &o.server}, std::pair{"-local", &o.local}}) {
    auto hp = SplitHostPort(*value);
    if (!hp || hp->second.empty()) return fail(std::string(flag) + " must be HOST:PORT");
  }
  return ok();
}

Visitor::Visitor(asio::any_io_executor ex, VisitOptions o)
    : ex_(ex), o_(std::move(o)), key_(EncryptMD5(o_.password)), acceptor_(ex), meeting_(ex, 1) {
  dial_.cfg.ServerAddr = o_.server;
  // A visitor is no device: a key no device has; the tunnel's password proves it.
  dial_.cfg.Vkey = "tuvarid visitor";
  dial_.version = o_.version;
}

Result<void> Visitor::Listen() {
  auto hp = SplitHostPort(o_.local);
  if (!hp) return fail(hp.error());
  boost::system::error_code ec;
  tcp::resolver resolver(ex_);
  auto found = resolver.resolve(hp->first.empty() ? "0.0.0.0" : hp->first, hp->second, ec);
  if (ec || found.empty()) return fail("resolve " + o_.local + ": " + ec.message());
  const auto ep = found.begin()->endpoint();
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen " + o_.local + ": " + ec.message());
  return ok();
}

uint16_t Visitor::port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void Visitor::Stop() {
  asio::post(ex_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
}

asio::awaitable<Result<void>> Visitor::Run() {
  auto self = shared_from_this();
  log::info("visitor listening", {{"mode", o_.mode}, {"addr", o_.local}, {"server", o_.server}});
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
    if (refused_) co_return fail("the server refused this visitor");
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (ec) {
      // out of descriptors, for one: a moment's pause instead of a spinning loop
      log::warn("Accept error", {{"err", ec.message()}});
      asio::steady_timer pause(ex_, std::chrono::milliseconds(100));
      (void)co_await pause.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(ex_, Serve(std::move(sock)), asio::detached);
  }
  co_return ok();
}

asio::awaitable<Result<std::shared_ptr<tr::Conn>>> Visitor::Open(std::string_view work) {
  auto c = co_await Dial(dial_, work);
  if (!c) {
    if (c.error().message() == tr::kVerifyErr) {
      // no key of ours will ever be taken: nothing can be served
      log::error("the server refused the visitor", {{"server", o_.server}});
      refused_ = true;
      Stop();
    }
    co_return fail(c.error());
  }
  if (auto w = co_await (*c)->Write(key_); w.ec) co_return fail("write key: " + w.ec.message());
  co_return *c;
}

asio::awaitable<void> Visitor::Serve(tcp::socket sock) {
  auto self = shared_from_this();
  tr::StreamPtr local = tr::TcpStream::Create(std::move(sock));
  if (o_.mode == "secret") co_await ServeSecret(std::move(local));
  else co_await ServeP2P(std::move(local));
}

asio::awaitable<void> Visitor::ServeSecret(tr::StreamPtr local) {
  auto c = co_await Open(tr::kWorkSecret);
  if (!c) {
    log::warn("secret visitor: no connection to the server", {{"server", o_.server}, {"err", c.error().message()}});
    local->close();
    co_return;
  }
  log::info("secret visitor connected", {{"addr", local->remote_address()}});
  tr::StartCopyBothWays((*c)->stream(), std::move(local), ex_, tr::CopyDone([](tr::CopyResult, tr::CopyResult) {}));
}

asio::awaitable<void> Visitor::ServeP2P(tr::StreamPtr local) {
  if (auto [ec] = co_await meeting_.async_send(boost::system::error_code{}, kTuple); ec) {
    local->close();
    co_return;
  }
  auto release = [self = shared_from_this()] { self->meeting_.try_receive([](boost::system::error_code) {}); };
  auto met = co_await Meet();
  if (!met) {
    release();
    local->close();
    co_return;
  }
  auto& [sock, meeting] = *met;
  // A server forgets the meeting once it has told both ends; until the other two have
  // told us too, one of them may still hold this device's socket and pair the next
  // visitor with it. The turn is ours until then, or for a moment at most.
  auto turn = std::make_shared<MeetingTurn>(ex_, meeting, std::move(release));
  auto session = DialPeer(std::move(sock), meeting.peer,
                          [turn](std::span<const char>, const udp::endpoint& from) { turn->Heard(from); });
  if (!session) {
    turn->End();
    log::warn("p2p visitor: no session to the device",
              {{"peer", EndpointText(meeting.peer)}, {"err", session.error().message()}});
    local->close();
    co_return;
  }
  turn->Start(std::chrono::seconds(2));
  auto done = [ep = session->endpoint](tr::CopyResult, tr::CopyResult) { ep->close(); };
  tr::StartCopyBothWays(std::move(session->stream), std::move(local), ex_, tr::CopyDone(std::move(done)));
}

asio::awaitable<Result<std::pair<udp::socket, Meeting>>> Visitor::Meet() {
  auto c = co_await Open(tr::kWorkP2P);
  if (!c) {
    log::warn("p2p visitor: no connection to the server", {{"server", o_.server}, {"err", c.error().message()}});
    co_return fail(c.error());
  }
  // An unknown key or an offline device: the server closes without an answer.
  auto announced = co_await (*c)->GetShortLenContent();
  (*c)->Close();
  if (!announced) {
    log::warn("p2p visitor: the server has no device for this key", {{"server", o_.server}});
    co_return fail(announced.error());
  }
  auto rendezvous = co_await ResolveRendezvous(*announced, o_.server);
  if (!rendezvous) {
    log::warn("p2p visitor: no rendezvous", {{"err", rendezvous.error().message()}});
    co_return fail(rendezvous.error());
  }
  udp::socket sock(ex_);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) {
    log::warn("p2p visitor: no udp socket", {{"err", ec.message()}});
    co_return fail(ec.message());
  }
  auto peer = co_await MeetPeer(sock, *rendezvous, key_, kVisitorRole);
  if (!peer) {
    log::warn("p2p rendezvous timed out, no provider answered",
              {{"server", EndpointText(*rendezvous)}, {"err", peer.error().message()}});
    co_return fail(peer.error());
  }
  co_await Punch(sock, peer->peer);
  log::info("p2p visitor met the device", {{"peer", EndpointText(peer->peer)}});
  co_return std::pair{std::move(sock), *peer};
}

int RunVisitCommand(const std::vector<std::string>& args) {
  VisitOptions o;
  o.version = kVersion;
  cli::FlagSet flags("tuvarid visit");
  flags.String("mode", &o.mode, "secret or p2p");
  flags.String("server", &o.server, "the server's bridge, HOST:PORT");
  flags.String("password", &o.password, "the tunnel's password");
  flags.String("local", &o.local, "where to listen for the connections to carry, ADDR:PORT");
  switch (flags.Parse(args, std::cerr)) {
    case cli::FlagSet::Outcome::Help: return 0;
    case cli::FlagSet::Outcome::Error: return 2;
    case cli::FlagSet::Outcome::Ok: break;
  }
  if (auto st = CheckVisitOptions(o); !st) {
    std::fprintf(stderr, "tuvarid visit: %s\n", st.error().what());
    flags.PrintUsage(std::cerr);
    return 2;
  }
  // The log goes to standard error, every line (no sampling, no files).
  log::SetLevel("info");
  Runtime rt(1);
  auto v = std::make_shared<Visitor>(rt.io().get_executor(), o);
  if (auto st = v->Listen(); !st) {
    std::fprintf(stderr, "tuvarid visit: %s\n", st.error().what());
    return 1;
  }
  asio::signal_set stop(rt.io(), SIGINT, SIGTERM);
  stop.async_wait([v](const boost::system::error_code& ec, int) {
    if (!ec) v->Stop();
  });
  auto done = asio::co_spawn(rt.io(), v->Run(), asio::use_future);
  rt.StartThreads(1);
  Result<void> end = ok();
  try {
    end = done.get();
  } catch (const std::exception& e) {
    end = fail(e.what());
  }
  stop.cancel();
  rt.Stop();
  rt.Join();
  if (!end) {
    std::fprintf(stderr, "tuvarid visit: %s\n", end.error().what());
    return 1;
  }
  return 0;
}

}  // namespace tuv::client
