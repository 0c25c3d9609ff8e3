// SOCKS5 wire records: the address field and UDP header as both ends read them, the
// answer header the daemon writes and the server's reply.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "transport/socks5.hpp"

using namespace tuv::transport::socks5;
namespace ip = boost::asio::ip;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

struct Ok {
  uint8_t atyp;
  std::string text;
  size_t size;
};
using Want = std::variant<Ok, WireError>;

}  // namespace

TEST(Socks5Wire, UdpHeaders) {
  const std::string name255(255, 'n');
  const struct {
    const char* what;
    std::string datagram;
    Want want;
  } cases[] = {
      {"ipv4", bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 80}) + "data", Ok{kAtypIPv4, "127.0.0.1:80", 10}},
      {"reserved bytes are not looked at", bytes({9, 9, 0, 1, 10, 0, 0, 1, 1, 0}), Ok{kAtypIPv4, "10.0.0.1:256", 10}},
      {"name", bytes({0, 0, 0, 3, 3, 'a', 'b', 'c', 1, 187}) + "x", Ok{kAtypDomain, "abc:443", 10}},
      {"name of 255 bytes", bytes({0, 0, 0, 3, 255}) + name255 + bytes({0, 53}), Ok{kAtypDomain, name255 + ":53", 262}},
      {"empty name", bytes({0, 0, 0, 3, 0, 0, 7}), Ok{kAtypDomain, ":7", 7}},
      {"ipv6", bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}), Ok{kAtypIPv6, "[::1]:53", 22}},
      {"nothing", "", WireError::kShort},
      {"no address type", bytes({0, 0, 0}), WireError::kShort},
      {"name without its length", bytes({0, 0, 0, 3}), WireError::kShort},
      {"name longer than the datagram", bytes({0, 0, 0, 3, 200, 'a', 'b', 0, 80}), WireError::kShort},
      {"ipv4 without its port", bytes({0, 0, 0, 1, 127, 0, 0, 1, 0}), WireError::kShort},
      {"ipv6 cut", bytes({0, 0, 0, 4, 0, 0, 0, 0}), WireError::kShort},
      {"address type 5", bytes({0, 0, 0, 5, 1, 2, 3, 4, 0, 80}), WireError::kAddressType},
      {"address type 0", bytes({0, 0, 0, 0, 1, 2, 3, 4, 0, 80}), WireError::kAddressType},
      {"a fragment", bytes({0, 0, 1, 1, 127, 0, 0, 1, 0, 80}), WireError::kFragment},
  };
  for (const auto& c : cases) {
    auto got = ParseUdpHeader(c.datagram);
    if (const auto* err = std::get_if<WireError>(&c.want)) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *err) << c.what;
      continue;
    }
    const auto& want = std::get<Ok>(c.want);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->addr.atyp, want.atyp) << c.what;
    EXPECT_EQ(got->addr.Text(), want.text) << c.what;
    EXPECT_EQ(got->size, want.size) << c.what;
    // a request's address field is the same field without the UDP header's three bytes
    auto field = ParseAddress(std::string_view(c.datagram).substr(kUdpHeaderFixed));
    ASSERT_TRUE(field) << c.what;
    EXPECT_EQ(field->size, want.size - kUdpHeaderFixed) << c.what;
    EXPECT_EQ(AddressFieldSize(want.atyp, static_cast<uint8_t>(c.datagram[4])), field->size) << c.what;
  }
  EXPECT_EQ(AddressFieldSize(5, 0), 0u);
}

TEST(Socks5Wire, AnswerHeadersNameTheSenderAndReadBack) {
  const struct {
    const char* from;
    size_t size;
    const char* reads_as;
  } cases[] = {
      {"127.0.0.1", kUdpHeaderV4, "127.0.0.1:5353"},
      {"::ffff:192.168.1.2", kUdpHeaderV4, "192.168.1.2:5353"},  // a dual-stack socket's IPv4 peer
      {"2001:db8::7", kUdpHeaderV6, "[2001:db8::7]:5353"},
  };
  for (const auto& c : cases) {
    const ip::udp::endpoint from(ip::make_address(c.from), 5353);
    std::array<char, kUdpHeaderV6> out{};
    EXPECT_EQ(UdpHeaderSize(from), c.size) << c.from;
    ASSERT_EQ(WriteUdpHeader(out, from), c.size) << c.from;
    auto back = ParseUdpHeader(std::span<const char>(out.data(), c.size));
    ASSERT_TRUE(back) << c.from;
    EXPECT_EQ(back->addr.Text(), c.reads_as) << c.from;
    EXPECT_EQ(back->size, c.size) << c.from;
  }
}

TEST(Socks5Wire, RepliesCarryAnIPv4AddressOrZeros) {
  const struct {
    uint8_t rep;
    const char* address;
    std::string want;
  } cases[] = {
      {kRepSucceeded, "127.0.0.1:1080", bytes({5, 0, 0, 1, 127, 0, 0, 1, 4, 56})},
      {kRepAddressNotSupported, "[::ffff:10.1.2.3]:80", bytes({5, 8, 0, 1, 10, 1, 2, 3, 0, 80})},
      {kRepCommandNotSupported, "[::1]:65535", bytes({5, 7, 0, 1, 0, 0, 0, 0, 255, 255})},
      {kRepSucceeded, ":9", bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 9})},  // no address known
      {kRepSucceeded, "1.2.3.4:99999", bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 0})},
  };
  for (const auto& c : cases) {
    const auto r = MakeReply(c.rep, c.address);
    EXPECT_EQ(std::string(r.data(), r.size()), c.want) << c.address;
  }
}
