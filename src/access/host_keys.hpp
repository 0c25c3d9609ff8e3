#pragma once
// The SSH host keys of devices, recorded at the first successful login of the remote
// terminal and required to stay the same afterwards. One row per device in the table
// device_ssh_host_keys of the management database. Blocking: call off the I/O threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tuv::store {
class Database;
}

namespace tuv::access {

struct HostKey {
  std::string type;         // e.g. "ssh-ed25519"
  std::string fingerprint;  // "SHA256:" and the unpadded Base64 of the key's digest
  std::string key;          // the public key, Base64
};

class HostKeys {
 public:
  // Creates the table when missing.
  static Result<std::shared_ptr<HostKeys>> Open(std::shared_ptr<store::Database> db);

  Result<std::optional<HostKey>> Get(int64_t device) const;
  // Records the key of a device that has none yet; a recorded key is kept.
  Result<void> Remember(int64_t device, const HostKey& key) const;
  // Forgets the device's key (the device was deleted, or its key was replaced on purpose).
  Result<void> Forget(int64_t device) const;

  explicit HostKeys(std::shared_ptr<store::Database> db) : db_(std::move(db)) {}

 private:
  std::shared_ptr<store::Database> db_;
};

// The line a changed key is refused with.
std::string HostKeyChangedText(const HostKey& recorded, const HostKey& offered);

}  // namespace tuv::access
