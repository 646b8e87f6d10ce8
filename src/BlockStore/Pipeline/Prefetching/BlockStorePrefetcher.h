// The topmost block stage of a file store: passes every operation down to
// the memory-cache stage and tells its prefetcher manager what clients do;
// carries out the prefetch reads the manager issues, as separate calls on
// the file store actor; answers the manager's directory questions through
// the file-system actor.
#pragma once

#include <memory>
#include <vector>

#include "Actors/ActorRef.h"
#include "Actors/OperationTracker.h"
#include "BlockStore/Pipeline/MemCache/MemCacheBlockStore.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"
#include "BlockStore/Pipeline/Prefetching/PrefetcherManager.h"
#include "Common/Logging/Logger.h"

namespace BlockStore {

/// A plain object owned by the file store actor, run only on its turns; it
/// awaits other actors on that actor's running call.
class BlockStorePrefetcher : public BlockStoreBase, public Fetcher, public DirectoryProvider, public Logger {
 public:
  /// `owner`: the file store actor itself, target of FetchAsync. `time` (may
  /// be null): the clocks of the manager.
  BlockStorePrefetcher(const ActorRef& owner, MemCacheBlockStore* memCache, TimeSourcePtr time = {});
  ~BlockStorePrefetcher() override;

  // -- BlockStoreBase -----------------------------------------------------------
  void Put(PutRequest* request) override;
  std::vector<Block> Get(GetRequest* request) override;
  void Truncate(TruncateRequest* request) override;
  void Delete(const FileId& id) override;
  void FlushAll() override;
  void Flush(const VecINodeIds& ids) override;

  /// The file store's two-step read: the cached head, the notice of a memory
  /// hit, then the fetch of the rest.
  std::vector<Block> FetchAndFillCache(GetRequest* request);
  CachedResult GetCached(GetRequest* request);
  void NotifyCacheHit(const GetRequest& request, const CachedResult& cached);

  // -- Fetcher --------------------------------------------------------------------
  void Fetch(const GetRequest& request, Callback callback) override;
  void FetchAsync(const GetRequest& request, Callback callback) override;

  // -- DirectoryProvider ------------------------------------------------------------
  ExtendedObjectId AwaitGetParentDirectory(const ExtendedObjectId& id) override;
  std::shared_ptr<std::vector<FileId>> AwaitReadDirFiles(const ExtendedObjectId& dir, uint32_t count) override;

  // -- Control (offered through the file store actor as PrefetcherControl) ----------
  PrefetcherInfo GetInfo() { return {IsActive()}; }
  void SetEnabled(bool enabled);
  bool IsEnabled() { return IsActive(); }
  void SetCacheAvailable(bool available);
  void SetFileSystemActor(ActorRef fileSystem) { fileSystem_ = std::move(fileSystem); }
  PrefetcherPerformance GetPerformance();
  void SetMaxPrefetchRequests(uint32_t requests) { manager_->SetMaxPrefetchRequests(requests); }

  /// While the file store stops: waits for the running Fetch calls.
  void AwaitFetchIos();

  bool IsActive() const { return enabled_ && cacheAvailable_; }
  PrefetcherManager& Manager() { return *manager_; }

 private:
  void UpdateManager();

  bool enabled_ = false;
  bool cacheAvailable_ = true;
  std::unique_ptr<PrefetcherManager> manager_;
  OperationTracker fetchIoTracker_;
  ActorRef owner_;
  MemCacheBlockStore* memCache_;
  ActorRef fileSystem_;
};

}  // namespace BlockStore
