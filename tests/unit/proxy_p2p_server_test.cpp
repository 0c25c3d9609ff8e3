// The rendezvous: how a datagram is read, and who hears what when visitors and providers
// register in either order (a short wait stands in for the 20 one-second checks).
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "eventually.hpp"
#include "proxy/p2p_server.hpp"
#include "runtime_test_util.hpp"

using namespace tuv;
using namespace tuv::proxy;
using namespace std::chrono_literals;
using boost::asio::ip::udp;

TEST(P2PRegistration, SplitAtTheSeparator) {
  struct Case {
    std::string_view datagram;
    bool parsed;
    std::string_view password, role;
    bool visitor;
  } cases[] = {
      {"abc*#*p2pv", true, "abc", "p2pv", true},
      {"abc*#*p2pp", true, "abc", "p2pp", false},
      {"abc*#*", true, "abc", "", false},  // an empty role is a provider
      {"*#*p2pv", true, "", "p2pv", true},
      {"abc*#*p2pv*#*x", true, "abc", "p2pv", true},  // parts after the second are not read
      {"abc*#*P2PV", true, "abc", "P2PV", false},
      {"abc", false, "", "", false},
      {"abc*#p2pv", false, "", "", false},
      {"", false, "", "", false},
  };
  for (const auto& c : cases) {
    auto r = ParseRegistration(c.datagram);
    ASSERT_EQ(r.has_value(), c.parsed) << c.datagram;
    if (!r) continue;
    EXPECT_EQ(r->password, c.password) << c.datagram;
    EXPECT_EQ(r->role, c.role) << c.datagram;
    EXPECT_EQ(r->visitor(), c.visitor) << c.datagram;
  }
}

namespace {

struct Peer {
  udp::socket sock{test_util::TestIo()};
  Peer() {
    sock.open(udp::v4());
    sock.bind(udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    sock.non_blocking(true);
  }
  std::string text() const { return AddressText(sock.local_endpoint()); }
  void send(std::string_view d, uint16_t port) {
    sock.send_to(boost::asio::buffer(d), udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
  }
  // The next datagram, if one is there now.
  std::optional<std::string> take() {
    char buf[128];
    boost::system::error_code ec;
    udp::endpoint from;
    size_t n = sock.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    return std::string(buf, n);
  }
};

}  // namespace

TEST(P2PServer, VisitorsAndProvidersMeetInEitherOrder) {
  struct Case {
    const char* name;
    std::vector<std::string_view> roles;  // in sending order: "v" visitor, "p" provider
    bool met;
    bool entry_stays;  // a provider alone keeps its entry: only a visitor's wait removes it
  } cases[] = {
      {"visitor then provider", {"v", "p"}, true, false},
      {"provider then visitor", {"p", "v"}, true, false},
      {"visitor alone", {"v"}, false, false},
      {"provider alone", {"p"}, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the two meet, the visitor's wait is long (10 s), so a loaded machine that is
    // slow to send the second registration does not end it first; where they do not, it
    // is short, for the test's sake.
    auto server = std::make_shared<P2PServer>(test_util::TestIo().get_executor(), 0,
                                              c.met ? P2PTiming{50, 200ms} : P2PTiming{5, 200ms});
    ASSERT_TRUE(server->Start());
    const std::string password = "pw" + std::to_string(n++);
    Peer visitor, provider;
    for (size_t i = 0; i < c.roles.size(); ++i) {
      if (c.roles[i] == "v") {
        visitor.send(password + "*#*p2pv", server->port());
      } else {
        provider.send(password + "*#*p2pp", server->port());
      }
      // the entry is there before the next one registers: the order is the case's (after
      // the last one of two that meet it may be gone already)
      if (i + 1 < c.roles.size() || !c.met) {
        ASSERT_TRUE(test_util::eventually([&] { return server->HasEntry(password); }));
      }
    }
    if (c.met) {
      std::optional<std::string> to_visitor, to_provider;
      EXPECT_TRUE(test_util::eventually([&] { return to_visitor || (to_visitor = visitor.take()); }));
      EXPECT_TRUE(test_util::eventually([&] { return to_provider || (to_provider = provider.take()); }));
      EXPECT_EQ(to_visitor.value_or(""), provider.text());
      EXPECT_EQ(to_provider.value_or(""), visitor.text());
    }
    if (c.entry_stays) {
      EXPECT_TRUE(server->HasEntry(password));
    } else {
      EXPECT_TRUE(test_util::eventually([&] { return !server->HasEntry(password); }));
    }
    // the answers are sent before the entry goes: nothing more comes
    EXPECT_FALSE(visitor.take());
    EXPECT_FALSE(provider.take());
    server->Close();
  }
}

TEST(P2PServer, MalformedDatagramsMakeNoEntry) {
  auto server = std::make_shared<P2PServer>(test_util::TestIo().get_executor(), 0, P2PTiming{5, 200ms});
  ASSERT_TRUE(server->Start());
  Peer p;
  p.send("junk", server->port());
  p.send("ok*#*p2pp", server->port());
  // datagrams are handled in order of arrival: once the second is in, the first was seen
  ASSERT_TRUE(test_util::eventually([&] { return server->HasEntry("ok"); }));
  EXPECT_FALSE(server->HasEntry("junk"));
  EXPECT_FALSE(p.take());
  server->Close();
}
