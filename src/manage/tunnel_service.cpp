#include "manage/tunnel_service.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/utils.hpp"
#include "engine/registry.hpp"
#include "engine/tasks.hpp"
#include "proxy/common.hpp"

namespace tuv::manage {

namespace {

using domain::ErrBadRequest;
using domain::StoreError;
namespace text = tunnel_text;

// Whether the tunnel is one of the device's.
bool of_device(const model::Tunnel& t, int64_t device) {
  std::shared_lock lock(t.mu);
  return t.Client && t.Client->Id == device;
}

// Page size large enough to serve as "all" when FindPort searches the task manager's listing.
constexpr int64_t kAllTunnels = 99999;
// A stopped server lets go of its ports on its own executor; a restart waits for that
// this long at most.
constexpr auto kReleasePoll = std::chrono::milliseconds(20);
// 50 tries with 20 ms after each make one second of waiting, plus the time the checks take.
constexpr int kReleaseTries = 50;

// Every piece between separators, empty ones included ("a::b" gives three).
std::vector<std::string_view> split(std::string_view s, char sep) {
  // Holds at least one piece on return, since empty text gives one empty piece; callers may read
  // element 0 without a check.
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, at - pos));
    pos = at + 1;
  }
}

bool is_ip(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise. The 16 bytes below fit an
  // IPv6 address, the larger of the two results.
  const std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

bool is_port(int64_t v) { return v >= 1 && v <= 65535; }


std::string lower(std::string s) {
  // tolower is undefined for negative char values, hence the cast to unsigned char first.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The mode as the engine names it: lower case, except the engine's own mixed-case names
// ("httpProxy", "tcpTrans"), which lower case would turn into modes it does not know.
std::string engine_mode(std::string mode) {
  for (std::string_view known : {"httpProxy", "tcpTrans"}) {
    if (EqualFold(mode, known)) return std::string(known);
  }
  return lower(std::move(mode));
}

// Modes for which EnginePortTester lets a negative port through to the task manager.
bool serverless(std::string_view mode) { return mode == "p2p" || mode == "secret"; }

// The public ports a task's server listens on.
std::vector<int64_t> listening_ports(int64_t port, const std::string& range) {
  std::vector<int64_t> out;
  // A port range takes precedence over the single port. With neither, the list is empty and Update
  // has nothing to wait for.
  if (!range.empty()) {
    for (int p : proxy::GetPorts(range)) out.push_back(p);
  } else if (port > 0) {
    out.push_back(port);
  }
  return out;
}

}  // namespace

PortTester EnginePortTester(engine::TaskManager& tasks) {
  return [&tasks](int64_t port, std::string_view mode) {
    if (port < 0 && !serverless(mode)) return false;
    return tasks.TestServerPort(port, mode);
  };
}

std::string PortUnavailableText(std::string_view mode, int64_t port) {
  std::string s = "Mode(";
  s += mode;
  s += ") Port(";
  s += std::to_string(port);
  s += ") 不可用";
  return s;
}

bool IsProxyMode(std::string_view mode) { return EqualFold(mode, "httpProxy") || EqualFold(mode, "socks5"); }

Result<std::optional<model::MultiAccount>> ProxyAccounts(std::string_view mode, const ProxyLogin& login) {
  if (!IsProxyMode(mode) || (login.username.empty() && login.password.empty())) return std::nullopt;
  if (login.username.empty() || login.password.empty())
    return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kLoginIncomplete)));
  if (login.username.size() > kMaxProxyLoginLength || login.password.size() > kMaxProxyLoginLength)
    return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kLoginTooLong)));
  auto printable = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  };
  if (!printable(login.username) || !printable(login.password) || login.username.find(':') != std::string::npos)
    return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kLoginBad)));
  model::MultiAccount accounts;
  accounts.AccountMap.emplace(login.username, login.password);
  return accounts;
}

Result<std::optional<model::MultiAccount>> ProxyAccountList(std::string_view mode,
                                                            const std::vector<ProxyLogin>& accounts) {
  if (!IsProxyMode(mode) || accounts.empty()) return std::nullopt;
  if (accounts.size() > kMaxProxyAccounts) return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kTooManyAccounts)));
  model::MultiAccount table;
  for (const auto& login : accounts) {
    // an empty row is a mistake here, not a wish for an open proxy: the list says that by being empty
    if (login.username.empty() && login.password.empty())
      return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kLoginIncomplete)));
    auto one = ProxyAccounts(mode, login);
    if (!one) return std::unexpected(one.error());
    if (!table.AccountMap.emplace(login.username, login.password).second)
      return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kAccountTwice)));
  }
  return table;
}

