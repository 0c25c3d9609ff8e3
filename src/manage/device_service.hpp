#pragma once
// The device service: creates, renames, enables, disables and removes devices by
// changing the tunnel engine first and then asking the sync engine to mirror the change
// (each write ends with synchronize); lists devices from the devices table (each list
// first asks for passes without waiting); computes the dashboard.
//
// Engine changes that write record files and every database statement run on the
// blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "manage/net_history.hpp"
#include "manage/sync.hpp"
#include "store/records.hpp"
#include "store/repo.hpp"
#include "store/store.hpp"
#include "domain/caller.hpp"
#include "domain/reason.hpp"

namespace tuv::engine {
class TaskManager;
}

namespace tuv::manage {

// One page of the device list.
struct ListResp {
  std::vector<nlohmann::ordered_json> Items;  // device projections
  int64_t Total = 0;
};
void to_json(nlohmann::ordered_json& j, const ListResp& r);

// The dashboard. The handler fills Version and Port.
struct HomeResp {
  std::string Version;
  int64_t DeviceCount = 0;
  int64_t OnlineDeviceCount = 0;
  int64_t InletFlow = 0;
  int64_t ExportFlow = 0;
  int64_t Port = 0;
  double Cpu = 0;
  double Memory = 0;
  int64_t TcpConnect = 0;
  int64_t TcpTunnelCount = 0;
  int64_t TunnelCount = 0;  // of every mode
  uint64_t IoSent = 0;
  uint64_t IoRecv = 0;
  std::vector<nlohmann::ordered_json> DeviceLogs;  // device log projections
  std::vector<NetHistory::Point> NetRates;        // the machine's last minutes, oldest first
};
void to_json(nlohmann::ordered_json& j, const HomeResp& r);

class DeviceService {
 public:
  // Events the dashboard shows.
  static constexpr int64_t kHomeLogs = 20;
  // The network window of the dashboard.
  static constexpr std::chrono::milliseconds kNetWindow{500};

  // tasks: the engine's task manager (sessions to close, a device's tunnels and hosts);
  // net: the machine's network history for the dashboard (none: an empty one).
  DeviceService(store::DB db, std::shared_ptr<Engine> sync, engine::DbUtils& registry, engine::TaskManager& tasks,
                std::shared_ptr<const NetHistory> net = nullptr);

  // A new enabled device created by the caller, with that remark and verify key (empty:
  // the registry draws a random one); compress and crypt are the link settings. A key
  // another device has is refused ("ErrStore" with the registry's message). The row
  // carries its creator from the start; when that cannot be recorded the device is
  // removed again and the failure answered.
  asio::awaitable<Result<void>> New(domain::Caller caller, std::string remark, std::string vkey, bool compress,
                                    bool crypt);
  // One page of the devices the caller may see, newest first; key matches a remark
  // containing it, the id it reads as, or the verify key.
  asio::awaitable<Result<ListResp>> List(domain::Caller caller, store::PagerFilter pager, std::string key);
  // The device row; any failure (a missing row too) is "ErrStore".
  asio::awaitable<Result<store::Device>> Get(int64_t id);
  // The device row when the caller may manage the device; another account's device
  // answers as a missing one does (NoSuchDevice). For levels 1 and 2 a device the
  // engine holds but the table does not yet is answered from the engine's record.
  asio::awaitable<Result<store::Device>> Owned(domain::Caller caller, int64_t id);
  // What a device that does not exist (for the caller) answers: "ErrBadRequest" with
  // the engine's "未找到客户端".
  static Error NoSuchDevice();
  // Logs each id the engine holds no device for ("GetClient").
  void LogUnknown(const std::vector<int64_t>& ids) const;
  // Enables or disables the device; disabling closes its session; a change is recorded
  // as a device event. A missing device is no error.
  asio::awaitable<void> ChangeStatus(int64_t id, bool enabled);
  // Removes the device with its tunnels and host mappings, takes it out of every
  // private-network group, closes its session and records the deletion as a device event.
  asio::awaitable<Result<void>> Delete(int64_t id);
  // Changes the remark document of the device and stores the clients file. Fails with
  // "未找到客户端" for a missing device and with the parser's error for a remark that is
  // not a remark document.
  using RemarkChange = std::function<void(store::DeviceRemark&)>;
  asio::awaitable<Result<void>> UpdateRemark(int64_t id, RemarkChange change);
  // The remark document of the device's engine client.
  Result<store::DeviceRemark> DeviceRemark(int64_t id) const;
  // The dashboard without version and port, over the devices the caller may see (the
  // machine's own figures are the same for everyone); costs at least the network window.
  asio::awaitable<Result<HomeResp>> Home(domain::Caller caller);

  store::DB db() const { return db_; }
  Engine& sync() const { return *sync_; }

 private:
  store::DB db_;
  std::shared_ptr<Engine> sync_;
  engine::DbUtils& registry_;
  engine::TaskManager& tasks_;
  std::shared_ptr<const NetHistory> net_;
};

// A version text normalised for comparison: each "."-separated piece cut at its first
// "-" and padded on the left with "0" to 3 characters, joined without separator
// ("v3.0.3" gives "0v3000003").
std::string VersionToStr(std::string_view version);
// The comparison applied to the normalised forms; false when their lengths differ.
using VersionCompare = std::function<bool(const std::string& left, const std::string& right)>;
bool CompareVersionFunc(std::string_view left, std::string_view right, const VersionCompare& cmp);

}  // namespace tuv::manage
