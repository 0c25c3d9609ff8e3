// TLS: the engine's certificate, a round trip over loopback, and a plain peer refused.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "transport/tls.hpp"
#include "transport_test_util.hpp"

namespace tuv::transport {
namespace {

using namespace asio::experimental::awaitable_operators;
using test_util::LoopbackPair;
using test_util::RandomBytes;
using test_util::ReadN;
using test_util::RunVoid;

// ---- TLS ----

TEST(Tls, EngineCertificateHasTheDescribedShape) {
  auto identity = MakeEngineCertificate();
  ASSERT_TRUE(identity);
  auto* cert = const_cast<X509*>(CertificateOf(**identity));
  ASSERT_NE(cert, nullptr);
  char subject[256], issuer[256];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
  EXPECT_STREQ(subject, "/C=US/O=Halvert/CN=Halvert");
  EXPECT_STREQ(issuer, subject);
  EXPECT_EQ(EVP_PKEY_get_bits(const_cast<EVP_PKEY*>(KeyOf(**identity))), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(const_cast<EVP_PKEY*>(KeyOf(**identity))), EVP_PKEY_RSA);
  int days = 0, secs = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_GE(X509_get_extension_flags(cert) & EXFLAG_BCONS, 1u);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);  // self-signed
  // Every identity is a new key.
  auto other = MakeEngineCertificate();
  ASSERT_TRUE(other);
  EXPECT_NE(X509_cmp(cert, const_cast<X509*>(CertificateOf(**other))), 0);
}

TEST(Tls, RoundTripOverLoopbackBothWaysAtOnce) {
  RunVoid([]() -> asio::awaitable<void> {
    auto [a, b] = co_await LoopbackPair();
    auto identity = MakeEngineCertificate();
    EXPECT_TRUE(identity);
    auto server = TlsServer(a, *identity);
    auto client = TlsClient(b);
    const std::string up = RandomBytes(300000, 4), down = RandomBytes(250000, 5);
    // Both sides write first and read at the same time: the handshake is driven by
    // whichever operation comes first.
    auto side = [](StreamPtr s, const std::string& out, size_t in) -> asio::awaitable<std::string> {
      auto [w, got] = co_await (s->write(out) && ReadN(*s, in));
      EXPECT_FALSE(w.ec) << w.ec.message();
      co_return got;
    };
    auto [at_server, at_client] = co_await (side(server, down, up.size()) && side(client, up, down.size()));
    EXPECT_TRUE(at_server == up);
    EXPECT_TRUE(at_client == down);
    client->close();
    char c;
    EXPECT_TRUE((co_await server->read_some({&c, 1})).ec);
  }, 2);
}

TEST(Tls, ClientRejectsAPlainPeer) {
  RunVoid([]() -> asio::awaitable<void> {
    auto [a, b] = co_await LoopbackPair();
    auto client = TlsClient(b);
    auto junk = [&]() -> asio::awaitable<void> {
      co_await ReadN(*a, 5);
      co_await a->write(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n"));
    };
    auto r = co_await (client->write(std::string_view("hello")) && junk());
    EXPECT_TRUE(r.ec);
  });
}

}  // namespace
}  // namespace tuv::transport
