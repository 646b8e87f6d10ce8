// The page store of a cache whose persistence is "memory": one contiguous
// buffer, every save complete at once. It keeps nothing across processes,
// so the cache writes dirty pages back on every flush and never meets an
// unclean shutdown of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "BlockStore/CacheStore/CacheStoreBase.h"
#include "Common/Buffers/MutableBuffer.h"

namespace BlockStore {

/// Owned by the cache and called from its actor only; Save and Load work on
/// the buffer whether or not the store is open.
class MemCacheStore : public CacheStoreBase {
 public:
  /// Nothing is allocated before the first Open; pageSize is never 0.
  MemCacheStore(uint64_t pageSize, uint64_t pageCount);
  ~MemCacheStore() override;

  /// Allocates and zero-fills the pages at the first open and at every
  /// reset, else keeps them; answers 4. An open store throws
  /// InvalidStateException "CacheStore is already opened.".
  CacheVersion Open(bool reset) override;
  /// Open without reset; the page check answers false (with a warning on
  /// the root logger) for a page beyond the store.
  PageVisitor OpenForRecovery() override;
  /// The pages stay for the next Open.
  void Close() override;
  /// Grows the buffer when the data reaches past its end; answers a
  /// completed future holding the data size. A position beyond 64 bits
  /// throws std::out_of_range, a growth the memory cannot hold std::bad_alloc;
  /// either way the stored pages stay as they were.
  std::shared_ptr<Future<uint64_t>> Save(uint64_t page, uint64_t offset, MemRange data) override;
  void Load(uint64_t page, uint64_t offset, MutableBufferBase* out) override;
  /// One piece after the other; a piece after a failed one is not written.
  std::vector<bool> AwaitSavePages(const std::vector<PageSave>& saves, std::exception_ptr* failure) override;
  void AwaitLoadPages(const std::vector<PageLoad>& loads) override;
  bool WasClosedGracefully() override { return true; }
  void Flush() override {}
  bool IsPersistent() override { return false; }
  uint64_t GetCapacity() override;
  /// A closed store throws InvalidStateException "Cache store not opened.";
  /// pages kept up to the smaller size, new ones not cleared.
  void Resize(uint64_t pageCount) override;
  void UpdateVersion() override {}
  void SetTerminationPolicy(TerminationPolicy* /*policy*/) override {}
  /// Open: the pages the buffer covers (a partial last page counts); closed:
  /// the page count asked for.
  uint64_t GetPageCount() override;

 private:
  // The buffer reaches at least `size` bytes, keeping its bytes.
  void GrowTo(uint64_t size);

  CacheVersion version_ = kCurrentCacheVersion;
  uint64_t pageSize_;
  uint64_t pageCount_;
  MutableBuffer buffer_;
  bool opened_ = false;
};

}  // namespace BlockStore
