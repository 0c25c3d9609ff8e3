#include "transport/tls.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/log.hpp"

namespace tuv::transport {

namespace {


struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct CtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };
struct ExtFree { void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

std::string OpenSslError(std::string_view what) {
  std::string msg(what);
  // Takes the oldest queued error and drops the rest. The queue belongs to the thread, so
  // leftovers would turn up in a later, unrelated message. With nothing queued, the result is just
  // the given text.
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

Result<X509Ptr> BuildCertificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return fail(OpenSslError("x509"));
  // The field counts from zero: 2 means version 3, which the extensions below require.
  if (!X509_set_version(cert.get(), 2)) return fail(OpenSslError("x509 version"));

  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  if (!serial || !BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return fail(OpenSslError("serial number"));

  // The lifetime is 3650 days, or 315,360,000 seconds, which fits even a 32-bit long.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600))
    return fail(OpenSslError("validity"));

  // Points into the certificate, so the entries added here change its subject directly. Using the
  // same name as issuer makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                      -1, 0) == 1;
  };
  if (!add("C", "US") || !add("O", "Halvert") || !add("CN", "Halvert")) return fail(OpenSslError("subject"));
  if (!X509_set_issuer_name(cert.get(), name)) return fail(OpenSslError("issuer"));
  if (!X509_set_pubkey(cert.get(), key)) return fail(OpenSslError("public key"));

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_basic_constraints, "critical,CA:FALSE"},
  };
  for (auto [nid, value] : exts) {
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    if (!ext || !X509_add_ext(cert.get(), ext.get(), -1)) return fail(OpenSslError("extension"));
  }
  // Comes last because the signature covers everything set above. X509_sign returns the
  // signature's length, hence the comparison with zero.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return fail(OpenSslError("sign"));
  return cert;
}

SSL_CTX* ClientCtx() {
  static CtxPtr ctx = [] {
    CtxPtr c(SSL_CTX_new(TLS_client_method()));
    if (c) {
      SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
      SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_options(c.get(), SSL_OP_NO_RENEGOTIATION);
    }
    return c;
  }();
  return ctx.get();
}

// A lock that coroutines wait for without blocking their thread.
class AsyncLock {
 public:
  // The channel has room for one message, and that message is the held lock. A second send waits
  // until unlock takes the message out; try_receive does so without suspending, which lets a
  // destructor call it.
  explicit AsyncLock(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  asio::awaitable<void> lock() { co_await ch_.async_send(error_code{}, kTuple); }
  void unlock() { ch_.try_receive([](error_code) {}); }

 private:
  asio::experimental::concurrent_channel<void(error_code)> ch_;
};

struct Unlock {
  AsyncLock* l;
  ~Unlock() { l->unlock(); }
};

constexpr size_t kCipherChunk = 17 * 1024;  // a TLS record and then some
constexpr size_t kPlainPiece = 64 * 1024;

// TLS on top of an inner stream, through a pair of memory BIOs: OpenSSL never touches
// the network, the coroutines move the ciphertext. The SSL object is guarded by a
// mutex that is never held across a suspension. Ciphertext goes out under an async
// lock, drained in order, so records never swap places. The handshake runs once, by
// whichever operation comes first.
class TlsStream final : public Stream {
 public:
  // inner_ is declared before the two locks and so is initialised first; they must ask it for the
  // executor, since the parameter has been moved from. A null context is recorded in init_err_,
  // which EnsureHandshake returns.
  TlsStream(StreamPtr inner, SSL_CTX* ctx, bool server)
      : inner_(std::move(inner)), wlock_(inner_->get_executor()), hlock_(inner_->get_executor()) {
    ssl_.reset(ctx ? SSL_new(ctx) : nullptr);
    if (!ssl_) {
      init_err_ = make_error_code(boost::system::errc::not_supported);
      return;
    }
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // An empty input buffer then means "try again later" instead of end of stream, so OpenSSL
    // reports SSL_ERROR_WANT_READ and the callers know to run Fill.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl_.get(), in, out);
    in_ = in;
    out_ = out;
    if (server) SSL_set_accept_state(ssl_.get());
    else SSL_set_connect_state(ssl_.get());
  }

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  std::optional<asio::any_io_executor> home_executor() override { return inner_->home_executor(); }