Result<void> CheckTunnelKey(std::string_view key) {
  if (key.empty()) return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kKeyMissing)));
  const bool printable = std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  if (key.size() > kMaxTunnelKeyLength || !printable)
    return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kKeyBad)));
  return {};
}

Result<TunnelTarget> CheckTunnelTarget(std::string_view target) {
  TunnelTarget out;
  out.text = std::string(TrimSpace(target));
  const auto parts = split(out.text, ':');
  if (parts.size() != 2) return std::unexpected(ErrBadRequest.With(std::string(text::kTargetWrong), std::string(text::kTargetColons)));
  if (!parts[0].empty() && !is_ip(parts[0])) return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kIPWrong)));
  if (parts[1].find('-') != std::string_view::npos) {
    const auto ends = split(parts[1], '-');
    const int64_t first = AtoiOrZero(ends[0]);
    const int64_t last = AtoiOrZero(ends[1]);
    if (!is_port(first) || !is_port(last)) return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kPortOutOfRange)));
    if (first >= last) return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kStartAboveEnd)));
    out.range = true;
  } else if (!is_port(AtoiOrZero(parts[1]))) {
    return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kPortOutOfRange)));
  }
  return out;
}

Result<PortRange> ParsePortRange(std::string_view body) {
  const auto parts = split(body, '/');
  if (parts.size() != 2) return std::unexpected(ErrBadRequest.With(std::string(text::kRangeMalformed)));
  const int64_t first = AtoiOrZero(parts[0]);
  const int64_t last = AtoiOrZero(parts[1]);
  if (!is_port(first) || !is_port(last) || first >= last) return std::unexpected(ErrBadRequest.With(std::string(text::kRangeWrong)));
  return PortRange{static_cast<int32_t>(first), static_cast<int32_t>(last)};
}

Result<int64_t> CheckPortDetection(std::string_view port, std::string_view mode) {
  const int64_t first = AtoiOrZero(port);
  if (first > kPortDetectionLast || first < 0) {
    return std::unexpected(ErrBadRequest.With(std::string(text::kRangeWrong)));
  }
  if (mode != "tcp" && mode != "udp") return std::unexpected(ErrBadRequest.With(std::string(text::kModeWrong)));
  return first;
}

PortAllocator::PortAllocator(PortRange r) { Set(r); }

void PortAllocator::Set(PortRange r) {
  std::lock_guard lock(mu_);
  range_ = r;
  tcp_ = r.first;
  other_ = r.first;
}

PortRange PortAllocator::Range() const {
  std::lock_guard lock(mu_);
  return range_;
}

std::string PortAllocator::Text() const {
  const PortRange r = Range();
  return std::to_string(r.first) + "/" + std::to_string(r.last);
}

int64_t PortAllocator::Next(std::string_view mode) {
  std::lock_guard lock(mu_);
  int32_t& cursor = EqualFold(mode, "tcp") ? tcp_ : other_;
  const int32_t cur = cursor;
  cursor = static_cast<int64_t>(cur) + 1 > range_.last ? range_.first : cur + 1;
  return cur;
}

void to_json(nlohmann::ordered_json& j, const PortResp& p) { j = {{"port", p.port}, {"enable", p.enable}}; }

// ---- TunnelService ----

TunnelService::TunnelService(store::DB db, std::shared_ptr<Engine> sync, engine::DbUtils& registry,
                             engine::TaskManager& tasks, std::shared_ptr<PortAllocator> ports, PortTester test)
    : db_(std::move(db)),
      sync_(std::move(sync)),
      registry_(registry),
      tasks_(tasks),
      ports_(std::move(ports)),
      test_(test ? std::move(test) : EnginePortTester(tasks)) {}

Result<int64_t> TunnelService::DrawPort(std::string_view mode, int64_t wished) const {
  if (wished != 0) {
    if (test_(wished, mode)) return wished;
    return std::unexpected(ErrBadRequest.With(PortUnavailableText(mode, wished), std::string(text::kUseRandomPort)));
  }
  const PortRange range = ports_->Range();
  // As many tries as the range is long minus one.
  for (int64_t i = 0; i < static_cast<int64_t>(range.last) - range.first; ++i) {
    const int64_t candidate = ports_->Next(mode);
    if (test_(candidate, mode)) return candidate;
  }
  return std::unexpected(ErrBadRequest.With(std::string(text::kPortsExhausted)));
}

