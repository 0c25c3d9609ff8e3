#pragma once
// Tunnels of a device: public ports handed out from the port range (PortAllocator,
// with one rotating cursor for TCP and one for every other mode), the
// engine tasks created, changed and removed for them, and the paged list read from the
// tunnels table. Every write changes the engine first and then waits for the sync
// engine (synchronize), so the table has caught up when the answer goes out.
//
// Port checks bind and close a socket per candidate, and the engine writes its record
// files synchronously, so the operations that touch the engine run on the blocking pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/utils.hpp"
#include "manage/sync.hpp"
#include "store/pager.hpp"
#include "store/store.hpp"
#include "domain/reason.hpp"

namespace tuv::engine {
class TaskManager;
}

namespace tuv::manage {

// Texts the operator sees.
namespace tunnel_text {
inline constexpr std::string_view kTargetWrong = "内网地址填写错误";
inline constexpr std::string_view kTargetColons = "检查冒号是否存在或过多";
inline constexpr std::string_view kIPWrong = "IP 填写有误";
inline constexpr std::string_view kPortOutOfRange = "端口范围应在 1-65535 之间";
inline constexpr std::string_view kStartAboveEnd = "起始端口应小于结束端口";
inline constexpr std::string_view kPortUnavailable = "Mode(%s) Port(%d) 不可用";
inline constexpr std::string_view kUseRandomPort = "建议使用随机端口";
inline constexpr std::string_view kPortsExhausted = "端口已用完";
inline constexpr std::string_view kPortWrong = "端口错误";
inline constexpr std::string_view kRangeWrong = "端口范围有误";
inline constexpr std::string_view kModeWrong = "模式有误";
inline constexpr std::string_view kRangeMalformed = "输入范围不规范";
inline constexpr std::string_view kNoSuchTunnel = "隧道不存在";
// Appended to the remark of a tunnel FindPort creates.
inline constexpr std::string_view kTemporaryTunnel = " 临时隧道#temporary";
// The only address a tunnel FindPort creates listens on.
inline constexpr std::string_view kLoopbackServerIp = "127.0.0.1";
inline constexpr std::string_view kLoginIncomplete = "用户名和密码须同时填写或同时留空";
inline constexpr std::string_view kLoginTooLong = "用户名或密码过长";
inline constexpr std::string_view kLoginBad = "用户名或密码含有不允许的字符";
inline constexpr std::string_view kAccountTwice = "用户名重复";
inline constexpr std::string_view kTooManyAccounts = "账号过多";
inline constexpr std::string_view kKeyMissing = "secret 和 p2p 模式须填写密码";
inline constexpr std::string_view kKeyBad = "密码须为 1 至 64 个可见字符，不含空格";
inline constexpr std::string_view kKeyTaken = "该密码已被其他隧道使用，请换一个";
}  // namespace tunnel_text

// May a task of that mode use the port now.
using PortTester = std::function<bool(int64_t port, std::string_view mode)>;
// The task manager's TestServerPort; ports below 0 are never usable.
PortTester EnginePortTester(engine::TaskManager& tasks);

// "Mode(<mode>) Port(<port>) 不可用".
std::string PortUnavailableText(std::string_view mode, int64_t port);

// ---- checks of outside input ----

// The target of a new tunnel: an IPv4 address (or nothing, the device itself), a colon,
// and a port or a port range "first-last".
struct TunnelTarget {
  std::string text;  // white space around removed
  bool range = false;
};
Result<TunnelTarget> CheckTunnelTarget(std::string_view target);

// The body of a port range change, "first/last".
struct PortRange {
  int32_t first = 0;
  int32_t last = 0;
};
Result<PortRange> ParsePortRange(std::string_view text);

// The login of a proxy-mode tunnel ("httpProxy", "socks5"; the case of the mode does not
// matter): a user name and a password, both or neither, each at most
// kMaxProxyLoginLength bytes of printable ASCII, the user name without ":" (a Basic
// credential could not tell it from the password).
struct ProxyLogin {
  std::string username;
  std::string password;
};
inline constexpr size_t kMaxProxyLoginLength = 64;
bool IsProxyMode(std::string_view mode);
// The tunnel's account table for the login: none for an empty login or a mode that
// asks nobody for one.
Result<std::optional<model::MultiAccount>> ProxyAccounts(std::string_view mode, const ProxyLogin& login);

// A proxy-mode tunnel's accounts as a list of logins, each checked as a single login
// is; a user name may appear once, at most kMaxProxyAccounts in all. An empty list (or a
// mode that asks nobody) makes no table: the proxy then asks for the device's own login.
inline constexpr size_t kMaxProxyAccounts = 100;
Result<std::optional<model::MultiAccount>> ProxyAccountList(std::string_view mode,
                                                            const std::vector<ProxyLogin>& accounts);

// The key of a "secret" or "p2p" tunnel: 1 to kMaxTunnelKeyLength printable ASCII
// characters without spaces (it goes on the visitor's command line as it is).
inline constexpr size_t kMaxTunnelKeyLength = 64;
Result<void> CheckTunnelKey(std::string_view key);

// What a mode needs beyond its port and target, as the request sent it.
struct TunnelSecrets {
  std::string key;   // "secret", "p2p": the key visitors present; empty on a change keeps it
  ProxyLogin login;  // proxy modes: one account; empty on a change keeps the accounts
  // proxy modes: every account, replacing `login` when given (empty: none of their own)
  std::optional<std::vector<ProxyLogin>> accounts;
};

// The query of a port check: the first of the 24 ports (a number, 0..65511) and the
// mode ("tcp" or "udp").
Result<int64_t> CheckPortDetection(std::string_view port, std::string_view mode);
inline constexpr int kPortDetectionCount = 24;
inline constexpr int64_t kPortDetectionLast = 65511;  // the highest first port

using ::tuv::AtoiOrZero;  // base/utils.hpp

// ---- the port range ----

// The range public tunnel ports are handed out from, with one rotating cursor for TCP
// tunnels and one for every other mode. The server has one, shared by its tunnel
// services; changing it is not written to the configuration file.
class PortAllocator {
 public:
  explicit PortAllocator(PortRange r = {});
  // Sets the range and moves both cursors to its first port.
  void Set(PortRange r);
  PortRange Range() const;
  // "first/last".
  std::string Text() const;
  // The mode's next candidate: its cursor's value, while the cursor moves on by one and
  // wraps from above the range's end back to its start. Every caller gets its own.
  int64_t Next(std::string_view mode);

