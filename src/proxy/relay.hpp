#pragma once
// The relay: copying both directions of a proxied connection.
//
// CopyBuffer moves bytes from one stream to another through a pooled 32 KiB buffer.
// Copy jobs run under two fixed-capacity worker pools - one worker per proxied
// connection, one per direction - and a submitter waits (suspends) while its pool is
// full. When either direction ends, both streams of the pair are closed, so the other
// direction ends too; then the byte counts are charged to the traffic record.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.hpp"
#include "transport/buffer_pool.hpp"
#include "transport/copy.hpp"
#include "transport/stream.hpp"

namespace tuv::proxy {

namespace asio = boost::asio;
using transport::error_code;
using transport::Stream;
using transport::StreamPtr;

inline constexpr size_t kConnJobWorkers = 100000;
inline constexpr size_t kDirectionJobWorkers = 200000;

using transport::CopyBuff;
using transport::CopyBuffer;
using transport::CopyErrc;
using transport::CopyResult;
using transport::kCopyBufferSize;
using transport::kSmallCopyBufferSize;

// A fixed number of workers shared by coroutines: Acquire suspends the caller until
// enough workers are free (first come, first served); a Lease gives them back.
// Waits cannot be cancelled; a pool must outlive its waiters.
class WorkerPool {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : pool_(o.pool_), n_(o.n_) { o.pool_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    void reset();

   private:
    friend class WorkerPool;
    Lease(WorkerPool* p, size_t n) : pool_(p), n_(n) {}
    WorkerPool* pool_ = nullptr;
    size_t n_ = 0;
  };

  explicit WorkerPool(size_t workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Takes n workers at once (n is kept between 1 and the capacity).
  asio::awaitable<Lease> Acquire(size_t n = 1);

  size_t capacity() const { return capacity_; }
  size_t free() const;
  size_t waiting() const;

 private:
  struct Waiter {
    size_t n;
    asio::any_completion_handler<void()> handler;
    asio::any_io_executor ex;
  };
  void release(size_t n);

  const size_t capacity_;
  mutable std::mutex mu_;
  size_t free_;
  std::deque<Waiter> waiters_;
};

// The two pools of the copy machinery: connection jobs and direction jobs.
class CopyPools {
 public:
  // The engine's: 100,000 connection jobs and 200,000 direction jobs.
  CopyPools() : CopyPools(kConnJobWorkers, kDirectionJobWorkers) {}
  CopyPools(size_t conn_jobs, size_t direction_jobs) : conns_(conn_jobs), directions_(direction_jobs) {}

  WorkerPool& conns() { return conns_; }
  WorkerPool& directions() { return directions_; }

 private:
  WorkerPool conns_;
  WorkerPool directions_;
};

// Traffic accounting hook: called once per proxied connection, after both directions
// ended, with the bytes from the public side toward the device (inlet) and from the
// device back to the public side (exported). The engine binds it to a Flow record.
using FlowCharge = std::function<void(int64_t inlet, int64_t exported)>;

struct CopyCounts {
  int64_t inlet = 0;     // public -> device
  int64_t exported = 0;  // device -> public
};

// One copy job (copyConns): waits for a connection worker, then for the two direction
// workers of the pair, copies user -> device and device -> user until either ends,
// closes both streams, charges `flow` (if set) and returns the counts.
asio::awaitable<CopyCounts> CopyConns(StreamPtr device, StreamPtr user, FlowCharge flow, CopyPools& pools);

// The same job without waiting for its end: waits for the workers as CopyConns does, then
// returns while the pair copies. The workers, the charge of `flow` and `hold` stay with
// the pair until both directions ended, so an idle connection keeps no coroutine of the
// caller's waiting for it.
asio::awaitable<void> StartCopyConns(StreamPtr device, StreamPtr user, FlowCharge flow, std::shared_ptr<void> hold,
                                     CopyPools& pools);

}  // namespace tuv::proxy
