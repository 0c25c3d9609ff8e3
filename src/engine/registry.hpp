#pragma once
// The engine's registry: every client, tunnel and host of the process, held in three
// concurrent maps keyed by id and written to three record files in the engine folder:
// clients in d.d, tunnels in t.d, hosts in h.d. A record file is, for every stored record,
// its JSON text followed by the four bytes "\n*#*".
//
// The server builds one registry and hands it to the engine and the services. Each change
// operation saves its file at once (the clients file within a second while the engine
// runs, see StoreClientsSoon, and before the answer for a change an answer acknowledges,
// see FlushClients); removing a record that is never stored saves nothing;
// a save writes "<file>.tmp" in the same folder, syncs it and renames it over the file, so
// a crash or a failed write leaves the previous file whole.
//
// The registry knows nothing of the database or of Asio: client limiters are made through
// a RateFactory (see rate_factory.hpp for the one that starts them on an executor).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/map.hpp"
#include "base/result.hpp"
#include "engine/records.hpp"

namespace tuv::engine {

inline constexpr std::string_view kErrClientNotFound = "未找到客户端";
inline constexpr std::string_view kErrNotFound = "not found";
inline constexpr std::string_view kErrHostNotParsed = "The host could not be parsed";
inline constexpr std::string_view kErrWebUserDuplicate = "web login username duplicate, please reset";
inline constexpr std::string_view kErrVkeyDuplicate = "Vkey duplicate, please reset";
inline constexpr std::string_view kErrHostExist = "host has exist";
inline constexpr std::string_view kRecordSeparator = "\n*#*";

inline constexpr int64_t kDefaultClientRate = 16 * 1024 * 1024;  // bytes per second

// Makes (and, where it can, starts) a limiter of the given bytes per second.
using RateFactory = std::function<RatePtr(int64_t bytes_per_second)>;

// The limiter rate of a client: RateLimit KiB per second, or 16 MiB per second when 0 or less.
int64_t ClientRateBytes(int64_t rate_limit_kib);

// True when host (compared without regard to case) is the device host suffix itself or a
// name under it. Such names belong to the devices: "<verify key>.<suffix>" is a device's
// own host. An empty suffix reserves nothing.
bool UnderDeviceHostSuffix(std::string_view host, std::string_view suffix);

// The modes whose visitors find their tunnel by its Password: "secret" and "p2p".
bool IsKeyMode(std::string_view mode);

// What changed in the engine, for whoever mirrors it: a client record or a client's
// session (its connection), a tunnel or its run state, a host mapping.
enum class Change { Clients, Tasks, Hosts };
using ChangeHook = std::function<void(Change)>;

// The store itself: the three maps, the id counters and the record file paths.
struct JsonDb {
  Map<int64_t, TunnelPtr> Tasks;
  Map<int64_t, HostPtr> Hosts;
  Map<int64_t, ClientPtr> Clients;
  std::atomic<int32_t> ClientIncreaseId{0};
  std::atomic<int32_t> TaskIncreaseId{0};
  std::atomic<int32_t> HostIncreaseId{0};
  std::string ClientFilePath;
  std::string TaskFilePath;
  std::string HostFilePath;
};

// A page of a listing and the number of all matches.
template <class T>
struct Page {
  std::vector<T> items;
  int64_t total = 0;
};

class DbUtils {
 public:
  DbUtils() = default;
  DbUtils(const DbUtils&) = delete;
  DbUtils& operator=(const DbUtils&) = delete;

