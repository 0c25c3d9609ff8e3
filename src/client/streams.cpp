#include "client/streams.hpp"

#include "client/p2p_provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "client/activity.hpp"
#include "client/probe.hpp"
#include "transport/conn.hpp"
#include "transport/copy.hpp"
#include "transport/wrap.hpp"

namespace tuv::client {
namespace tr = tuv::transport;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {


// A link that could not be served: logged, and kept for the status page.
void failed(Activity* activity, std::string_view what, const std::string& addr, const std::string& err,
            std::source_location loc = std::source_location::current()) {
  log::warn(what, {{"addr", addr}, {"err", err}}, loc);
  if (activity) activity->Fail(what, addr.empty() ? err : addr + ": " + err);
}

// UDP target: each stream read carries one datagram, each datagram goes back as one write.
asio::awaitable<void> relay_udp(tr::StreamPtr s, std::string target, Activity* activity) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = tr::SplitHostPort(target);
  if (!hp) {
    failed(activity, "bad udp target", target, hp.error().message());
    s->close();
    co_return;
  }
  asio::ip::udp::endpoint ep;
  boost::system::error_code aec;
  const auto ip = asio::ip::make_address(hp->first, aec);
  if (!aec) {
    ep = asio::ip::udp::endpoint(ip, hp->second);  // an address needs no resolver
  } else {
    asio::ip::udp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(hp->first, std::to_string(hp->second), kTuple);
    if (rec || results.empty()) {
      failed(activity, "resolve udp target", target, rec.message());
      s->close();
      co_return;
    }
    ep = *results.begin();
  }
  asio::ip::udp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(ep, kTuple);
  if (cec) {
    failed(activity, "connect udp target", target, cec.message());
    s->close();
    co_return;
  }
  // each direction ends the pair when it stops
  auto end = [&] {
    boost::system::error_code ignored;
    sock.close(ignored);
    s->close();
  };
  auto up = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(kDatagram);
    for (;;) {
      auto r = co_await s->read_some(buf);
      if (r.n > 0) co_await sock.async_send(asio::buffer(buf.data(), r.n), kTuple);
      if (r.ec) break;
    }
    end();
  };
  auto down = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(kDatagram);
    for (;;) {
      auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), kTuple);
      if (ec) break;
      auto w = co_await s->write(std::span<const char>(buf.data(), n));
      if (w.ec) break;
    }
    end();
  };
  co_await (up() && down());
}

}  // namespace

asio::awaitable<void> ServeTunnelStream(tr::StreamPtr s, std::shared_ptr<Activity> activity,
                                        std::shared_ptr<P2PProvider> p2p) {
  tr::Conn c(s);
  auto link = co_await c.GetLinkInfo();
  if (!link) {
    failed(activity.get(), "read link", "", link.error().message());
    s->close();
    co_return;
  }
  if (link->ConnType == tr::kConnP2P) {
    // The JSON was read whole: nothing of the stream is left in the Conn.
    if (p2p) co_await p2p->TakeTarget(s, link->Host);
    else s->close();
    co_return;
  }
  // The server wraps its end after the Link; this end matches it (TLS client side).
  if (link->ConnType == tr::kConnUdp || link->ConnType == tr::kConnUdp5) {
    Activity::Use use;
    if (activity) use = activity->Open("udp", link->Host);
    auto wrapped = tr::WrapForLink(s, link->Crypt, link->Compress, nullptr, nullptr);
    co_await relay_udp(std::move(wrapped), link->Host, activity.get());
    co_return;
  }
  const auto timeout = link->Option.Timeout > 0 ? std::chrono::nanoseconds(link->Option.Timeout)
                                                : std::chrono::nanoseconds(tr::kLinkTimeoutNs);
  auto target = co_await ConnectWithin(link->Host, timeout);
  if (!target) {
    failed(activity.get(), "connect to target", link->Host, target.error().message());
    s->close();
    co_return;
  }
  Activity::Use use;
  if (activity) use = activity->Open("tcp", link->Host);
  auto wrapped = tr::WrapForLink(s, link->Crypt, link->Compress, nullptr, nullptr);
  // This coroutine ends here: while the pair is idle only its two directions are held.
  const auto ex = co_await asio::this_coro::executor;
  auto done = [use = std::move(use)](tr::CopyResult, tr::CopyResult) {};
  tr::StartCopyBothWays(std::move(wrapped), std::move(*target), ex, tr::CopyDone(std::move(done)));
}

}  // namespace tuv::client
