#include "store/cipher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/utils.hpp"

namespace tuv::store {
namespace {

// Both lengths fix the offsets in Seal and Open; changing one makes values already stored
// unreadable.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Closes the descriptor on each return path. Do not copy one: both copies would close the same
// descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}


}  // namespace

Result<std::unique_ptr<Cipher>> Cipher::LoadOrCreate(const std::string& path) {
  namespace fs = std::filesystem;
  std::array<unsigned char, 32> key{};
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0 && errno == ENOENT) {
    std::error_code ec;
    fs::path dir = fs::path(path).parent_path();
    if (!dir.empty() && !fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) return fail("mkdir " + dir.string() + ": " + ec.message());
      fs::permissions(dir, fs::perms::owner_all, ec);
    }
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail("key generation failed");
    // The key is written whole under a name of this opener first and then linked to
    // its own name, which fails when another opener was first: a crash never leaves a
    // key file that is empty or cut short, and two openers never use different keys.
    std::string tmp = path + ".XXXXXX";
    {
      Fd w;
      w.fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
      if (w.fd < 0) return fail(errno_text("create", tmp));
      if (::write(w.fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) || ::fsync(w.fd) != 0) {
        auto e = errno_text("write", tmp);
        ::unlink(tmp.c_str());
        return fail(e);
      }
    }
    const int linked = ::link(tmp.c_str(), path.c_str());
    const int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked == 0) {
      Fd d;
      d.fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d.fd >= 0) ::fsync(d.fd);
      return std::make_unique<Cipher>(key);
    }
    errno = link_errno;
    if (errno != EEXIST) return fail(errno_text("create", path));
    // Another opener created it first: use theirs.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (f.fd < 0) return fail(errno_text("open", path));
  ssize_t n = ::read(f.fd, key.data(), key.size());
  unsigned char extra;
  if (n != static_cast<ssize_t>(key.size()) || ::read(f.fd, &extra, 1) != 0) {
    return fail("key file " + path + " must hold exactly 32 bytes");
  }
  return std::make_unique<Cipher>(key);
}

Result<std::string> Cipher::Seal(std::string_view plain) const {
  if (plain.empty()) return std::string();
  std::vector<unsigned char> buf(kNonce + plain.size() + kTag);
  // GCM needs a fresh nonce for each message under the same key.
  if (RAND_bytes(buf.data(), kNonce) != 1) return fail("nonce generation failed");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // GCM cipher text is as long as the plain text: 8 bytes give 12 + 8 + 16 = 36, with the tag at
  // offset 20.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), buf.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), buf.data() + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), buf.data() + kNonce + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, buf.data() + kNonce + plain.size()) != 1) {
    return fail("encryption failed");
  }
  return std::string(kPrefix) + Base64Encode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

Result<std::string> Cipher::Open(std::string_view stored) const {
  if (!stored.starts_with(kPrefix)) return std::string(stored);
  auto decoded = Base64Decode(stored.substr(kPrefix.size()));
  if (!decoded) return fail("sealed value is not base64");
  const std::span<unsigned char> raw(reinterpret_cast<unsigned char*>(decoded->data()), decoded->size());
  if (raw.size() < kNonce + kTag) return fail("sealed value is too short");
  const size_t n = raw.size() - kNonce - kTag;
  std::string out(n, '\0');
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  unsigned char* tag = raw.data() + kNonce + n;
  // The tag is set before the final call, which checks it; until then out holds unverified text
  // and must not be returned.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), raw.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, raw.data() + kNonce,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    return fail("sealed value does not match the key");
  }
  return out;
}

}  // namespace tuv::store
