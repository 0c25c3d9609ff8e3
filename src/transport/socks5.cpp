#include "transport/socks5.hpp"

namespace tuv::transport::socks5 {

namespace ip = boost::asio::ip;

namespace {

uint8_t byte_at(std::span<const char> b, size_t i) { return static_cast<uint8_t>(b[i]); }

// An IPv4-mapped IPv6 address as IPv4; any other address as it is.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

Reply MakeReply(uint8_t rep, const ip::address_v4& addr, uint16_t port) {
  Reply r{};
  r[0] = static_cast<char>(kVersion);
  r[1] = static_cast<char>(rep);
  r[2] = 0;
  r[3] = static_cast<char>(kAtypIPv4);
  const auto b = addr.to_bytes();
  for (size_t i = 0; i < 4; i++) r[4 + i] = static_cast<char>(b[i]);
  r[8] = static_cast<char>(port >> 8);
  r[9] = static_cast<char>(port & 0xff);
  return r;
}

Reply MakeReply(uint8_t rep, std::string_view address_text) {
  std::string_view host = address_text, port_text;
  if (auto colon = address_text.rfind(':'); colon != std::string_view::npos) {
    host = address_text.substr(0, colon);
    port_text = address_text.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9' || port > 65535) {
      port = 0;
      break;
    }
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) port = 0;
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(host), ec);
  ip::address_v4 v4;  // 0.0.0.0
  if (!ec) {
    a = unmapped(a);
    if (a.is_v4()) v4 = a.to_v4();
  }
  return MakeReply(rep, v4, static_cast<uint16_t>(port));
}

size_t AddressFieldSize(uint8_t atyp, uint8_t second) {
  switch (atyp) {
    case kAtypIPv4: return 1 + 4 + 2;
    case kAtypIPv6: return 1 + 16 + 2;
    case kAtypDomain: return 1 + 1 + static_cast<size_t>(second) + 2;
    default: return 0;
  }
}

std::expected<Parsed, WireError> ParseAddress(std::span<const char> b) {
  if (b.empty()) return std::unexpected(WireError::kShort);
  const uint8_t atyp = byte_at(b, 0);
  if (atyp != kAtypIPv4 && atyp != kAtypIPv6 && atyp != kAtypDomain) return std::unexpected(WireError::kAddressType);
  if (atyp == kAtypDomain && b.size() < 2) return std::unexpected(WireError::kShort);
  const size_t size = AddressFieldSize(atyp, b.size() > 1 ? byte_at(b, 1) : 0);
  if (b.size() < size) return std::unexpected(WireError::kShort);
  Parsed p;
  p.addr.atyp = atyp;
  p.size = size;
  if (atyp == kAtypDomain) {
    p.addr.name = std::string_view(b.data() + 2, byte_at(b, 1));
  } else {
    const size_t n = atyp == kAtypIPv4 ? 4 : 16;
    for (size_t i = 0; i < n; i++) p.addr.ip[i] = byte_at(b, 1 + i);
  }
  p.addr.port = static_cast<uint16_t>((byte_at(b, size - 2) << 8) | byte_at(b, size - 1));
  return p;
}

std::expected<Parsed, WireError> ParseUdpHeader(std::span<const char> datagram) {
  if (datagram.size() < kUdpHeaderFixed) return std::unexpected(WireError::kShort);
  if (byte_at(datagram, 2) != 0) return std::unexpected(WireError::kFragment);
  auto a = ParseAddress(datagram.subspan(kUdpHeaderFixed));
  if (!a) return a;
  a->size += kUdpHeaderFixed;
  return a;
}

std::string Address::Host() const {
  switch (atyp) {
    case kAtypIPv4: return ip::address_v4({ip[0], ip[1], ip[2], ip[3]}).to_string();
    case kAtypIPv6: return ip::address_v6(ip).to_string();
    default: return std::string(name);
  }
}

std::string Address::Text() const {
  const std::string host = Host();
  const std::string port_text = std::to_string(port);
  return atyp == kAtypIPv6 ? "[" + host + "]:" + port_text : host + ":" + port_text;
}

ip::udp::endpoint Address::Endpoint() const {
  if (atyp == kAtypIPv6) return {ip::address_v6(ip), port};
  return {ip::address_v4({ip[0], ip[1], ip[2], ip[3]}), port};
}

size_t UdpHeaderSize(const ip::udp::endpoint& from) {
  return unmapped(from.address()).is_v4() ? kUdpHeaderV4 : kUdpHeaderV6;
}

size_t WriteUdpHeader(std::span<char> out, const ip::udp::endpoint& from) {
  const ip::address a = unmapped(from.address());
  out[0] = out[1] = out[2] = 0;
  size_t i = kUdpHeaderFixed;
  if (a.is_v4()) {
    out[i++] = static_cast<char>(kAtypIPv4);
    for (auto b : a.to_v4().to_bytes()) out[i++] = static_cast<char>(b);
  } else {
    out[i++] = static_cast<char>(kAtypIPv6);
    for (auto b : a.to_v6().to_bytes()) out[i++] = static_cast<char>(b);
  }
  out[i++] = static_cast<char>(from.port() >> 8);
  out[i++] = static_cast<char>(from.port() & 0xff);
  return i;
}

}  // namespace tuv::transport::socks5