Result<domain::Empty> TunnelService::GetPortRange(std::string_view mode, std::string_view range) const {
  const auto ends = split(range, '-');
  const int64_t first = AtoiOrZero(ends[0]);
  const int64_t last = ends.size() > 1 ? AtoiOrZero(ends[1]) : 0;
  // test_ refuses ports above 65535, so the walk ends there at the latest
  for (int64_t p = first; p <= last; ++p) {
    if (!test_(p, mode)) return std::unexpected(ErrBadRequest.SetMsg(PortUnavailableText(mode, p)));
  }
  return domain::Empty{};
}

Result<NewTunnel> TunnelService::AddTask(int64_t device, int64_t port, std::string_view port_range,
                                         const std::string& remark, const std::string& mode,
                                         const std::string& target, Extras extras) const {
  auto& reg = registry_;
  // Visitors find a secret or p2p tunnel by its key alone: one without a key could never
  // be visited, and a key another tunnel has would reach that one.
  if (engine::IsKeyMode(mode)) {
    if (auto k = CheckTunnelKey(extras.key); !k) return std::unexpected(k.error());
    if (reg.SecretKeyTaken(extras.key, 0)) return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kKeyTaken)));
  } else {
    extras.key.clear();
  }
  auto t = std::make_shared<model::Tunnel>();
  t->Id = reg.GetTaskId();
  t->Port = port;
  t->PortRange = std::string(port_range);
  t->ServerIp = extras.server_ip;
  t->MultiAccount = std::move(extras.accounts);
  t->Password = extras.key;
  t->Mode = mode;
  t->Target.SetTargetStr(target);
  t->Target.SetLocalProxy(false);
  t->Status = true;
  t->Remark = remark;
  auto client = reg.GetClient(device);
  if (!client) return std::unexpected(ErrBadRequest.With(client.error().message()));
  t->Client = *client;
  if (auto s = reg.NewTask(t); !s) {
    // the registry's refusal names the key, and refusals are logged: answered without it
    if (!t->Password.empty()) return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kKeyTaken)));
    return std::unexpected(ErrBadRequest.With(s.error().message()));
  }
  if (auto s = tasks_.AddTask(t); !s) {
    // a tunnel that cannot run is not kept: its record and its port go back
    reg.DelTask(t->Id);
    return std::unexpected(ErrBadRequest.With(s.error().message()));
  }
  return NewTunnel{t->Id, port};
}

asio::awaitable<void> TunnelService::settle() {
  // Without a sync engine there is no table to wait for.
  if (sync_) co_await synchronize(*sync_);
}

namespace {
Result<std::optional<model::MultiAccount>> accounts_of(std::string_view mode, const TunnelSecrets& secrets) {
  return secrets.accounts ? ProxyAccountList(mode, *secrets.accounts) : ProxyAccounts(mode, secrets.login);
}
}  // namespace

asio::awaitable<Result<NewTunnel>> TunnelService::Add(int64_t device, int64_t port, std::string remark,
                                                      std::string mode, std::string target, TunnelSecrets secrets) {
  auto accounts = accounts_of(mode, secrets);
  if (!accounts) co_return std::unexpected(accounts.error());
  Extras extras;
  extras.accounts = std::move(*accounts);
  extras.key = std::move(secrets.key);
  co_return co_await add(device, port, std::move(remark), std::move(mode), std::move(target), std::move(extras));
}

asio::awaitable<Result<NewTunnel>> TunnelService::add(int64_t device, int64_t port, std::string remark,
                                                      std::string mode, std::string target, Extras extras) {
  auto create = [this, device, port, &remark, &mode, &target, &extras]() -> Result<NewTunnel> {
    // a key is checked before a port is drawn for it
    if (engine::IsKeyMode(mode)) {
      if (auto k = CheckTunnelKey(extras.key); !k) return std::unexpected(k.error());
    }
    auto p = DrawPort(mode, port);
    if (!p) return std::unexpected(p.error());
    return AddTask(device, *p, "", remark, mode, target, std::move(extras));
  };
  auto made = co_await run_blocking(create);
  if (!made) co_return made;
  co_await settle();
  co_return made;
}

asio::awaitable<Result<int64_t>> TunnelService::AddByPortRange(int64_t device, int64_t /*port*/,
                                                               std::string remark, std::string mode,
                                                               std::string target) {
  const auto parts = split(target, ':');
  if (parts.size() != 2) co_return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kTargetWrong)));
  const std::string range(parts[1]);
  auto create = [this, device, &range, &remark, &mode, &target]() -> Result<NewTunnel> {
    if (auto free = GetPortRange(mode, range); !free) return std::unexpected(free.error());
    return AddTask(device, 0, range, remark, mode, target);
  };
  auto made = co_await run_blocking(create);
  if (!made) co_return std::unexpected(made.error());
  co_await settle();
  co_return made->id;
}

