#pragma once
// TLS over any Stream, and the engine's self-signed certificate. OpenSSL stays inside
// tls.cpp; this header only names its types.

#include <memory>
#include <string>

#include "base/result.hpp"
#include "transport/stream.hpp"

struct x509_st;
struct evp_pkey_st;

namespace tuv::transport {

inline constexpr std::string_view kErrInitCerts = "Error initializing crypto certs";

// A TLS server's certificate and key.
class TlsServerConfig;
using TlsServerConfigPtr = std::shared_ptr<const TlsServerConfig>;

// Makes the engine's identity: a new RSA 2048 key and a certificate signed with it (3650
// days, server authentication), held in memory by whoever keeps the result. The engine
// makes one at its start and shows it at the server's end of every encrypted link.
Result<TlsServerConfigPtr> MakeEngineCertificate();
// The certificate and key a server configuration shows.
const x509_st* CertificateOf(const TlsServerConfig& cfg);
const evp_pkey_st* KeyOf(const TlsServerConfig& cfg);

// TLS client side that accepts any certificate.
StreamPtr TlsClient(StreamPtr inner);

// A server certificate and key read from PEM files (the certificate file may hold the
// chain). HTTP/1.1 only: no protocol is offered through ALPN.
// Reads the files (blocking: call off the I/O threads). Fails with OpenSSL's reason when
// a file cannot be read or the key does not belong to the certificate.
Result<TlsServerConfigPtr> LoadTlsServerConfig(const std::string& cert_file, const std::string& key_file);
// TLS server side with that certificate.
StreamPtr TlsServer(StreamPtr inner, const TlsServerConfigPtr& cfg);

}  // namespace tuv::transport
