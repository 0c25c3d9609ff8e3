#pragma once
// The server's self-update on Linux, as small steps that each do nothing once one of
// them failed (the first error is kept):
//
//   Download  the package URL streamed to upgrade.tar.gz in the working folder, with
//             progress reports every 100 ms and once at the end (a failed download
//             leaves no part of it);
//   Verify    the detached Ed25519 signature published at the package URL + ".sig"
//             (64 raw bytes over the archive's bytes) checked against the release key;
//             a failure removes the archive again, so nothing else is touched;
//   Unzip     the archive's one top folder unpacked into the folder "upgrade" (regular
//             files and folders only, nothing outside it);
//   Backup    the running executable linked (or copied) to "<executable>.bak", only once
//             "upgrade" holds its replacement; the executable stays in place;
//   Replace   the new executable written and synced beside the old one, then renamed over
//             it; the new "www" made whole as "www.new", then renamed into place with the
//             old one moved to "www.bak" first. A crash at any moment leaves the old or the
//             new executable whole under its name; a failure puts the old ones back. The
//             archive is removed, "upgrade" stays until the next update.
//
// Upgrade runs them in this order. File and archive work runs on the blocking pool.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "web/http_client.hpp"

namespace tuv::upgrade {

namespace asio = boost::asio;
namespace fs = std::filesystem;

inline constexpr std::string_view kArchiveName = "upgrade.tar.gz";
inline constexpr std::string_view kUnpackDir = "upgrade";
inline constexpr std::string_view kSignatureSuffix = ".sig";
inline constexpr size_t kSignatureSize = 64;

// Bytes so far and the announced total (-1 when the server announced none).
using ProgressFunc = std::function<void(int64_t current, int64_t total)>;

struct OtaOptions {
  fs::path root;        // the working folder: the executable's folder
  fs::path executable;  // the running executable's path as started
  std::string package_url;
  std::string public_key;  // PEM text of the release key
  web::ClientOptions client;
};

// The archive's top folder, from the name of its first entry not beginning with "/": its
// first path segment (the whole name when it has no "/").
std::string TopFolder(std::string_view entry_name);
// Where an entry goes below "upgrade": its name without the top folder, normalised
// ("." and empty segments dropped). Nothing for an entry to skip: nothing left, the top
// folder itself, or a path that is absolute or climbs out with "..".
std::optional<std::string> EntryPath(std::string_view top, std::string_view entry_name);

// Checks a signature over data with a PEM public key (Ed25519); the error names which
// part failed.
Result<void> VerifySignature(std::string_view public_key_pem, std::string_view signature, std::string_view data);

class LinuxOTA {
 public:
  LinuxOTA(OtaOptions o, ProgressFunc progress) : o_(std::move(o)), progress_(std::move(progress)) {}

  asio::awaitable<void> Download();
  asio::awaitable<void> Verify();
  asio::awaitable<void> Unzip();
  asio::awaitable<void> Backup();
  asio::awaitable<void> Replace();

  // The first error met, or nothing.
  const std::optional<Error>& error() const { return err_; }

 private:
  fs::path archive() const { return o_.root / kArchiveName; }
  fs::path unpacked() const { return o_.root / kUnpackDir; }
  fs::path backup_path() const { return o_.executable.string() + ".bak"; }
  void Record(const Result<void>& st) {
    if (!st && !err_) err_ = st.error();
  }
  asio::awaitable<Result<void>> download();
  asio::awaitable<Result<void>> verify();
  Result<void> unzip() const;
  Result<void> backup() const;
  Result<void> replace() const;

  OtaOptions o_;
  ProgressFunc progress_;
  std::optional<Error> err_;
};

// Download, Verify, Unzip, Backup, Replace; the first error.
asio::awaitable<Result<void>> Upgrade(LinuxOTA& ota);

}  // namespace tuv::upgrade
