#pragma once
// SOCKS version 5 wire records shared by both ends of a SOCKS5 tunnel: the address field
// (ATYP, address, port) of requests and UDP datagrams, the server's reply, and the UDP
// request header that the daemon reads from the client's datagrams and puts in front of
// the answers. Pure functions over byte spans, no I/O and no allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tuv::transport::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kAuthVersion = 1;  // the username/password sub-negotiation

inline constexpr uint8_t kMethodNone = 0;
inline constexpr uint8_t kMethodUserPass = 2;

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUdpAssociate = 3;

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 3;
inline constexpr uint8_t kAtypIPv6 = 4;

inline constexpr uint8_t kRepSucceeded = 0;
inline constexpr uint8_t kRepCommandNotSupported = 7;
inline constexpr uint8_t kRepAddressNotSupported = 8;

// ATYP, length, 255 name bytes, port: the longest address field.
inline constexpr size_t kMaxAddressField = 1 + 1 + 255 + 2;
// RSV (2), FRAG, then the address field.
inline constexpr size_t kUdpHeaderFixed = 3;
// The UDP header in front of an answer: IPv4 10 bytes, IPv6 22 bytes.
inline constexpr size_t kUdpHeaderV4 = kUdpHeaderFixed + 1 + 4 + 2;
inline constexpr size_t kUdpHeaderV6 = kUdpHeaderFixed + 1 + 16 + 2;

// The server's reply: VER, REP, RSV, ATYP 1, IPv4 address, port (big-endian).
using Reply = std::array<char, 10>;
Reply MakeReply(uint8_t rep, const boost::asio::ip::address_v4& addr, uint16_t port);
// The same with the address and port of an "ip:port" text ("[v6]:port" included); an
// address that is not IPv4 (nor IPv4-mapped) gives 0.0.0.0, a port that cannot be read 0.
Reply MakeReply(uint8_t rep, std::string_view address_text);

enum class WireError {
  kShort,        // the bytes end inside the field
  kAddressType,  // ATYP is none of 1, 3, 4
  kFragment,     // a UDP datagram with FRAG other than 0 (fragments are not reassembled)
};

// An address field as read; `name` points into the parsed bytes.
struct Address {
  uint8_t atyp = 0;
  std::array<uint8_t, 16> ip{};  // 4 bytes for IPv4, 16 for IPv6
  std::string_view name;         // ATYP 3
  uint16_t port = 0;

  // The host as a dialler takes it: a dotted IPv4 address, an IPv6 address, or the name.
  std::string Host() const;
  // Host and port joined by a colon, an IPv6 host in brackets.
  std::string Text() const;
  // The endpoint of an IP address (not for names).
  boost::asio::ip::udp::endpoint Endpoint() const;
};

struct Parsed {
  Address addr;
  size_t size = 0;  // bytes the field (or header) took
};

// How many bytes the address field takes, given its first two bytes (ATYP and, for a
// name, its length byte); 0 for an unknown ATYP.
size_t AddressFieldSize(uint8_t atyp, uint8_t second);

// The address field at the start of b.
std::expected<Parsed, WireError> ParseAddress(std::span<const char> b);

// The UDP request header (RSV, RSV, FRAG, address field) at the start of a datagram;
// `size` is where the data begins. The reserved bytes are not examined.
std::expected<Parsed, WireError> ParseUdpHeader(std::span<const char> datagram);

// Writes the UDP header naming `from` (an IPv4-mapped address as IPv4) to out, which has
// room for kUdpHeaderV6 bytes; returns the bytes written.
size_t WriteUdpHeader(std::span<char> out, const boost::asio::ip::udp::endpoint& from);
// The header size WriteUdpHeader gives for `from`.
size_t UdpHeaderSize(const boost::asio::ip::udp::endpoint& from);

}  // namespace tuv::transport::socks5
