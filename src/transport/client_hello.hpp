#pragma once
// Parser of a TLS ClientHello handshake message (4-byte handshake header included),
// used by the shared port to learn the server name a TLS client asks for.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tuv::transport {

struct ClientHelloMsg {
  std::vector<uint8_t> raw;
  uint16_t vers = 0;
  std::vector<uint8_t> random;
  std::vector<uint8_t> sessionId;
  std::vector<uint16_t> cipherSuites;
  std::vector<uint8_t> compressionMethods;
  bool nextProtoNeg = false;
  std::string serverName;
  bool ocspStapling = false;
  bool scts = false;
  std::vector<uint16_t> supportedCurves;
  std::vector<uint8_t> supportedPoints;
  bool ticketSupported = false;
  std::vector<uint8_t> sessionTicket;
  std::vector<uint16_t> supportedSignatureAlgorithms;
  std::vector<uint8_t> secureRenegotiation;
  bool secureRenegotiationSupported = false;
  std::vector<std::string> alpnProtocols;

  // True when data is a well-formed ClientHello; the fields are then filled.
  bool Unmarshal(std::span<const uint8_t> data);
};

}  // namespace tuv::transport
