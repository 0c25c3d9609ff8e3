// The rendezvous' answer as a visitor or a device reads it: only an IPv4 "ip:port" is a
// peer; anything else on the socket is passed over.
#include <gtest/gtest.h>

#include "client/rendezvous.hpp"

using namespace tuv::client;

TEST(RendezvousAnswer, OnlyAnIPv4AddressAndPortIsAPeer) {
  struct Case {
    const char* text;
    const char* peer;  // nullptr: not a peer
  } cases[] = {
      {"127.0.0.1:40000", "127.0.0.1:40000"},
      {"203.0.113.9:1", "203.0.113.9:1"},
      {"127.0.0.1:0", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:80x", nullptr},
      {"127.0.0.1:", nullptr},
      {":80", nullptr},
      {"localhost:80", nullptr},
      {"[::1]:80", nullptr},
      {"127.0.0.1", nullptr},
      {"tvpch", nullptr},  // a peer's punch
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto p = ParsePeerAddress(c.text);
    if (!c.peer) {
      EXPECT_FALSE(p) << c.text;
      continue;
    }
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(EndpointText(*p), c.peer);
  }
}