  asio::awaitable<IoResult> read_some(std::span<char> buf) override {
    if (auto ec = co_await EnsureHandshake()) co_return IoResult{ec, 0};
    if (buf.empty()) co_return IoResult{{}, 0};
    for (;;) {
      size_t n = 0;
      int rc, err;
      bool pending;
      error_code fault;
      {
        std::lock_guard lock(mu_);
        // SSL_get_error consults the calling thread's error queue. Clearing it first, and reading
        // the result before any suspension, keeps out errors of other connections and survives a
        // resumption on another thread.
        ERR_clear_error();
        rc = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        if (err == SSL_ERROR_SSL) fault = SslErrorCode();
        pending = BIO_ctrl_pending(out_) > 0;
      }
      // Reading can produce output of its own, such as a reply to a key update. It is sent before
      // Fill waits, since the peer may be waiting for it.
      if (pending) {
        if (auto ec = co_await Flush()) co_return IoResult{ec, 0};
      }
      if (rc == 1) co_return IoResult{{}, n};
      if (err == SSL_ERROR_WANT_READ) {
        if (auto ec = co_await Fill()) co_return IoResult{ec, 0};
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
      co_return IoResult{fault ? fault : error_code(asio::ssl::error::stream_truncated), 0};
    }
  }

  asio::awaitable<IoResult> write(std::span<const char> buf) override {
    if (auto ec = co_await EnsureHandshake()) co_return IoResult{ec, 0};
    // Encrypt and send in pieces, so that the ciphertext held in memory stays bounded.
    size_t done = 0;
    while (done < buf.size()) {
      // A write of 150 KiB goes out as 64, 64 and 22 KiB. done counts plaintext and grows only
      // after a piece is flushed, so if the second piece fails to send, the caller is told 64 KiB.
      size_t len = std::min(kPlainPiece, buf.size() - done);
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        size_t n = 0;
        // A memory BIO takes any amount, so the piece is encrypted whole.
        if (SSL_write_ex(ssl_.get(), buf.data() + done, len, &n) != 1 || n != len) {
          auto ec = SslErrorCode();
          co_return IoResult{ec ? ec : make_error_code(boost::system::errc::io_error), done};
        }
      }
      if (auto ec = co_await Flush()) co_return IoResult{ec, done};
      done += len;
    }
    co_return IoResult{{}, done};
  }

  void close() override {
    closed_.store(true);
    // Only the inner stream is closed. The SSL object stays until destruction, because a pending
    // read or write may still be using it.
    inner_->close();
  }
  std::string local_address() const override { return inner_->local_address(); }
  std::string remote_address() const override { return inner_->remote_address(); }
  // Deadlines act on the inner stream's operations, so a write that runs the handshake is also
  // subject to the read deadline while it waits for the peer.
  void set_read_deadline(Deadline d) override { inner_->set_read_deadline(d); }
  void set_write_deadline(Deadline d) override { inner_->set_write_deadline(d); }

 private:
  static error_code SslErrorCode() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    // An empty code tells the callers that OpenSSL queued no reason, and they substitute a general
    // error.
    if (e == 0) return {};
    return error_code(static_cast<int>(e), asio::error::get_ssl_category());
  }

  asio::awaitable<error_code> EnsureHandshake() {
    if (init_err_) co_return init_err_;
    if (handshaken_.load(std::memory_order_acquire)) co_return error_code{};
    // A reader and a writer may arrive together. One runs the handshake while the other waits
    // here, and the second look at handshaken_ spares it another run.
    co_await hlock_.lock();
    Unlock guard{&hlock_};
    if (handshaken_.load(std::memory_order_acquire)) co_return hs_err_;
    hs_err_ = co_await DoHandshake();
    handshaken_.store(true, std::memory_order_release);
    co_return hs_err_;
  }

