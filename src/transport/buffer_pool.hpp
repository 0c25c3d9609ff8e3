#pragma once
// Fixed-size byte buffers shared through a bounded free list. A buffer goes back to its
// pool only if its size is the pool's size; the list keeps at most `max_free` buffers,
// anything beyond that is released, so the pool never grows without bound.

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tuv::transport {

class BufferPool;

// A buffer borrowed from a pool; returned to it when the handle goes away.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& o) noexcept : pool_(o.pool_), buf_(std::move(o.buf_)), size_(o.size_) {
    o.pool_ = nullptr;
    o.size_ = 0;
  }
  PooledBuffer& operator=(PooledBuffer&& o) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer();

  char* data() { return buf_.get(); }
  size_t size() const { return size_; }
  std::span<char> span() { return {buf_.get(), size_}; }

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* pool, std::unique_ptr<char[]> buf, size_t size)
      : pool_(pool), buf_(std::move(buf)), size_(size) {}
  BufferPool* pool_ = nullptr;
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
};

class BufferPool {
 public:
  BufferPool(size_t buffer_size, size_t max_free) : size_(buffer_size), max_free_(max_free) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  PooledBuffer Get();
  size_t buffer_size() const { return size_; }

 private:
  friend class PooledBuffer;
  void Put(std::unique_ptr<char[]> buf, size_t size);

  const size_t size_;
  const size_t max_free_;
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

// The largest framed record (link, health report) a connection takes.
inline constexpr size_t kPoolSizeCopy = 64 * 1024;

}  // namespace tuv::transport
