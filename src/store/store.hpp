#pragma once
// The management database: opening and migrating it, the tunnel port range, and the
// fixed SQL operations of devices, device logs, hosts and tunnels.
//
// Everything here blocks; callers on I/O threads wrap calls in run_blocking().

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace tuv::store {

using DB = std::shared_ptr<Database>;

// The file that holds the key protecting secrets at rest: ".conf.d/db.key" in the
// folder of the database file.
std::string DefaultKeyPath(const std::string& db_path);

// Opens (creating when missing) the database file, checks it answers, and migrates the
// tables organizes, devices, tunnels, hosts, device_logs, sys_logs, then groups, p2ps and
// unique_ids, and last the tables other modules registered (RegisterTable).
// key_path: where the secret key lives; empty means DefaultKeyPath(path).
Result<DB> OpenDB(const std::string& path, const std::string& key_path = {});
// The indexes of the queries that filter or sort the large tables (a device's tunnels,
// hosts and events, the newest events, an account's devices); OpenDB makes them.
Result<void> CreateIndexes(Database& db);

// Checks the stored tunnels' ports (the range they are handed out from is the tunnel
// service's). Fails only when the tunnels cannot be read.
Result<void> InitData(Database& db);
// Logs every stored tunnel whose port can no longer be bound.
Result<void> DetectionPort(Database& db);


// ---- fixed SQL operations ----

class DeviceStore {
 public:
  explicit DeviceStore(Database& db) : db_(db) {}

  Result<void> Insert(Device& row);
  // All columns by id except org_id, user_id and offline_time.
  Result<void> Update(Device& row);
  // Records the account that created the device; the number of rows changed (0 when
  // the device has no row yet).
  Result<int64_t> SetOwner(int64_t id, int64_t user_id);
  Result<void> UpdateOfflineTime(int64_t id, const Time& t);
  Result<void> Delete(int64_t id);
  Result<std::vector<Device>> Find();  // id desc
  Result<Device> QueryByID(int64_t id);
  // key: matches a remark containing it, the id it reads as, or the verify key; owner:
  // only the devices that account created (nullopt: every device).
  Result<std::vector<Device>> List(int64_t limit, int64_t offset, const std::string& key,
                                   std::optional<int64_t> owner = std::nullopt);
  Result<int64_t> Count(const std::string& key, std::optional<int64_t> owner = std::nullopt);
  Result<int64_t> Online(std::optional<int64_t> owner = std::nullopt);
  Result<int64_t> TotalInletflow(std::optional<int64_t> owner = std::nullopt);
  Result<int64_t> TotalExportFlow(std::optional<int64_t> owner = std::nullopt);
  // tunnels of that mode (of the owner's devices)
  Result<int64_t> ModeCount(const std::string& mode, std::optional<int64_t> owner = std::nullopt);

  // tunnels of every mode (of the owner's devices)
  Result<int64_t> TunnelCount(std::optional<int64_t> owner = std::nullopt);

  // The newest connection event of the device in that state; when there is none, row is
  // stored.
  Result<DeviceLog> FirstOrCreateLog(DeviceLog row, int64_t device_id, bool state);
  Result<void> InsertLog(DeviceLog& row);
  // The newest connection (online or offline) event of the device, if it has one.
  Result<std::optional<DeviceLog>> LastConnectionEvent(int64_t device_id);
  // Removes the device from every private-network group.
  Result<int64_t> DeleteMemberships(int64_t device_id);
  Result<int64_t> CountLog(int64_t device_id);
  // Events of the device created before day (YYYY-MM-DD).
  Result<void> DeleteLog(int64_t device_id, const std::string& day);
  // Events of every device created before day; answers the number deleted.
  Result<int64_t> DeleteAllLogs(const std::string& day);
  // Events after 2022-10-10 (of the owner's devices), newest first; page counts from 0.
  Result<std::vector<DeviceLog>> LogsList(int64_t page, int64_t size, std::optional<int64_t> owner = std::nullopt);

 private:
  Database& db_;
};

class HostStore {
 public:
  explicit HostStore(Database& db) : db_(db) {}
  Result<void> Insert(Host& row);
  Result<void> Update(Host& row);
  Result<void> Delete(int64_t id);
  Result<std::vector<Host>> Find();  // id asc
  // Listed (visit) hosts of the device.
  Result<int64_t> Count(int64_t device_id);

 private:
  Database& db_;
};

class TunnelStore {
 public:
  explicit TunnelStore(Database& db) : db_(db) {}
  Result<void> Insert(Tunnel& row);
  Result<void> Update(Tunnel& row);
  Result<void> Delete(int64_t id);
  Result<std::vector<Tunnel>> Find();  // id asc
  // Tunnels of the device, of that mode when mode is not empty; id desc.
  Result<std::vector<Tunnel>> List(int64_t limit, int64_t offset, int64_t device_id, const std::string& mode);
  Result<int64_t> Count(int64_t device_id, const std::string& mode);

 private:
  Database& db_;
};

}  // namespace tuv::store
