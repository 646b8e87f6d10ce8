// One read of a block range through the data cache. It runs on the cache's
// actor and suspends there (for the range lock, the page store and the
// backend), so other requests interleave with it: the front-end lock keeps
// overlapping reads and writes of the object out, the pages it works on are
// marked in use so that eviction leaves them alone, and every page is looked
// up again just before it is read and compared once more after, so that a
// page reused meanwhile, or whose bytes no longer carry their recorded tag,
// is fetched from the backend instead of being served.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "BlockStore/CacheStore/PageDescriptor.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"

template <typename T>
class Future;

namespace BlockStore {

class CacheBase;
class PagesInUseGuard;

/// What one retrieval reads, made by the cache from a get request.
struct RetrieveParams {
  SecureString key;  ///< handed unchanged to every backend get
  ExtendedObjectId objectId;
  BlockInterval range;
  bool fetchOnly = false;   ///< bring the blocks into the cache, return none
  bool tracedFlag = false;  ///< the get request's prefetch flag
  bool pin = false;         ///< pin the pages of the range
};

/// What the retrievals of one get request add up to; the blocks themselves
/// are their return values.
struct RetrieveOutcome {
  std::vector<uint8_t> blockSources;
  uint64_t hitBlocks = 0;
  uint64_t missedBlocks = 0;
  uint64_t hitBytes = 0;
  uint64_t missedBytes = 0;
  /// Every retrieval pinned what it was asked to.
  bool pinned = true;
};

/// Lives on the stack of one retrieval: constructed, AwaitExecute once,
/// results read, destroyed. Cache actor only.
class RetrieveRequest {
 public:
  /// InvalidArgumentException "Pinning not supported for snapshots" when
  /// pinning is asked for a snapshot.
  RetrieveRequest(CacheBase* cache, const RetrieveParams& params);
  /// Gives back the reservation that did not become held pages.
  ~RetrieveRequest();

  RetrieveRequest(const RetrieveRequest&) = delete;
  RetrieveRequest& operator=(const RetrieveRequest&) = delete;

  /// The blocks of the range in block order (none for fetch-only); every
  /// error of the lock, the reservation, the page store or the backend
  /// passes to the caller with every page and lock given back.
  std::vector<Block> AwaitExecute();

  // ---- Results, read after AwaitExecute --------------------------------------
  /// One entry per block from range.first: 1 served from a page, 0 fetched.
  const std::vector<uint8_t>& GetBlockSources() const { return blockSources_; }
  std::vector<uint8_t>& GetBlockSources() { return blockSources_; }
  uint64_t GetHitBlocks() const { return hitBlocks_; }
  uint64_t GetFetchedBlocks() const { return fetchedBlocks_; }
  /// Bytes served from pages, without the blocks' aux areas.
  uint64_t GetCacheBytes() const { return cacheBytes_; }
  uint64_t GetBackendBytes() const { return backendBytes_; }
  uint64_t GetNewlyPinned() const { return newlyPinned_; }
  uint64_t GetFailedPins() const { return failedPins_; }
  bool IsPinned() const { return pinned_; }
  /// Microseconds spent reading pages and waiting for the backend.
  uint64_t GetStoreReadTime() const { return storeReadTime_; }
  uint64_t GetBackendWaitTime() const { return backendWaitTime_; }

 private:
  struct BackendGet;

  void ReservePages();
  void AwaitProcessHitsAndIssueGets(PageDescriptors* pages, PagesInUseGuard* guard);
  // A page found holding its block: served from `loaded` (its bytes, read
  // for it; null for fetch-only) unless the checks fail, when the block goes
  // to the gets.
  bool ProcessHit(const PageDescriptor& page, Block* loaded);
  // One block per page, in order, with the page's bytes (a page whose
  // recorded size no block has gets an empty block).
  std::vector<Block> AwaitLoadFromStore(const PageDescriptors& pages);
  bool CheckLoaded(const PageDescriptor& page, Block* block);
  bool PageChanged(const PageDescriptor& page) const;
  void IssueGets(uint32_t upTo);
  void AwaitAndProcessGets(PagesInUseGuard* guard);
  void ProcessGetResults();
  void CollectGetResult(BackendGet& get);
  void UpdateCache(PagesInUseGuard* guard);
  void UpdateCacheRange(size_t first, size_t count, PagesInUseGuard* guard);
  void StoreRetrievedBlocks(size_t first, size_t count, PageDescriptors* pages, PageDescriptors* stored,
                            PageDescriptors* failed);
  void AwaitUpdateCachePage(const Block& block, const BlockVersion& version, PageDescriptor* page);
  void UpdatePageIndex(const PageDescriptors& stored, PageDescriptors* failed);
  void TouchHitPages(const PageDescriptors& pages);
  void LockAndPinPages(const PageDescriptors& pages);
  void SetBlockSource(uint32_t block, uint8_t value);
  // Waits out the gets still in flight: the backend writes into their
  // requests, which must outlive them.
  void AwaitIssuedGets() noexcept;
  void ReleaseReservation() noexcept;

  CacheBase* cache_;
  SecureString key_;
  ExtendedObjectId objectId_;
  BlockInterval range_;
  bool pin_;
  uint64_t reservedPages_ = 0;
  std::vector<Block> blocks_;
  std::vector<Block> fetched_;
  std::vector<BlockVersion> fetchedVersions_;
  uint32_t cursor_;
  std::vector<std::unique_ptr<BackendGet>> gets_;
  std::vector<uint8_t> blockSources_;
  uint64_t hitBlocks_ = 0;
  uint64_t fetchedBlocks_ = 0;
  uint64_t cacheBytes_ = 0;
  uint64_t backendBytes_ = 0;
  uint64_t newlyPinned_ = 0;
  uint64_t failedPins_ = 0;
  bool pinned_ = false;
  uint64_t storeReadTime_ = 0;
  uint64_t backendWaitTime_ = 0;
  // The page index's count of page record changes when the hits were looked
  // up, before their read.
  uint64_t recordChangesBeforeLoad_ = 0;
  bool fetchOnly_;
  bool tracedFlag_;
};

}  // namespace BlockStore
