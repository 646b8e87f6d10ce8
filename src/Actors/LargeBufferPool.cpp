#include "Actors/LargeBufferPool.h"

#include <cstring>
#include <new>

namespace ActorsInternal {

// A MutableBuffer over a block of a pool: Size() is the size asked for, the
// block may be larger. The block goes back to the pool when the buffer is
// reset or destroyed, or when growth moves the bytes to a larger block.
class PooledBuffer final : public MutableBuffer {
 public:
  PooledBuffer(LargeBufferPool& pool, uint64_t size) : pool_(pool) {
    const LargeBufferPool::Block block = pool_.Take(size);
    data_ = block.data;
    size_ = size;
    capacity_ = block.capacity;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  ~PooledBuffer() override { Release(); }

  void Reset() override { Release(); }

  void SetBufferSize(uint64_t size) override {
    if (size <= capacity_) {
      size_ = size;
      return;
    }
    // Taken first: a failed allocation leaves the buffer as it was.
    const LargeBufferPool::Block block = pool_.Take(size);
    if (size_ != 0) {
      std::memcpy(block.data, data_, size_);
    }
    Release();
    data_ = block.data;
    size_ = size;
    capacity_ = block.capacity;
  }

 private:
  void Release() noexcept {
    if (data_ != nullptr) {
      pool_.Give(LargeBufferPool::Block{data_, capacity_});
    }
    // The base's destructor then frees nothing.
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  LargeBufferPool& pool_;
  uint64_t capacity_ = 0;
};

}  // namespace ActorsInternal

using ActorsInternal::PooledBuffer;

LargeBufferPool::LargeBufferPool(uint64_t maxRetainedBytes) : maxRetainedBytes_(maxRetainedBytes) {}

LargeBufferPool::~LargeBufferPool() {
  ThreadMutexLock lock(mutex_);
  for (const Block& block : retained_) {
    ::operator delete(block.data);
  }
}

LargeBufferPool& LargeBufferPool::Instance() {
  // Never destroyed: buffers given back during the process's exit find it.
  static LargeBufferPool* const pool = new LargeBufferPool();
  return *pool;
}

std::unique_ptr<MutableBuffer> LargeBufferPool::Acquire(uint64_t size) {
  if (size < kMinPooledSize || size > kMaxPooledSize) {
    return std::make_unique<MutableBuffer>(size);
  }
  return std::make_unique<PooledBuffer>(*this, size);
}

LargeBufferPool::Block LargeBufferPool::Take(uint64_t size) {
  {
    ThreadMutexLock lock(mutex_);
    auto best = retained_.end();
    for (auto it = retained_.begin(); it != retained_.end(); ++it) {
      if (it->capacity >= size && it->capacity / 2 <= size &&
          (best == retained_.end() || it->capacity < best->capacity)) {
        best = it;
      }
    }
    if (best != retained_.end()) {
      const Block block = *best;
      *best = retained_.back();
      retained_.pop_back();
      retainedBytes_ -= block.capacity;
      return block;
    }
  }
  const uint64_t capacity =
      size > kMaxPooledSize ? size : (size + kBlockGranule - 1) / kBlockGranule * kBlockGranule;
  return Block{static_cast<char*>(::operator new(capacity)), capacity};
}

void LargeBufferPool::Give(Block block) noexcept {
  if (block.capacity <= kMaxPooledSize) {
    ThreadMutexLock lock(mutex_);
    if (retainedBytes_ + block.capacity <= maxRetainedBytes_) {
      // Without room to note it, the block is freed instead.
      try {
        retained_.push_back(block);
        retainedBytes_ += block.capacity;
        return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  ::operator delete(block.data);
}

uint64_t LargeBufferPool::RetainedBytes() const {
  ThreadMutexLock lock(mutex_);
  return retainedBytes_;
}

std::size_t LargeBufferPool::RetainedBlocks() const {
  ThreadMutexLock lock(mutex_);
  return retained_.size();
}
