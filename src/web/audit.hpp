#pragma once
// The audit log: every state-changing API request, every login and every terminal
// session leaves one row in sys_logs (who, what, from where, with what outcome).
//
// The request path never waits for the database: the Audit middleware hands each row to
// a bounded queue without waiting, and one writer drains it in batches on the blocking
// pool. A full queue drops the row and counts it. Rows older than the kept number of
// days are pruned periodically.
//
// What is kept of a request body passes MaskSecrets first: no password, token, key or
// other credential reaches the table.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "store/store.hpp"
#include "store/sys_logs.hpp"
#include "web/context.hpp"

namespace tuv::web {

// What replaces a secret's value.
inline constexpr std::string_view kMasked = "***";
// Whether a field of that name holds a credential (passwords, tokens, keys, secrets,
// captcha answers, tickets, ...); compared without regard to case.
bool SecretFieldName(std::string_view name);
// The value with every field that SecretFieldName names replaced by kMasked, at any
// depth (inside objects and arrays). The texts replaced are added to masked when given.
nlohmann::json MaskSecrets(nlohmann::json value, std::vector<std::string>* masked = nullptr);
// The text with every occurrence of the secrets replaced by kMasked (an error message
// that quotes what it refused).
std::string ScrubSecrets(std::string text, const std::vector<std::string>& secrets);

// The bounded queue between the requests and the writer.
class AuditQueue {
 public:
  AuditQueue(asio::any_io_executor ex, size_t capacity);
  ~AuditQueue();
  AuditQueue(const AuditQueue&) = delete;
  AuditQueue& operator=(const AuditQueue&) = delete;
  // Never waits: false when the queue is full, the row then counts as dropped (the first
  // drop after rows went through is logged), or closed.
  bool Push(store::SysLog row);
  // Waits for a row, then takes it with up to max - 1 more that are already queued.
  // Empty once the queue is closed.
  asio::awaitable<std::vector<store::SysLog>> Take(size_t max);
  // What is queued now, without waiting.
  std::vector<store::SysLog> TakeQueued();
  void Close();
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct Channel;  // the channel itself, kept out of this header
  std::unique_ptr<Channel> ch_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> warned_{false};
};

class AuditLog : public std::enable_shared_from_this<AuditLog> {
 public:
  struct Options {
    size_t capacity = 4096;  // rows waiting for the writer
    size_t batch = 256;      // rows per transaction
    int64_t keep_days = 90;  // 0 or less: never pruned
    std::chrono::steady_clock::duration prune_every = std::chrono::hours(6);
  };
  AuditLog(store::DB db, asio::any_io_executor ex, Options options);
  AuditLog(store::DB db, asio::any_io_executor ex) : AuditLog(std::move(db), std::move(ex), Options{}) {}
  ~AuditLog();

  // Starts the writer and the pruning ticker (its first prune at once). Once only.
  void Start();
  // Ends both. Rows still queued are written before it returns (on the caller's thread:
  // call it once the web server has answered its last request, off the I/O threads).
  void Stop();
  // Queues a row without waiting; false when it was dropped.
  bool Record(store::SysLog row);
  uint64_t Dropped() const { return queue_.Dropped(); }

 private:
  struct StopChannel;
  asio::awaitable<void> write_loop();
  asio::awaitable<void> prune_loop();

  store::DB db_;
  asio::any_io_executor ex_;
  Options options_;
  AuditQueue queue_;
  std::unique_ptr<StopChannel> stop_;
  bool started_ = false;
};

// Records the state-changing requests (POST, PUT, PATCH, DELETE outside the console's
// files) and the terminal websockets into log, and answers every request's trace id in
// X-Trace-Id. Runs after Logger, whose trace id it uses.
HandlerFunc Audit(std::shared_ptr<AuditLog> log);

// A handler that learns who the caller is itself (a login, an in-band token) tells the
// audit row here; 0 leaves the row's account as it is.
void AuditAccount(Context& c, int64_t uid);
// A long-lived request (a terminal session) writes its row now instead of when it ends,
// with the status so far and what the handler adds to the remark.
void AuditNow(Context& c, std::string_view remark = {});

// The target a route names, from its pattern and parameters:
// "/v1/devices/:id/tunnels/:tid" with id 12 and tid 5 is "device 12 tunnel 5".
std::string AuditTarget(const Context& c);

}  // namespace tuv::web
