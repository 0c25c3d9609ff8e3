#pragma once
// Admission of accepted connections. Every listening port has a ConnGate that counts its
// connections per source address; the gates of one process also draw on one ConnBudget,
// which the composition root makes and hands to them, keeping the accepted connections
// below the open-files limit. An admitted connection holds
// a ConnTicket for as long as it lives; dropping the ticket gives both counts back.
//
//   ConnGate gate("web", per_address);
//   auto ticket = gate.Admit(peer_ip);
//   if (!ticket) { close at once; }        // refused and logged (rate-limited)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/metrics.hpp"

namespace tuv {

// The count of admitted connections that several gates share.
class ConnBudget {
 public:
  // Zero or less: no limit.
  void SetLimit(int64_t n) { limit_.store(n); }
  int64_t Limit() const { return limit_.load(); }
  int64_t InUse() const { return used_.load(); }
  bool TryTake();
  void Give() { used_.fetch_sub(1); }

 private:
  std::atomic<int64_t> limit_{0};
  std::atomic<int64_t> used_{0};
};

// The open-files soft limit less reserve, at least 64: what the process's budget is given
// at start, so that files, tunnels and the database keep descriptors of their own.
int64_t ConnBudgetFromOpenFiles(int64_t reserve);

// Lets a line through at most once per interval and counts what it held back.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(5))
      : interval_(interval) {}
  // True when a line may be written now; `held` gets the number of calls held back since
  // the last line that went through.
  bool Allow(int64_t& held);

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  int64_t held_ = 0;
};

class ConnGate;

// Where a gate's refusals are counted (each may be null).
struct ConnRefusalCounters {
  metrics::Counter* per_address = nullptr;
  metrics::Counter* total = nullptr;
};

// One admitted connection; empty when the connection was refused. Move-only.
class ConnTicket {
 public:
  ConnTicket() = default;
  ConnTicket(ConnTicket&& o) noexcept = default;
  ConnTicket& operator=(ConnTicket&& o) noexcept;
  ~ConnTicket() { release(); }
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class ConnGate;
  struct State;
  ConnTicket(std::shared_ptr<State> st, std::string addr) : state_(std::move(st)), addr_(std::move(addr)) {}
  void release();
  std::shared_ptr<State> state_;
  std::string addr_;
};

class ConnGate {
 public:
  enum class Refusal { None, PerAddress, Total };
  using RefusalCounters = ConnRefusalCounters;

  // name: the port in log lines; per_address: connections one source address may hold
  // at once (zero or less: no limit); budget: the count shared with other gates (none:
  // a count of this gate's own, without a limit).
  ConnGate(std::string name, int64_t per_address, std::shared_ptr<ConnBudget> budget = nullptr,
           RefusalCounters refused = {});

  // A ticket for a connection from addr (an IP address as text), or an empty one when a
  // cap refuses it; a refusal is logged as "connection refused by a limit" at most every
  // few seconds.
  ConnTicket Admit(const std::string& addr, Refusal* why = nullptr);
  // Connections from addr admitted and not yet released.
  int64_t Count(const std::string& addr) const;

 private:
  std::shared_ptr<ConnTicket::State> state_;
};

struct ConnTicket::State {
  std::string name;
  int64_t per_address;
  std::shared_ptr<ConnBudget> budget;
  ConnGate::RefusalCounters refused;
  mutable std::mutex mu;
  std::unordered_map<std::string, int64_t> counts;
  LogThrottle throttle;
};

}  // namespace tuv
