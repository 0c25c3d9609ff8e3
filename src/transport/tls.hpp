#pragma once
// TLS over any Stream, and the engine's self-signed certificate. OpenSSL stays inside
// tls.cpp; this header only names its types.

#include "base/result.hpp"
#include "transport/stream.hpp"

struct x509_st;
struct evp_pkey_st;

namespace tuv::transport {

inline constexpr std::string_view kErrInitCerts = "Error initializing crypto certs";

// Makes the engine certificate (RSA 2048, self-signed, 3650 days, server authentication),
// kept in memory for the life of the process. A second call keeps the first certificate.
Status MakeEngineCertificate();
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

}  // namespace tuv::transport