  // Points the registry at the record files d.d, t.d and h.d in folder (no file access).
  // Folder, factory: set once at start, before the registry is shared.
  void SetFolder(const std::string& folder);
  // Creates folder (with parents) and each record file that does not exist yet (empty),
  // then points the registry at them.
  Result<void> PrepareFolder(const std::string& folder);
  // The limiters of new and loaded clients come from f; without one they are made but
  // not started.
  void SetRateFactory(RateFactory f);
  // The suffix of the devices' own host names (see UnderDeviceHostSuffix); set once at
  // start, before the registry is shared.
  void SetDeviceHostSuffix(std::string suffix) { device_host_suffix_ = std::move(suffix); }
  const std::string& DeviceHostSuffix() const { return device_host_suffix_; }
  // Told of every change of the registry's records, and of the changes the bridge and
  // the task manager report (sessions, run states); it must not block. Set once at
  // start, before the registry is shared.
  void SetChangeHook(ChangeHook hook) { change_hook_ = std::move(hook); }
  // Protection at rest of the passwords in the record files: a tunnel's Password, the
  // passwords of its MultiAccount and a client's Cnf.P and WebPassword are sealed on
  // every write and opened on load (text open does not recognise as sealed stays as it
  // is). Without it they are written as they are. Set once at start, before the records
  // are loaded.
  struct RecordSecrets {
    std::function<Result<std::string>(std::string_view)> seal;
    std::function<Result<std::string>(std::string_view)> open;
  };
  void SetRecordSecrets(RecordSecrets secrets) { secrets_ = std::move(secrets); }
  void Changed(Change what) const {
    if (change_hook_) change_hook_(what);
  }

  // Empties the three maps (the counters stay). The owner of the executor the limiters
  // run on calls this before that executor's io_context goes away.
  void Clear();

  JsonDb& db() { return db_; }
  const JsonDb& db() const { return db_; }

  // Next ids (the counters only grow).
  int32_t GetClientId() { return db_.ClientIncreaseId.fetch_add(1) + 1; }
  int32_t GetTaskId() { return db_.TaskIncreaseId.fetch_add(1) + 1; }
  int32_t GetHostId() { return db_.HostIncreaseId.fetch_add(1) + 1; }

  // ---- clients ----
  Result<void> NewClient(const ClientPtr& c);
  void DelClient(int64_t id);
  Result<ClientPtr> GetClient(int64_t id) const;
  // The client whose MD5 hex of VerifyKey is md5.
  Result<int64_t> GetClientIdByVkey(std::string_view md5) const;
  // The client whose VerifyKey, or its MD5 hex, is key; sets its Addr to the part of
  // addr before the first colon. Disabled clients are found too.
  Result<int64_t> GetIdByVerifyKey(std::string_view key, std::string_view addr);
  // True when no client with another id has that key / web user name.
  bool VerifyVkey(std::string_view key, int64_t id) const;
  bool VerifyUserName(std::string_view name, int64_t id) const;
  // A tunnel of client c has the same non-zero Port as t.
  bool HasTunnel(const Client& c, const Tunnel& t) const;
  int64_t GetTunnelNum(int64_t client_id) const;
  // A host of client c has the same Host and Location as h.
  bool HasHost(const Client& c, const Host& h) const;

  // ---- tunnels ----
  // Refuses a "secret" or "p2p" tunnel whose non-empty Password another such tunnel
  // already has ("secret mode keys %s must be unique"); nothing else is refused.
  Result<void> NewTask(const TunnelPtr& t);
  // Whether a "secret" or "p2p" tunnel other than except_id has that key; an empty key
  // is never taken.
  bool SecretKeyTaken(std::string_view password, int64_t except_id) const;
  // Gives the stored tunnel t its mode and key in one step with NewTask's check: refused
  // as NewTask refuses when the mode is "secret" or "p2p" and another such tunnel has
  // the key. The tunnel file is not saved (UpdateTask does that).
  Result<void> SetTaskKey(const TunnelPtr& t, std::string mode, std::string password);
  void UpdateTask(const TunnelPtr& t);
  void DelTask(int64_t id);
  Result<TunnelPtr> GetTask(int64_t id) const;
  // The tunnel whose MD5 hex of Password is md5, or null.
  TunnelPtr GetTaskByMd5Password(std::string_view md5) const;

