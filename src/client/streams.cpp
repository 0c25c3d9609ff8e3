#include "client/streams.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "client/activity.hpp"
#include "client/p2p_provider.hpp"
#include "client/probe.hpp"
#include "transport/conn.hpp"
#include "transport/copy.hpp"
#include "transport/socks5.hpp"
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
      // The result of the send is dropped, so a datagram that fails to go out is lost without
      // ending the relay; UDP promises no delivery anyway.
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
  // Both lambdas refer to locals of this frame, so it must stay suspended here until the two have
  // finished. Closing both ends in end() is what wakes the direction still waiting.
  co_await (up() && down());
}

// A SOCKS5 UDP association's resolved names: a few per link, reused round robin, so a
// client sending to one name costs one lookup and a link's memory stays bounded.
class NameCache {
 public:
  const asio::ip::udp::endpoint* Find(std::string_view name, uint16_t port) const {
    for (const auto& e : entries_) {
      if (e.used && e.port == port && e.name == name) return &e.ep;
    }
    return nullptr;
  }
  void Put(std::string_view name, uint16_t port, const asio::ip::udp::endpoint& ep) {
    auto& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.used = true;
    e.name.assign(name);
    e.port = port;
    e.ep = ep;
  }

 private:
  struct Entry {
    bool used = false;
    std::string name;
    uint16_t port = 0;
    asio::ip::udp::endpoint ep;
  };
  std::array<Entry, 8> entries_{};
  size_t next_ = 0;
};

// A dual-stack socket where the machine has IPv6, else an IPv4 one; any port.
Result<void> open_any(asio::ip::udp::socket& sock) {
  boost::system::error_code ec;
  sock.open(asio::ip::udp::v6(), ec);
  if (!ec) sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), 0), ec);
  if (!ec) return ok();
  boost::system::error_code ignored;
  sock.close(ignored);
  ec.clear();
  sock.open(asio::ip::udp::v4(), ec);
  if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
  if (ec) return fail(ec.message());
  return ok();
}

// SOCKS5 UDP association: each stream read is one datagram of the SOCKS client with its
// UDP request header (RSV, FRAG, address, port), sent on to the address the header names.
// Every datagram that comes back goes up as one write: a 32-bit little-endian length (1
// to 1,671), the header naming the answering address, the data. One socket per link;
// datagrams that are fragments or name no address are dropped.
asio::awaitable<void> relay_udp5(tr::StreamPtr s, Activity* activity) {
  namespace s5 = tr::socks5;
  using asio::ip::udp;
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  if (auto st = open_any(sock); !st) {
    failed(activity, "open udp5 socket", "", st.error().message());
    s->close();
    co_return;
  }
  const bool dual = sock.local_endpoint().protocol() == udp::v6();
  auto end = [&] {
    boost::system::error_code ignored;
    sock.close(ignored);
    s->close();
  };
  auto up = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(kDatagram);
    NameCache names;
    asio::ip::udp::resolver resolver(ex);
    for (;;) {
      auto r = co_await s->read_some(buf);
      if (r.ec) break;
      auto h = s5::ParseUdpHeader(std::span<const char>(buf.data(), r.n));
      if (!h) continue;
      udp::endpoint to;
      if (h->addr.atyp != s5::kAtypDomain) {
        to = h->addr.Endpoint();
      } else if (auto* known = names.Find(h->addr.name, h->addr.port)) {
        to = *known;
      } else {
        auto [rec, results] = co_await resolver.async_resolve(std::string(h->addr.name),
                                                               std::to_string(h->addr.port), kTuple);
        bool found = false;
        for (const auto& e : results) {
          if (dual || e.endpoint().address().is_v4()) {
            to = e.endpoint();
            found = true;
            break;
          }
        }
        if (rec || !found) continue;
        names.Put(h->addr.name, h->addr.port, to);
      }
      if (dual && to.address().is_v4()) {
        to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
      } else if (!dual && to.address().is_v6()) {
        continue;
      }
      const size_t data = h->size;
      co_await sock.async_send_to(asio::buffer(buf.data() + data, r.n - data), to, kTuple);
    }
    end();
  };
  auto down = [&]() -> asio::awaitable<void> {
    constexpr size_t kFrameMax = 1671;
    constexpr size_t kLen = 4;
    std::vector<char> buf(kLen + kFrameMax);
    // room for an IPv4 header in front; an IPv6 answer moves its data up
    char* const data = buf.data() + kLen + s5::kUdpHeaderV4;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(data, kFrameMax - s5::kUdpHeaderV4), from, kTuple);
      if (ec) break;
      const size_t header = s5::UdpHeaderSize(from);
      if (header != s5::kUdpHeaderV4) {
        n = std::min(n, kFrameMax - header);
        std::memmove(buf.data() + kLen + header, data, n);
      }
      s5::WriteUdpHeader(std::span<char>(buf.data() + kLen, header), from);
      const auto frame = static_cast<uint32_t>(header + n);
      for (size_t i = 0; i < kLen; i++) buf[i] = static_cast<char>((frame >> (8 * i)) & 0xff);
      auto w = co_await s->write(std::span<const char>(buf.data(), kLen + frame));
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
  if (link->ConnType == tr::kConnUdp5) {
    // the server carries the association's stream as it is, whatever the client's flags
    Activity::Use use;
    if (activity) use = activity->Open("udp5", link->RemoteAddr);
    co_await relay_udp5(std::move(s), activity.get());
    co_return;
  }
  if (link->ConnType == tr::kConnUdp) {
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
