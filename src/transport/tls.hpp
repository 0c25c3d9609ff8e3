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

// Makes the engine certificate (RSA 2048, self-signed, 3650 days, server authentication),
// kept in memory for the life of the process. A second call keeps the first certificate.
Result<void> MakeEngineCertificate();
// At engine start: makes the certificate; on failure logs "Error initializing crypto
// certs" with the error and ends the process with status 1.
void InitTls();
// The engine certificate and key (null before InitTls).
const x509_st* EngineCertificate();
const evp_pkey_st* EngineKey();

// TLS server side with the engine certificate (made on first use if InitTls has not run).
StreamPtr TlsServer(StreamPtr inner);
// TLS client side that accepts any certificate.
StreamPtr TlsClient(StreamPtr inner);

// A server certificate and key read from PEM files (the certificate file may hold the
// chain). HTTP/1.1 only: no protocol is offered through ALPN.
class TlsServerConfig;
using TlsServerConfigPtr = std::shared_ptr<const TlsServerConfig>;
// Reads the files (blocking: call off the I/O threads). Fails with OpenSSL's reason when
// a file cannot be read or the key does not belong to the certificate.
Result<TlsServerConfigPtr> LoadTlsServerConfig(const std::string& cert_file, const std::string& key_file);
// TLS server side with that certificate.
StreamPtr TlsServer(StreamPtr inner, const TlsServerConfigPtr& cfg);

}  // namespace tuv::transport
