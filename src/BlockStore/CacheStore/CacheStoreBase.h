// The page store of the data cache: the bytes of fixed-size pages, page N at
// N × page size. The cache data file and the in-memory store answer the
// same operations, so the engine does not know which one holds its pages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"

template <typename T>
class Future;
class TerminationPolicy;

namespace BlockStore {

struct PageDescriptor;

/// The format version of the cache's persistent parts.
using CacheVersion = uint32_t;
inline constexpr CacheVersion kCurrentCacheVersion = 4;

/// The number of pages a store holds.
class CachePageCountProvider {
 public:
  virtual ~CachePageCountProvider() = default;
  virtual uint64_t GetPageCount() = 0;
};

/// Called by the cache's actor only.
class CacheStoreBase : public CachePageCountProvider {
 public:
  /// Checks a page of the page index against the store during recovery:
  /// false when the store cannot hold it. The flag is the caller's.
  using PageVisitor = std::function<bool(const PageDescriptor&, bool)>;

  /// Opens (or creates) the store, wiping it when `reset`; answers the
  /// version of what it opened.
  virtual CacheVersion Open(bool reset) = 0;
  /// Opens without reset for a recovery and answers the page check.
  virtual PageVisitor OpenForRecovery() = 0;
  virtual void Close() = 0;
  /// Writes the data into the page at the offset; the future completes with
  /// the bytes written when the write is done, or carries its error.
  virtual std::shared_ptr<Future<uint64_t>> Save(uint64_t page, uint64_t offset, MemRange data) = 0;
  /// Fills the whole buffer with the page's bytes from the offset.
  virtual void Load(uint64_t page, uint64_t offset, MutableBufferBase* out) = 0;
  /// False when the store found at its open that it was not closed cleanly.
  virtual bool WasClosedGracefully() = 0;
  /// Makes what was saved durable where the store has a disk.
  virtual void Flush() = 0;
  /// Whether the pages outlive the process.
  virtual bool IsPersistent() = 0;
  /// Page size × page count, in bytes.
  virtual uint64_t GetCapacity() = 0;
  /// Changes the page count: shrinking drops pages at the end.
  virtual void Resize(uint64_t pageCount) = 0;
  /// Records the current version in the store.
  virtual void UpdateVersion() = 0;
  /// The policy (not owned) that decides whether a failure ends the process.
  virtual void SetTerminationPolicy(TerminationPolicy* policy) = 0;
};

}  // namespace BlockStore
