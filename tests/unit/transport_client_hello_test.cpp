// ClientHello parsing: the checks that reject a message, and a real hello from OpenSSL.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "transport/client_hello.hpp"

namespace tuv::transport {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds ClientHello messages from the inside out and checks which ones Unmarshal accepts and what
// it reads from them. Sni makes the server name data, Ext puts a type and length before such data,
// Cat joins several extensions, and Hello wraps the result in a complete message with matching
// lengths, which single cases then spoil. Numbers go in high byte first, and Put16 keeps only the
// low 16 bits, so sizes must stay below 65536. The last test takes its message from OpenSSL, so
// the parser is not judged by these builders alone.
void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Type, length, then the data: Ext(35, {9, 9}) gives 00 23 00 02 09 09.
Bytes Ext(uint16_t type, const Bytes& data) {
  Bytes b;
  Put16(b, type);
  Put16(b, data.size());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A list with a single entry, with a length at both levels. "h.test" makes an entry of 1 + 2 + 6 =
// 9 bytes, so the result starts 00 09 00 00 06.
Bytes Sni(const std::string& name, uint8_t type = 0) {
  Bytes entry{type};
  Put16(entry, name.size());
  entry.insert(entry.end(), name.begin(), name.end());
  Bytes b;
  Put16(b, entry.size());
  b.insert(b.end(), entry.begin(), entry.end());
  return b;
}

// A ClientHello with a handshake header; extensions (if any) are given already encoded.
Bytes Hello(std::optional<Bytes> exts, size_t sid_len = 0, Bytes suites = {0x13, 0x01, 0x00, 0xff}) {
  // The message type, three length bytes filled in at the end, and the version 0x0303.
  Bytes b{0x01, 0, 0, 0, 0x03, 0x03};
  b.resize(b.size() + 32, 0xab);  // random
  b.push_back(static_cast<uint8_t>(sid_len));
  b.resize(b.size() + sid_len, 0x11);
  Put16(b, suites.size());
  b.insert(b.end(), suites.begin(), suites.end());
  b.push_back(1);  // one compression method: null
  b.push_back(0);
  // No value leaves the extension block out altogether, while an empty one still writes a length
  // of zero. The parser has to accept both forms.
  if (exts) {
    Put16(b, exts->size());
    b.insert(b.end(), exts->begin(), exts->end());
  }
  // The length leaves out the 4-byte header and is known only once everything is appended. The
  // default hello without extensions has 47 bytes, so it holds 43.
  size_t body = b.size() - 4;
  b[1] = static_cast<uint8_t>(body >> 16);
  b[2] = static_cast<uint8_t>(body >> 8);
  b[3] = static_cast<uint8_t>(body);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ClientHello, AcceptsAndRejects) {
  struct Case {
    const char* name;
    Bytes msg;
    bool ok;
    std::string server_name;
  };
  Bytes too_short = Hello(std::nullopt);
  too_short.resize(41);
  const Case cases[] = {
      {"server name", Hello(Ext(0, Sni("example.org"))), true, "example.org"},
      {"no extensions", Hello(std::nullopt), true, ""},
      {"empty extension block", Hello(Bytes{}), true, ""},
      {"no server name extension", Hello(Cat({Ext(10, {0, 2, 0, 0x17}), Ext(11, {1, 0})})), true, ""},
      {"trailing point", Hello(Ext(0, Sni("example.org."))), false, ""},
      {"shorter than 42 bytes", too_short, false, ""},
      {"session id of 33", Hello(std::nullopt, 33), false, ""},
      {"session id of 32", Hello(std::nullopt, 32), true, ""},
      {"odd cipher suites", Hello(std::nullopt, 0, {0x13, 0x01, 0x00}), false, ""},
      {"extensions length off", [] { auto b = Hello(Ext(35, {})); b.push_back(0); return b; }(), false, ""},
      {"extension longer than rest", [] { auto b = Hello(Ext(35, {1, 2})); b[b.size() - 3] = 9; return b; }(), false,
       ""},
      {"server name list length off", Hello(Ext(0, {0, 9, 0, 0, 1, 'a'})), false, ""},
      {"curves odd", Hello(Ext(10, {0, 3, 0, 0x17, 0})), false, ""},
      {"point formats length off", Hello(Ext(11, {2, 0})), false, ""},
      {"signature algorithms odd", Hello(Ext(13, {0, 1, 4})), false, ""},
      {"alpn empty name", Hello(Ext(16, {0, 3, 2, 'h', '2', 0})), false, ""},
      {"alpn ok", Hello(Ext(16, {0, 3, 2, 'h', '2'})), true, ""},
      {"sct with data", Hello(Ext(18, {1})), false, ""},
      {"next protocol with data", Hello(Ext(13172, {1})), false, ""},
      {"renegotiation info length off", Hello(Ext(0xff01, {3, 0})), false, ""},
      {"unknown extension skipped", Hello(Cat({Ext(0x4469, {1, 2, 3}), Ext(0, Sni("h.test"))})), true, "h.test"},
  };
  for (const auto& c : cases) {
    ClientHelloMsg m;
    EXPECT_EQ(m.Unmarshal(c.msg), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(m.server_name, c.server_name) << c.name;
    }
  }
  // Entries of another type are skipped; the first host name entry is the name.
  ClientHelloMsg m;
  Bytes list = Cat({Bytes{1, 0, 1, 'x'}, Bytes{0, 0, 6, 'a', '.', 't', 'e', 's', 't'}});
  Bytes sni;
  Put16(sni, list.size());
  sni.insert(sni.end(), list.begin(), list.end());
  ASSERT_TRUE(m.Unmarshal(Hello(Ext(0, sni))));
  EXPECT_EQ(m.server_name, "a.test");
}

TEST(ClientHello, FieldsOfAHello) {
  ClientHelloMsg m;
  ASSERT_TRUE(m.Unmarshal(Hello(Cat({Ext(5, {1, 0, 0, 0, 0}), Ext(16, {0, 7, 2, 'h', '2', 3, 'f', 'o', 'o'}),
                                     Ext(0xff01, {0}), Ext(35, {9, 9})}),
                                8)));
  EXPECT_EQ(m.vers, 0x0303);
  EXPECT_EQ(m.sessionId.size(), 8u);
  EXPECT_EQ(m.cipherSuites, (std::vector<uint16_t>{0x1301, 0x00ff}));
  EXPECT_TRUE(m.secure_renegotiation_supported);
  EXPECT_TRUE(m.ocsp_stapling);
  EXPECT_EQ(m.alpn_protocols, (std::vector<std::string>{"h2", "foo"}));
  EXPECT_TRUE(m.ticket_supported);
  EXPECT_EQ(m.sessionTicket, (Bytes{9, 9}));
}

TEST(ClientHello, RealHelloFromOpenSsl) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "device.example.test");
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants to read: the hello is in `out`
  Bytes rec(static_cast<size_t>(BIO_ctrl_pending(out)));
  ASSERT_GT(rec.size(), 5u);
  BIO_read(out, rec.data(), static_cast<int>(rec.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);

  ASSERT_EQ(rec[0], 0x16);  // a handshake record; the message follows its 5-byte header
  size_t len = static_cast<size_t>(rec[3] << 8 | rec[4]);
  ASSERT_EQ(rec.size(), 5 + len);
  ClientHelloMsg m;
  ASSERT_TRUE(m.Unmarshal(std::span<const uint8_t>(rec).subspan(5)));
  EXPECT_EQ(m.server_name, "device.example.test");
  EXPECT_FALSE(m.supportedCurves.empty());
  EXPECT_FALSE(m.supportedSignatureAlgorithms.empty());
}

}  // namespace
}  // namespace tuv::transport
