// The page store of the data cache: the bytes of fixed-size pages, page N at
// N × page size. The cache data file and the in-memory store answer the
// same operations, so the engine does not know which one holds its pages.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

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

/// One page of a batched write: the bytes go to the start of the page.
struct PageSave {
  uint64_t page = 0;
  MemRange data;
};

/// One page of a batched read: the buffer is filled from the page's start.
struct PageLoad {
  uint64_t page = 0;
  MutableBufferBase* out = nullptr;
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
  /// Tells the opens that follow whether the page index lists pages of the
  /// store. A persistent store that finds its file gone (or cut inside its
  /// header) makes a new one, which holds none of those pages: it then takes
  /// the new file as not closed cleanly, so that a recovery drops them
  /// instead of serving zeros for them. A store in memory has no file to lose.
  virtual void SetPagesListed(bool /*listed*/) {}
  /// Opens without reset for a recovery and answers the page check.
  virtual PageVisitor OpenForRecovery() = 0;
  virtual void Close() = 0;
  /// Writes the data into the page at the offset; the future completes with
  /// the bytes written when the write is done, or carries its error.
  virtual std::shared_ptr<Future<uint64_t>> Save(uint64_t page, uint64_t offset, MemRange data) = 0;
  /// Fills the whole buffer with the page's bytes from the offset.
  virtual void Load(uint64_t page, uint64_t offset, MutableBufferBase* out) = 0;
  /// Writes every piece at the start of its page and parks the calling call
  /// until all the writes are done: as Save each, but the pieces of pages
  /// that follow each other go in as few requests as the store can make of
  /// them, all issued before any is awaited. Answers per piece whether it is
  /// written; `failure` gets the first error (a piece not written shares the
  /// error of its request, and the pieces after one the store refused before
  /// writing are not written at all). Throws, writing nothing, where Save
  /// throws for a closed store.
  virtual std::vector<bool> AwaitSavePages(const std::vector<PageSave>& saves, std::exception_ptr* failure) = 0;
  /// Fills every buffer from the start of its page, as Load each, in as few
  /// requests as the store can make of them; the first error passes once
  /// every request is done.
  virtual void AwaitLoadPages(const std::vector<PageLoad>& loads) = 0;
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
