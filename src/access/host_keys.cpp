#include "access/host_keys.hpp"

#include <ctime>

#include "store/sqlite.hpp"

namespace tuv::access {

Result<std::shared_ptr<HostKeys>> HostKeys::Open(std::shared_ptr<store::Database> db) {
  auto s = db->ExecScript(
      "CREATE TABLE IF NOT EXISTS device_ssh_host_keys ("
      " device_id INTEGER PRIMARY KEY,"
      " key_type TEXT NOT NULL DEFAULT '',"
      " fingerprint TEXT NOT NULL DEFAULT '',"
      " public_key TEXT NOT NULL DEFAULT '',"
      " created_at INTEGER NOT NULL DEFAULT 0)");
  if (!s) return fail(s.error());
  return std::make_shared<HostKeys>(std::move(db));
}

Result<std::optional<HostKey>> HostKeys::Get(int64_t device) const {
  std::optional<HostKey> found;
  const store::Arg args[] = {device};
  auto s = db_->Query("SELECT key_type, fingerprint, public_key FROM device_ssh_host_keys WHERE device_id = ?", args,
                      [&found](store::Stmt& st) -> Result<void> {
                        found = HostKey{st.Text(0), st.Text(1), st.Text(2)};
                        return ok();
                      });
  if (!s) return fail(s.error());
  return found;
}

Result<void> HostKeys::Remember(int64_t device, const HostKey& key) const {
  auto n = db_->Exec(
      "INSERT OR IGNORE INTO device_ssh_host_keys (device_id, key_type, fingerprint, public_key, created_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {device, key.type, key.fingerprint, key.key, static_cast<int64_t>(std::time(nullptr))});
  if (!n) return fail(n.error());
  return ok();
}

Result<void> HostKeys::Forget(int64_t device) const {
  auto n = db_->Exec("DELETE FROM device_ssh_host_keys WHERE device_id = ?", {device});
  if (!n) return fail(n.error());
  return ok();
}

std::string HostKeyChangedText(const HostKey& recorded, const HostKey& offered) {
  return "设备的 SSH 主机密钥已改变，拒绝连接: 记录的 " + recorded.type + " " + recorded.fingerprint + "，现在的 " +
         offered.type + " " + offered.fingerprint;
}

}  // namespace tuv::access