asio::awaitable<Result<TunnelPage>> TunnelService::List(int64_t device, std::string mode,
                                                        store::PagerFilter pager) {
  if (sync_) sync_->Add(2);
  if (mode == "all") mode.clear();
  const int64_t limit = pager.Limit(), offset = pager.Offset();
  auto read = [this, device, limit, offset, &mode]() -> Result<TunnelPage> {
    store::TunnelStore st(*db_);
    auto rows = st.List(limit, offset, device, mode);
    if (!rows) return std::unexpected(StoreError(rows.error()));
    auto total = st.Count(device, mode);
    if (!total) return std::unexpected(StoreError(total.error()));
    TunnelPage page;
    for (const auto& r : *rows) page.items.push_back(r.Map());
    page.total = *total;
    return page;
  };
  co_return co_await run_blocking(read);
}

asio::awaitable<Result<domain::Empty>> TunnelService::Update(int64_t device, int64_t id, int64_t /*port*/,
                                                             std::string remark, std::string mode,
                                                             std::string target, TunnelSecrets secrets) {
  struct Stopped {
    std::string mode;
    std::vector<int64_t> ports;
    bool enabled = false;
  };
  auto accounts = accounts_of(mode, secrets);
  if (!accounts) co_return std::unexpected(accounts.error());
  // nothing sent keeps the accounts; an empty list sent takes them away
  const bool new_accounts = secrets.accounts.has_value() || accounts->has_value();
  mode = engine_mode(std::move(mode));
  if (engine::IsKeyMode(mode) && !secrets.key.empty()) {
    if (auto k = CheckTunnelKey(secrets.key); !k) co_return std::unexpected(k.error());
  }
  auto change = [device, id, &remark, &mode, &target, &accounts, new_accounts, &secrets, &reg = registry_,
                 &tasks = tasks_]() -> Result<Stopped> {
    auto t = reg.GetTask(id);
    if (!t || !of_device(**t, device)) return std::unexpected(ErrBadRequest.With(std::string(text::kNoSuchTunnel)));
    auto client = reg.GetClient(device);
    if (!client) return std::unexpected(ErrBadRequest.With(client.error().message()));
    std::string key;
    if (engine::IsKeyMode(mode)) {
      {
        std::shared_lock lock((*t)->mu);
        key = secrets.key.empty() ? (*t)->Password : secrets.key;
      }
      if (key.empty()) return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kKeyMissing)));
    }
    // the registry's refusal names the key, and refusals are logged: answered without it
    if (!reg.SetTaskKey(*t, mode, key)) return std::unexpected(ErrBadRequest.SetMsg(std::string(text::kKeyTaken)));
    Stopped out;
    {
      std::unique_lock lock((*t)->mu);
      (*t)->Client = *client;
      (*t)->Remark = remark;
      if (new_accounts) (*t)->MultiAccount = std::move(*accounts);
      out.mode = (*t)->Mode;
      out.ports = listening_ports((*t)->Port, (*t)->PortRange);
      out.enabled = (*t)->Status;
    }
    (*t)->Target.SetTargetStr(target);
    (*t)->Target.SetLocalProxy(false);
    reg.UpdateTask(*t);
    // a task that was not running has nothing to stop
    (void)tasks.StopServer(id);
    return out;
  };
  auto stopped = co_await run_blocking(change);
  if (!stopped) co_return std::unexpected(stopped.error());
  if (!stopped->enabled) {
    co_await settle();
    co_return domain::Empty{};
  }

  // The old server closes its listeners on its own executor; starting the new one
  // before the ports are free would fail its port check.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wait(ex);
  auto released = [this, &stopped] {
    for (int64_t p : stopped->ports) {
      if (!test_(p, stopped->mode)) return false;
    }
    return true;
  };
  for (int i = 0; i < kReleaseTries; ++i) {
    const bool free = co_await run_blocking(released);
    if (free) break;
    wait.expires_after(kReleasePoll);
    co_await wait.async_wait(kTuple);
  }
  auto start = [id, &tasks = tasks_] { (void)tasks.StartTask(id); };
  co_await run_blocking(start);
  co_await settle();
  co_return domain::Empty{};
}