  // ---- hosts ----
  Result<void> NewHost(const HostPtr& h);
  // Stores a host its device announced (h->Announced set, its client set): a host the
  // client announced before with the same name and location stays in its place; hosts
  // of other kinds never keep a device from its own host.
  Result<void> NewDeviceHost(const HostPtr& h);
  bool IsHostExist(const Host& h) const;
  void DelHost(int64_t id);
  Result<HostPtr> GetHostById(int64_t id) const;
  // The host record for a request: host is the request's Host (a port is ignored),
  // scheme "http" or "https", uri the request target; names compare without regard to
  // case. A name under the device host suffix is answered only by the host its device
  // announced, whatever else would match.
  Result<HostPtr> GetInfoByHost(std::string_view host, std::string_view scheme, std::string_view uri) const;

  // ---- listings ----
  // Clients in id order (or by a Flow counter when sort is "InletFlow" or "ExportFlow":
  // order "desc" from the smallest up, any other word from the largest down).
  Page<ClientPtr> GetClientList(int64_t start, int64_t length, std::string_view search,
                                std::string_view sort, std::string_view order, int64_t client_id) const;
  Page<HostPtr> GetHost(int64_t start, int64_t length, int64_t client_id, std::string_view search) const;

  // ---- record files ----
  // Each writes its whole map; a failure is logged and returned, the old file stays.
  Result<void> StoreClientsToJsonFile();
  // The clients file is due to be written. While stores are deferred (an owner flushes
  // them, see DeferClientStores) this only marks the file; otherwise it is written now.
  // Every change of a client record that must reach the file goes through here, so that
  // a burst of changes (devices announcing their facts) costs one write, not one each.
  void StoreClientsSoon();
  // Writes the clients file when it is due; a failure leaves it due. When it returns,
  // every change marked before the call is in the file (also one that a concurrent
  // flush took the mark of): an answer that acknowledges a change waits for this.
  Result<void> FlushClients();
  bool ClientsDue() const { return clients_due_.load(); }
  // on: StoreClientsSoon only marks the file, and the caller flushes it (at least every
  // second or so, and before it stops); off: writes what is due and stores at once again.
  void DeferClientStores(bool on);
  Result<void> StoreTasksToJsonFile();
  Result<void> StoreHostToJsonFile();
  // Loads clients, then tunnels, then hosts. A file that cannot be read is an error.
  Result<void> LoadClientFromJsonFile();
  Result<void> LoadTaskFromJsonFile();
  Result<void> LoadHostFromJsonFile();
  Result<void> LoadAll();

 private:
  RatePtr make_rate(int64_t rate_limit_kib) const;
  // The client whose VerifyKey, or (md5_only) only its MD5 hex, is key.
  ClientPtr find_by_key(std::string_view key, bool md5_only) const;
  // Drops a removed client's entries from the key cache (its entries would stay for ever).
  void forget_key(int64_t id);

  JsonDb db_;
  RateFactory rate_factory_;
  std::string device_host_suffix_;
  ChangeHook change_hook_;
  RecordSecrets secrets_;
  std::atomic<bool> defer_client_stores_{false};
  std::atomic<bool> clients_due_{false};
  std::mutex change_mu_;  // makes the uniqueness check and the store of New* one step
  // Every device's handshake looks its key up: a cache of keys and their MD5 hex to
  // client ids keeps that from digesting every key of the fleet each time. An entry is
  // checked against the record it names before it is used; a miss walks the clients
  // (digesting only keys not seen before) and fills the cache.
  struct KeyDigest {
    std::string key, md5;
  };
  mutable std::mutex key_cache_mu_;
  mutable std::unordered_map<std::string, int64_t> key_to_id_;    // key and MD5 hex -> id
  mutable std::unordered_map<int64_t, KeyDigest> digest_of_;       // id -> its key and digest
  std::mutex client_file_mu_;
  std::mutex task_file_mu_;
  std::mutex host_file_mu_;
};

}  // namespace tuv::engine