 private:
  mutable std::mutex mu_;
  PortRange range_;
  int32_t tcp_ = 0;    // the next TCP candidate
  int32_t other_ = 0;  // the next candidate of every other mode
};

// ---- answers ----

struct PortResp {
  int64_t port = 0;
  bool enable = false;
};
void to_json(nlohmann::ordered_json& j, const PortResp& p);

struct TunnelPage {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();  // tunnel projections
  int64_t total = 0;
};

struct NewTunnel {
  int64_t id = 0;    // -1: FindPort reused a tunnel
  int64_t port = 0;  // its public port
};

class TunnelService {
 public:
  // sync may be null (no table to refresh), e.g. in tests of the engine side alone.
  // tasks: the engine's task manager, which starts and stops the tunnels' servers; test
  // decides whether a port is free (the task manager's check when empty).
  TunnelService(store::DB db, std::shared_ptr<Engine> sync, engine::DbUtils& registry, engine::TaskManager& tasks,
                std::shared_ptr<PortAllocator> ports, PortTester test = {});

  // A tunnel on a public port: `port`, or one from the range when 0. A proxy-mode tunnel
  // with a login or accounts asks its users for them (ProxyAccounts, ProxyAccountList);
  // a "secret" or "p2p" tunnel needs a key no other such tunnel has.
  asio::awaitable<Result<NewTunnel>> Add(int64_t device, int64_t port, std::string remark, std::string mode,
                                         std::string target, TunnelSecrets secrets = {});
  // A tunnel that listens on the ports of the target's range ("ip:first-last").
  asio::awaitable<Result<int64_t>> AddByPortRange(int64_t device, int64_t port, std::string remark,
                                                  std::string mode, std::string target);
  // One page of the device's tunnels; mode "all" or empty lists every mode.
  asio::awaitable<Result<TunnelPage>> List(int64_t device, std::string mode, store::PagerFilter pager);
  // Changes mode, target and remark of the device's tunnel and restarts its server; the
  // port (or port range) stays. A tunnel of another device answers as a missing one
  // does (kNoSuchTunnel).
  // A login or an account list given replaces the tunnel's accounts; neither keeps them.
  // A key given replaces a "secret" or "p2p" tunnel's key, none keeps it (a tunnel
  // without one is refused); a tunnel of another mode keeps no key. A stopped tunnel
  // stays stopped.
  asio::awaitable<Result<domain::Empty>> Update(int64_t device, int64_t id, int64_t port, std::string remark,
                                                std::string mode, std::string target, TunnelSecrets secrets = {});
  // Starts (on) or stops the device's tunnel; the wish is kept for the next start of
  // the engine. Starting a running tunnel or stopping a stopped one changes nothing.
  asio::awaitable<Result<domain::Empty>> SetStatus(int64_t device, int64_t id, bool on);
  // The device's own login (its client's U and P), which a proxy-mode tunnel without
  // accounts of its own asks for.
  asio::awaitable<Result<ProxyLogin>> DeviceLogin(int64_t device);
  // Removes the device's tunnel; a missing tunnel or one of another device is refused.
  asio::awaitable<Result<domain::Empty>> Delete(int64_t device, int64_t id);
  // A TCP port of this server that reaches 127.0.0.1:<device_port> on the device: an
  // existing tunnel to it (id -1), else a new temporary one that listens on 127.0.0.1
  // only (kLoopbackServerIp) and that the caller removes when done. A temporary tunnel
  // of an older kind, open on every address, is not reused.
  asio::awaitable<Result<NewTunnel>> FindPort(int64_t device, std::string device_port, std::string remark);
  // The 24 ports from `first` on, each with whether that mode may use it now.
  asio::awaitable<std::vector<PortResp>> PortDetection(std::string mode, int64_t first);

  // Blocking parts, public for tests.
  // The wished port when usable, or the next usable port of the range.
  Result<int64_t> DrawPort(std::string_view mode, int64_t wished) const;
  // Every port of "first-last" must be usable by the mode.
  Result<domain::Empty> GetPortRange(std::string_view mode, std::string_view range) const;

 private:
  // server_ip: the address the tunnel listens on; empty for every address.
  // What a new tunnel carries beyond port, mode and target.
  struct Extras {
    std::string server_ip;  // the address it listens on; empty for every address
    std::optional<model::MultiAccount> accounts;
    std::string key;
  };
  Result<NewTunnel> AddTask(int64_t device, int64_t port, std::string_view port_range, const std::string& remark,
                            const std::string& mode, const std::string& target, Extras extras = {}) const;
  asio::awaitable<Result<NewTunnel>> add(int64_t device, int64_t port, std::string remark, std::string mode,
                                         std::string target, Extras extras);
  asio::awaitable<void> settle();

  store::DB db_;
  std::shared_ptr<Engine> sync_;
  engine::DbUtils& registry_;
  engine::TaskManager& tasks_;
  std::shared_ptr<PortAllocator> ports_;
  PortTester test_;
};

}  // namespace tuv::manage
