// Reused storage for the large buffers that serialised messages and transport
// frames travel in. A fresh allocation of a megabyte is mapped anew and
// faults on every page when first written, which costs more than the bytes'
// copy; a block taken from here has its pages in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ThreadAnnotations.h"

namespace ActorsInternal {
class PooledBuffer;
}  // namespace ActorsInternal

/// Blocks of kMinPooledSize to kMaxPooledSize bytes that buffers give back
/// when they go, for the next buffer of a similar size. Sizes outside that
/// range get a plain MutableBuffer.
///
/// A request takes the smallest retained block that holds it and is at most
/// twice its size (a small buffer does not pin a large block); else a new
/// block of whole pages (kBlockGranule). A block given back is retained
/// while the retained blocks stay within the byte limit, else freed.
///
/// Thread-safe: buffers are taken on one thread and given back on another.
/// Buffers handed out must not outlive their pool; Instance() is never
/// destroyed.
class LargeBufferPool {
 public:
  static constexpr uint64_t kMinPooledSize = 64 * 1024;
  static constexpr uint64_t kMaxPooledSize = 8 * 1024 * 1024;
  static constexpr uint64_t kBlockGranule = 4 * 1024;
  /// What Instance() retains at most: a burst of frames of a megabyte on a
  /// few connections.
  static constexpr uint64_t kDefaultRetainedBytes = 64 * 1024 * 1024;

  explicit LargeBufferPool(uint64_t maxRetainedBytes = kDefaultRetainedBytes);
  ~LargeBufferPool();
  LargeBufferPool(const LargeBufferPool&) = delete;
  LargeBufferPool& operator=(const LargeBufferPool&) = delete;

  /// The pool the transports and serialisers share.
  static LargeBufferPool& Instance();

  /// A buffer of exactly `size` uninitialised bytes. Throws std::bad_alloc.
  ///
  /// A pooled one stays a MutableBuffer in every respect (Copy and
  /// SetBufferSize may grow it; growing beyond its block moves it to a new
  /// block), except that it must not be moved from or assigned to as a
  /// MutableBuffer: its block belongs to the pool.
  std::unique_ptr<MutableBuffer> Acquire(uint64_t size);

  /// Bytes and blocks retained now.
  uint64_t RetainedBytes() const EXCLUDES(mutex_);
  std::size_t RetainedBlocks() const EXCLUDES(mutex_);

 private:
  friend class ActorsInternal::PooledBuffer;

  struct Block {
    char* data;
    uint64_t capacity;
  };

  Block Take(uint64_t size) EXCLUDES(mutex_);
  void Give(Block block) noexcept EXCLUDES(mutex_);

  const uint64_t maxRetainedBytes_;
  mutable ThreadMutex mutex_;
  std::vector<Block> retained_ GUARDED_BY(mutex_);
  uint64_t retainedBytes_ GUARDED_BY(mutex_) = 0;
};
