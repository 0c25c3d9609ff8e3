/*
 * Lends fixed-size buffers through move-only handles: Get reuses a free one or allocates, and the
 * handle's destructor or move assignment returns it through Put. Handles keep a plain pointer to
 * the pool, so the pool must outlive them.
 */
#include "transport/buffer_pool.hpp"

namespace tuv::transport {

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& o) noexcept {
  if (this != &o) {
    if (pool_ && buf_) pool_->Put(std::move(buf_), size_);
    pool_ = o.pool_;
    buf_ = std::move(o.buf_);
    size_ = o.size_;
    o.pool_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

PooledBuffer::~PooledBuffer() {
  if (pool_ && buf_) pool_->Put(std::move(buf_), size_);
}

PooledBuffer BufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return PooledBuffer(this, std::move(b), size_);
    }
  }
  // Contents are uninitialised here and stale in a reused buffer, so write before reading.
  return PooledBuffer(this, std::make_unique_for_overwrite<char[]>(size_), size_);
}

void BufferPool::Put(std::unique_ptr<char[]> buf, size_t size) {
  if (size != size_) return;
  std::lock_guard lock(mu_);
  if (free_.size() < max_free_) free_.push_back(std::move(buf));
}

}  // namespace tuv::transport
