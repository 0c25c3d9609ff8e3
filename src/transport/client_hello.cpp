#include "transport/client_hello.hpp"

#include <algorithm>
#include <string_view>

namespace tuv::transport {

namespace {

constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtStatusRequest = 5;
constexpr uint16_t kExtSupportedCurves = 10;
constexpr uint16_t kExtSupportedPoints = 11;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtALPN = 16;
constexpr uint16_t kExtSCT = 18;
constexpr uint16_t kExtSessionTicket = 35;
constexpr uint16_t kExtNextProtoNeg = 13172;
constexpr uint16_t kExtRenegotiationInfo = 0xff01;
constexpr uint16_t kScsvRenegotiation = 0x00ff;
constexpr uint8_t kStatusTypeOCSP = 1;

using Bytes = std::span<const uint8_t>;

// Big-endian, as TLS sends its integers: 01 02 gives 258. There is no bounds check, so the caller
// must know that at + 1 lies inside b.
uint16_t U16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// An odd last byte would be dropped silently, so callers check that the length is even first.
std::vector<uint16_t> U16List(Bytes b) {
  std::vector<uint16_t> out(b.size() / 2);
  for (size_t i = 0; i < out.size(); i++) out[i] = U16(b, 2 * i);
  return out;
}

// Server name list: entries of type (1 byte) and length (2 bytes); the first host_name
// entry is the name, and a name ending in a dot is refused.
bool ParseServerName(Bytes ext, std::string& name) {
  if (ext.size() < 2) return false;
  size_t list_len = U16(ext, 0);
  Bytes d = ext.subspan(2);
  if (d.size() != list_len) return false;
  while (!d.empty()) {
    if (d.size() < 3) return false;
    uint8_t type = d[0];
    size_t len = U16(d, 1);
    d = d.subspan(3);
    if (d.size() < len) return false;
    if (type == 0) {
      name.assign(reinterpret_cast<const char*>(d.data()), len);
      // Returns at the first host_name entry, so entries after it are not checked. An empty name
      // is accepted, and the emptiness test must come first because back() needs at least one
      // character.
      return name.empty() || name.back() != '.';
    }
    d = d.subspan(len);
  }
  return true;
}

bool ParseExtension(ClientHelloMsg& m, uint16_t type, Bytes ext) {
  switch (type) {
    case kExtServerName:
      return ParseServerName(ext, m.server_name);
    case kExtNextProtoNeg:
      if (!ext.empty()) return false;
      m.next_proto_neg = true;
      return true;
    case kExtStatusRequest:
      m.ocsp_stapling = !ext.empty() && ext[0] == kStatusTypeOCSP;
      return true;
    case kExtSupportedCurves: {
      if (ext.size() < 2) return false;
      size_t len = U16(ext, 0);
      if (len % 2 != 0 || ext.size() != len + 2) return false;
      m.supportedCurves = U16List(ext.subspan(2));
      return true;
    }
    case kExtSupportedPoints: {
      if (ext.empty()) return false;
      size_t len = ext[0];
      if (ext.size() != len + 1) return false;
      m.supportedPoints.assign(ext.begin() + 1, ext.end());
      return true;
    }
    case kExtSessionTicket:
      m.ticket_supported = true;
      m.sessionTicket.assign(ext.begin(), ext.end());
      return true;
    case kExtSignatureAlgorithms: {
      if (ext.size() < 2 || ext.size() % 2 != 0) return false;
      size_t len = U16(ext, 0);
      if (len != ext.size() - 2) return false;
      m.supportedSignatureAlgorithms = U16List(ext.subspan(2));
      return true;
    }
    case kExtRenegotiationInfo: {
      if (ext.empty()) return false;
      size_t len = ext[0];
      if (len != ext.size() - 1) return false;
      m.secureRenegotiation.assign(ext.begin() + 1, ext.end());
      m.secure_renegotiation_supported = true;
      return true;
    }
    case kExtALPN: {
      if (ext.size() < 2) return false;
      size_t len = U16(ext, 0);
      if (len != ext.size() - 2) return false;
      Bytes d = ext.subspan(2);
      while (!d.empty()) {
        size_t n = d[0];
        d = d.subspan(1);
        if (n == 0 || n > d.size()) return false;
        m.alpn_protocols.emplace_back(reinterpret_cast<const char*>(d.data()), n);
        d = d.subspan(n);
      }
      return true;
    }
    case kExtSCT:
      m.scts = true;
      return ext.empty();
    default:
      return true;
  }
}

}  // namespace

bool ClientHelloMsg::Unmarshal(std::span<const uint8_t> data) {
  *this = ClientHelloMsg{};
  // Header (4), version (2), random (32), session id length (1), cipher suites length
  // (2), compression methods length (1) at the least.
  if (data.size() < 42) return false;
  raw.assign(data.begin(), data.end());
  vers = U16(data, 4);
  random.assign(data.begin() + 6, data.begin() + 38);
  size_t sid_len = data[38];
  if (sid_len > 32 || data.size() < 39 + sid_len) return false;
  sessionId.assign(data.begin() + 39, data.begin() + 39 + static_cast<ptrdiff_t>(sid_len));
  Bytes d = data.subspan(39 + sid_len);

  if (d.size() < 2) return false;
  size_t suites_len = U16(d, 0);
  if (suites_len % 2 != 0 || d.size() < 2 + suites_len) return false;
  cipherSuites = U16List(d.subspan(2, suites_len));
  for (auto s : cipherSuites)
    if (s == kScsvRenegotiation) secure_renegotiation_supported = true;
  d = d.subspan(2 + suites_len);

  if (d.empty()) return false;
  size_t comp_len = d[0];
  if (d.size() < 1 + comp_len) return false;
  compressionMethods.assign(d.begin() + 1, d.begin() + 1 + static_cast<ptrdiff_t>(comp_len));
  d = d.subspan(1 + comp_len);

  if (d.empty()) return true;  // no extensions
  if (d.size() < 2) return false;
  size_t ext_total = U16(d, 0);
  d = d.subspan(2);
  if (ext_total != d.size()) return false;
  while (!d.empty()) {
    if (d.size() < 4) return false;
    uint16_t type = U16(d, 0);
    size_t len = U16(d, 2);
    d = d.subspan(4);
    if (d.size() < len) return false;
    if (!ParseExtension(*this, type, d.first(len))) return false;
    d = d.subspan(len);
  }
  return true;
}

std::string ServerNameFromRecord(std::span<const uint8_t> record) {
  if (record.size() < 42) return {};
  Bytes msg = record.subspan(5);
  // the handshake message alone: its header gives its length
  const size_t len = 4 + (static_cast<size_t>(msg[1]) << 16 | static_cast<size_t>(msg[2]) << 8 | msg[3]);
  if (msg.size() > len) msg = msg.first(len);
  ClientHelloMsg m;
  if (!m.Unmarshal(msg)) return {};
  return m.server_name;
}

asio::awaitable<std::pair<std::string, std::string>> GetServerNameFromClientHello(Stream& c) {
  std::string buf(kMaxClientHelloRead, '\0');
  size_t n = 0;
  for (;;) {
    auto r = co_await c.read_some(std::span<char>(buf.data() + n, buf.size() - n));
    // Bytes are counted before the error is looked at, because a read may deliver both. With 42
    // bytes or more, an error only ends the reading and what arrived is still parsed.
    n += r.n;
    if (r.ec && n < 42) co_return std::pair<std::string, std::string>{};
    if (r.ec) break;
    // A ClientHello larger than one segment arrives in pieces: read to the end of the
    // record (within the read limit). Anything but a handshake record ends at once.
    if (n < 5) continue;
    // 22 is the TLS content type for handshake records.
    if (static_cast<uint8_t>(buf[0]) != 22) break;
    const size_t record = 5 + (static_cast<size_t>(static_cast<uint8_t>(buf[3])) << 8 | static_cast<uint8_t>(buf[4]));
    // Length bytes 02 00 give a record of 5 + 512 = 517 bytes. The minimum stops a longer record
    // at the 4096 bytes of buf, where there would be no room left to read into.
    if (n >= std::min(buf.size(), record)) break;
  }
  if (n < 42) co_return std::pair<std::string, std::string>{};
  buf.resize(n);
  auto name = ServerNameFromRecord(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), n));
  co_return std::pair<std::string, std::string>{std::move(name), std::move(buf)};
}

}  // namespace tuv::transport
