#pragma once
// Parser of a TLS ClientHello handshake message (4-byte handshake header included),
// used by the shared port to learn the server name a TLS client asks for.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "transport/stream.hpp"

namespace tuv::transport {

struct ClientHelloMsg {
  std::vector<uint8_t> raw;
  uint16_t vers = 0;
  std::vector<uint8_t> random;
  std::vector<uint8_t> sessionId;
  std::vector<uint16_t> cipherSuites;
  std::vector<uint8_t> compressionMethods;
  bool next_proto_neg = false;
  std::string server_name;
  bool ocsp_stapling = false;
  bool scts = false;
  std::vector<uint16_t> supportedCurves;
  std::vector<uint8_t> supportedPoints;
  bool ticket_supported = false;
  std::vector<uint8_t> sessionTicket;
  std::vector<uint16_t> supportedSignatureAlgorithms;
  std::vector<uint8_t> secureRenegotiation;
  bool secure_renegotiation_supported = false;
  std::vector<std::string> alpn_protocols;

  // True when data is a well-formed ClientHello; the fields are then filled.
  bool Unmarshal(std::span<const uint8_t> data);
};

// The server name a TLS client asks for, and every byte read to learn it (to be put back
// in front of the connection). Reads the first TLS record, at most kMaxClientHelloRead
// bytes in all, until the record is complete. A read error or fewer than 42 bytes give
// an empty name and no bytes; a record that is not a well-formed ClientHello gives an
// empty name with the bytes.
inline constexpr size_t kMaxClientHelloRead = 4096;
asio::awaitable<std::pair<std::string, std::string>> GetServerNameFromClientHello(Stream& c);
// The same on bytes already read (the record header included).
std::string ServerNameFromRecord(std::span<const uint8_t> record);

}  // namespace tuv::transport
