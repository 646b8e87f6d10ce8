// The memory-cache stage: keeps recently read and written file blocks in
// memory near the top of a file store's block chain. Reads are served from
// memory as far as they go; the rest is fetched from the stage below under a
// range lock and kept. Writes, truncations and deletions pass down and then
// drop the blocks they concern.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Actors/ActorRef.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Common/ObjectLockTable.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "BlockStore/Pipeline/Common/BlockHelpers.h"
#include "BlockStore/Pipeline/MemCache/BlockMemCache.h"
#include "ConfigManager/Settings/Setting.h"

namespace BlockStore {

/// Counters of the stage; byte counters add the block size per block.
struct MemCachePerformance {
  uint64_t hitBlocks = 0;
  uint64_t hitBytes = 0;
  uint64_t missBlocks = 0;
  uint64_t missBytes = 0;
  uint64_t memCachePuts = 0;
  uint64_t prefetchBlocks = 0;
  uint64_t prefetchBytes = 0;
  uint64_t outstandingPrefetches = 0;
  uint64_t outstandingPrefetchesFO = 0;
  uint64_t missAfterLock = 0;
  uint64_t hitAfterLock = 0;
  uint64_t prefMissAfterLock = 0;
  uint64_t prefHitAfterLock = 0;
};

/// Served by the file store actor for other actors.
class MemCacheControl {
 public:
  virtual ~MemCacheControl() = default;
  virtual MemCachePerformance GetPerformance() = 0;
  virtual void SetEnabled(bool enable) = 0;
};

/// The cached head of a read and what is left to fetch.
struct CachedResult {
  std::vector<const Block*> blocks;
  /// The same blocks, shared: they outlive their cache entries while held.
  std::vector<std::shared_ptr<const Block>> owners;
  /// Empty when every requested block was found.
  std::unique_ptr<GetRequest> remainder;
  /// A block was used for the first time since it was stored.
  bool firstHit = false;
};

/// A plain object owned by the file store actor and called only on its
/// turns; downstream calls park the actor's running call, so several
/// requests may be inside at once, each at an await.
class MemCacheBlockStore : public BlockStoreBase, public MemCacheControl {
 public:
  struct CachedBlocks {
    std::vector<const Block*> blocks;
    std::vector<std::shared_ptr<const Block>> owners;
    bool firstHit = false;
  };

  /// `downstream`: the next existing stage below.
  explicit MemCacheBlockStore(ActorRef downstream);
  ~MemCacheBlockStore() override;

  // -- BlockStoreBase -----------------------------------------------------------
  /// Passes the write down, drops the written blocks and keeps the last one
  /// as written.
  void Put(PutRequest* request) override;
  std::vector<Block> Get(GetRequest* request) override;
  /// Drops the boundary block and every later one of the file.
  void Truncate(TruncateRequest* request) override;
  void Delete(const FileId& id) override;
  void FlushAll() override;
  void Flush(const VecINodeIds& ids) override;

  // -- MemCacheControl ----------------------------------------------------------
  MemCachePerformance GetPerformance() override { return performance_; }
  void SetEnabled(bool enable) override;

  /// Serves the cached head of the request from memory and returns the rest.
  CachedResult GetCached(GetRequest* request, bool afterLock);
  /// Fetches the request from below under its range lock and keeps the
  /// fetched blocks; a prefetch request returns no blocks.
  std::vector<Block> FetchAndFillCache(GetRequest* request);
  /// Drops every cached block of each file (live objects only), also those
  /// a fetch or a put under way would keep.
  void InvalidateCachedFiles(const VecINodeIds& ids);
  /// "MemCacheSize" (bytes) and "MemCachePrefetch" of the group "FileStore".
  void ApplySettings(const Config::SettingList& settings);
  /// Upper bound of the budget from the next "MemCacheSize" change on; 0 is
  /// none.
  void SetMaxSize(uint64_t size) { maxSize_ = size; }
  void SetPrefetchAllowed(bool allowed) {
    prefetchAllowed_ = allowed;
    prefetch_ = allowed;
  }
  void StopCache() { cache_.Stop(); }
  uint32_t GetCapacity() const { return cache_.Capacity(); }

 private:
  std::vector<Block> DoGet(GetRequest* request);
  std::vector<Block> DoFetchOnly(GetRequest* request);
  CachedBlocks GetCachedBlocks(const ExtendedObjectId& objectId, const BlockInterval& range) const;
  void FillCache(const ExtendedObjectId& objectId, std::vector<Block>&& blocks);
  std::vector<Block> FetchFromDownstream(GetRequest* request);
  void AppendFetchedBlocks(std::vector<Block>* result, const std::vector<Block>& fetched);
  void LogCacheState() const;

  ActorRef downstream_;
  uint64_t memCacheSize_ = 0;
  bool prefetch_ = false;
  uint64_t maxSize_ = 0;
  bool prefetchAllowed_ = true;
  uint64_t blockSize_;
  BlockMemCache cache_;
  MemCachePerformance performance_;
  ObjectLockTable lockTable_;
  /// Counts InvalidateCachedFiles: blocks a fetch or a put brought while a
  /// file was dropped may be the copies dropped, and are not kept.
  uint64_t fileDrops_ = 0;
};

}  // namespace BlockStore