asio::awaitable<Result<domain::Empty>> TunnelService::SetStatus(int64_t device, int64_t id, bool on) {
  auto change = [device, id, on, &reg = registry_, &tasks = tasks_]() -> Result<domain::Empty> {
    auto t = reg.GetTask(id);
    if (!t || !of_device(**t, device)) return std::unexpected(ErrBadRequest.With(std::string(text::kNoSuchTunnel)));
    if (on) {
      if (!tasks.IsRunning(id)) {
        if (auto s = tasks.AddTask(*t); !s) return std::unexpected(ErrBadRequest.With(s.error().message()));
      }
    } else if (tasks.IsRunning(id)) {
      if (auto s = tasks.StopServer(id); !s) return std::unexpected(ErrBadRequest.With(s.error().message()));
      return domain::Empty{};
    }
    {
      std::unique_lock lock((*t)->mu);
      (*t)->Status = on;
    }
    reg.UpdateTask(*t);
    return domain::Empty{};
  };
  auto done = co_await run_blocking(change);
  if (!done) co_return done;
  co_await settle();
  co_return domain::Empty{};
}

asio::awaitable<Result<ProxyLogin>> TunnelService::DeviceLogin(int64_t device) {
  auto client = registry_.GetClient(device);
  if (!client) co_return std::unexpected(ErrBadRequest.With(client.error().message()));
  ProxyLogin login;
  {
    std::shared_lock lock((*client)->mu);
    login = {(*client)->Cnf.U, (*client)->Cnf.P};
  }
  co_return login;
}

asio::awaitable<Result<domain::Empty>> TunnelService::Delete(int64_t device, int64_t id) {
  auto del = [device, id, &reg = registry_, &tasks = tasks_]() -> Result<domain::Empty> {
    auto t = reg.GetTask(id);
    if (!t || !of_device(**t, device)) return std::unexpected(ErrBadRequest.With(std::string(text::kNoSuchTunnel)));
    if (auto s = tasks.DelTask(id); !s) return std::unexpected(StoreError(s.error()));
    return domain::Empty{};
  };
  auto done = co_await run_blocking(del);
  if (!done) co_return done;
  co_await settle();
  co_return domain::Empty{};
}

asio::awaitable<Result<NewTunnel>> TunnelService::FindPort(int64_t device, std::string device_port,
                                                           std::string remark) {
  // a decimal port number above 0, digits only (a sign would end up in the target)
  const bool digits = !device_port.empty() && device_port.size() <= 5 &&
                      device_port.find_first_not_of("0123456789") == std::string::npos;
  const int64_t number = digits ? AtoiOrZero(device_port) : 0;
  if (number <= 0 || number > 65535) co_return std::unexpected(ErrBadRequest.With(std::string(text::kPortWrong)));
  std::string target = "127.0.0.1:" + device_port;
  auto find = [device, &target, &tasks = tasks_]() -> std::optional<int64_t> {
    auto page = tasks.GetTunnel(0, kAllTunnels, "tcp", device, "");
    for (const auto& t : page.items) {
      std::shared_lock lock(t->mu);
      // only this device's own tunnels (a client filter of 0 would list every client's)
      if (!t->Client || t->Client->Id != device) continue;
      // a temporary tunnel left open on every address (by an older server) is not used
      if (t->Remark.ends_with(text::kTemporaryTunnel) && t->ServerIp != text::kLoopbackServerIp) continue;
      if (t->Target.TargetStr() == target) return t->Port;
    }
    return std::nullopt;
  };
  auto existing = co_await run_blocking(find);
  if (existing) co_return NewTunnel{-1, *existing};
  std::string temp_remark = remark + std::string(text::kTemporaryTunnel);
  std::string tcp = "tcp";
  // Only the terminal on this server connects to it: nobody else reaches the device's
  // SSH or telnet port while a session is open.
  Extras loopback;  // named: a braced temporary in a coroutine call is not safe with every compiler
  loopback.server_ip = std::string(text::kLoopbackServerIp);
  co_return co_await add(device, 0, temp_remark, tcp, target, std::move(loopback));
}

asio::awaitable<std::vector<PortResp>> TunnelService::PortDetection(std::string mode, int64_t first) {
  auto check = [this, first, &mode] {
    std::vector<PortResp> out;
    out.reserve(kPortDetectionCount);
    // Tests kPortDetectionCount consecutive ports starting with first, and lists each of them,
    // free or not, in ascending order.
    for (int64_t p = first; p < first + kPortDetectionCount; ++p) out.push_back({p, test_(p, mode)});
    return out;
  };
  co_return co_await run_blocking(check);
}

}  // namespace tuv::manage