  asio::awaitable<error_code> DoHandshake() {
    // For a client, the first round produces the opening message and wants input: Flush sends it,
    // Fill brings the answer, and the next round goes on from there. The call that returns 1 may
    // also leave a final message, so success is reported only after the flush.
    for (;;) {
      int rc, err;
      error_code fault;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_.get());
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
        if (err == SSL_ERROR_SSL) fault = SslErrorCode();
      }
      // Send what the handshake produced (also the alert of a failed one).
      if (auto ec = co_await Flush()) co_return ec;
      if (rc == 1) co_return error_code{};
      if (err == SSL_ERROR_WANT_READ) {
        if (auto ec = co_await Fill()) co_return ec;
        continue;
      }
      co_return fault ? fault : error_code(asio::ssl::error::stream_truncated);
    }
  }

  // Reads ciphertext from the inner stream into OpenSSL.
  asio::awaitable<error_code> Fill() {
    // Allocated on first use. No lock guards inbuf_: the handshake fills it under hlock_, and
    // afterwards only the single outstanding read does.
    if (inbuf_.empty()) inbuf_.resize(kCipherChunk);
    auto r = co_await inner_->read_some(inbuf_);
    if (r.n > 0) {
      std::lock_guard lock(mu_);
      BIO_write(in_, inbuf_.data(), static_cast<int>(r.n));
    }
    if (r.ec) co_return r.ec;
    co_return error_code{};
  }

  // Sends every pending ciphertext byte to the inner stream, in order.
  asio::awaitable<error_code> Flush() {
    co_await wlock_.lock();
    Unlock guard{&wlock_};
    // This is 68 KiB, so the ciphertext of a full 64 KiB piece fits in one inner write with 4 KiB
    // to spare for record overhead.
    if (outbuf_.empty()) outbuf_.resize(4 * kCipherChunk);
    for (;;) {
      int n;
      {
        std::lock_guard lock(mu_);
        // mu_ covers only the copy out of the buffer, so the other direction can use the SSL
        // object while the inner write is pending. Ciphertext added meanwhile is picked up by the
        // next round.
        n = BIO_read(out_, outbuf_.data(), static_cast<int>(outbuf_.size()));
      }
      if (n <= 0) co_return error_code{};
      auto r = co_await inner_->write(std::span<const char>(outbuf_.data(), static_cast<size_t>(n)));
      if (r.ec) co_return r.ec;
    }
  }

  StreamPtr inner_;
  std::mutex mu_;
  SslPtr ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  AsyncLock wlock_, hlock_;
  std::atomic<bool> handshaken_{false};
  std::atomic<bool> closed_{false};
  error_code hs_err_, init_err_;
  std::vector<char> inbuf_, outbuf_;
};

}  // namespace

StreamPtr TlsClient(StreamPtr inner) { return std::make_shared<TlsStream>(std::move(inner), ClientCtx(), false); }

// Owns a context loaded from files. Streams already created from it do not depend on this object
// staying alive.
class TlsServerConfig {
 public:
  explicit TlsServerConfig(CtxPtr ctx) : ctx_(std::move(ctx)) {}
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  CtxPtr ctx_;
};

Result<TlsServerConfigPtr> MakeEngineCertificate() {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return fail(OpenSslError("rsa key"));
  auto cert = BuildCertificate(key.get());
  if (!cert) return std::unexpected(cert.error());
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(OpenSslError("tls context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // the context takes its own references on both
  if (SSL_CTX_use_certificate(ctx.get(), cert->get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
    return fail(OpenSslError("tls context certificate"));
  return std::make_shared<const TlsServerConfig>(std::move(ctx));
}

const x509_st* CertificateOf(const TlsServerConfig& cfg) { return SSL_CTX_get0_certificate(cfg.ctx()); }
const evp_pkey_st* KeyOf(const TlsServerConfig& cfg) { return SSL_CTX_get0_privatekey(cfg.ctx()); }

Result<TlsServerConfigPtr> LoadTlsServerConfig(const std::string& cert_file, const std::string& key_file) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail(OpenSslError("tls context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // The file holds PEM certificates, the server's own first and then any intermediates. It is
  // loaded before the key, so that the key can be checked against it.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1)
    return fail(OpenSslError("open " + cert_file));
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail(OpenSslError("open " + key_file));
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return fail(OpenSslError("private key does not match public key"));
  return std::make_shared<const TlsServerConfig>(std::move(ctx));
}

// A null cfg still gives a stream, whose reads and writes fail with not_supported.
StreamPtr TlsServer(StreamPtr inner, const TlsServerConfigPtr& cfg) {
  // SSL_new takes its own reference on the context
  return std::make_shared<TlsStream>(std::move(inner), cfg ? cfg->ctx() : nullptr, true);
}

}  // namespace tuv::transport
