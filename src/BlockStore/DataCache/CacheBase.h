// The data cache engine as its requests, its write-back and its invalidation
// see it: the parts of the cache, its page pools and tables, its locks and
// its counters. The engine (Cache) implements it; the requests and helpers
// that run inside the engine's operations take it by reference, so that
// they never depend on the engine class itself.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "BlockStore/CacheStore/PageDescriptor.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Common/ObjectLockTable.h"
#include "BlockStore/DataCache/PageTable.h"
#include "Common/FileId/FileId.h"

class ActorRefBase;
class EventTracer;
class Logger;
class ResumableActor;
class TransactionKeyStore;

namespace BlockStore {

class CacheAllocatorBase;
class CacheMapper;
class CacheStoreBase;
class CacheTransaction;
class DeferredUpdateHelper;
class FileNodeUpdater;
class PagesInUseGuard;
struct CacheSettings;

/// The engine's 46 counters, by index, and the names under which the cache
/// actor reports them (an empty name is not reported).
struct CacheStatistics {
  static constexpr size_t kCount = 46;
  enum Index : size_t {
    kTotalBytesRead = 0,
    kTotalBytesHit = 1,
    kTotalBytesMissed = 2,
    kTotalReads = 3,
    kTotalHits = 4,
    kTotalMisses = 5,
    kTotalReadTime = 6,
    kTotalHitTime = 7,
    kTotalMissTime = 8,
    kOutstandingReads = 9,
    /// The same ten for reads carrying the prefetch flag start here.
    kPrefetchBase = 10,
    kTotalBytesWritten = 20,
    kTotalBytesWrittenBackend = 21,
    kTotalWrites = 22,
    kTotalBackendWrites = 23,
    kFailedBackendRequests = 24,
    kInvalidateRequests = 25,
    kInvalidatedRanges = 26,
    kTotalWriteTime = 27,
    kTotalBackendWriteTime = 28,
    kTotalPins = 29,
    kTotalUnpins = 30,
    kTotalFailedPins = 31,
    kResizeAttempts = 32,
    kContractions = 33,
    kOutstandingWrites = 34,
    kOutstandingStoreReads = 35,
    kOutstandingStoreWrites = 36,
    kOutstandingBackendWrites = 37,
    kBackendWritesLimit = 38,
    kOutstandingInvalidations = 39,
    kPersistedInvalidations = 40,
    kDirtyBytes = 41,
    kCachedBytes = 42,
    kUsedPages = 43,
    kInitializedPages = 44,
    kPinnedPages = 45,
  };

  /// The reported name of a counter.
  static std::string_view Name(size_t index);

  std::array<uint64_t, kCount> counters{};
};

/// How the data file's size stands after the last resize.
enum class CacheResizeStatus : uint8_t {
  None = 0,
  Shrinking = 1,
  RetryShrink = 2,  ///< shrink refused (pinned data or stopped)
  Compact = 3,      ///< the data file is still larger than the target
  NoSpace = 4,      ///< no disk space to expand
};

/// The cache's share of the invalidation of whole files; the engine passes
/// each call on to its invalidator, or ignores it when it has none.
class CacheInvalidatorBase {
 public:
  virtual ~CacheInvalidatorBase() = default;
  /// Queues a persisted invalidation of the whole file.
  virtual void AddInvalidation(const FileId& fileId) = 0;
  /// Works off the queue of persisted invalidations.
  virtual void ProcessPersistedInvalidations() = 0;
  /// Waits until the queued invalidations of the files are done; rethrows the
  /// first failure in the order given.
  virtual void AwaitPendingInvalidations(const std::vector<FileId>& fileIds) = 0;
};

/// On the cache's actor only: every operation runs in its resumable context,
/// and the awaiting ones park the calling call.
class CacheBase : public CacheInvalidatorBase {
 public:
  /// Which pages of a range an invalidation removes.
  enum class InvalidationStrategy : uint32_t {
    RemoveAll = 0,  ///< every page of the range
    KeepDirty = 1,  ///< keeps pages written here and not yet written back
  };
  using FlushingState = BlockStore::FlushingState;
  /// Pages held by running retrieve and update requests: never evicted.
  using PagesInUseTable = PageTable<bool>;
  using FlushingPagesTable = PageTable<FlushingState>;
  /// A truncation the page index holds recorded (CacheTruncateRequest), and
  /// how far it got in this open of the cache.
  struct RecordedTruncation {
    /// Its new last block: pages from here on belong to the truncation.
    uint32_t firstHeldBlock = 0;
    /// The stage below has cut the file.
    bool forwarded = false;
    /// The file's size, the cached pages and the new last block show it.
    bool applied = false;
  };
  using RecordedTruncations = std::map<FileId, RecordedTruncation>;

  ~CacheBase() override = default;

  virtual CacheStatistics GetStatistics() = 0;
  virtual const Logger& GetLogger() const = 0;
  /// The data file's page count.
  virtual uint64_t GetStorePageCount() = 0;
  /// Opened: the pages ever handed out × page size; before: the target size.
  virtual uint64_t GetInitializedSize() = 0;
  /// The target size in bytes of the settings.
  virtual uint64_t GetSize() = 0;
  virtual CacheTransaction& GetTransaction() = 0;
  virtual CacheStoreBase& GetStore() = 0;
  virtual CacheAllocatorBase& GetAllocator() = 0;
  virtual CacheMapper& GetMapper() = 0;
  /// The next block-store stage below the cache.
  virtual std::shared_ptr<ActorRefBase> GetBackend() = 0;
  /// The resumable actor running the caller.
  virtual ResumableActor* GetCurrentActor() = 0;
  virtual DeferredUpdateHelper* GetDeferredUpdateHelper() = 0;
  virtual FileNodeUpdater* GetFileNodeUpdater() = 0;
  virtual PagesInUseTable& GetPagesInUse() = 0;
  virtual const FlushingPagesTable& GetFlushingPages() const = 0;
  virtual FlushingPagesTable& GetFlushingPages() = 0;
  virtual const CacheSettings& GetSettings() const = 0;
  /// By file; empty while closed.
  virtual RecordedTruncations& GetRecordedTruncations() = 0;

  /// Holds the range of the object in the table of readers and writers (or
  /// of write-back) until the guard goes; parks while an overlapping range
  /// is held.
  virtual AwaitableBlockRangeGuard LockFrontend(const ExtendedObjectId& objectId, const BlockInterval& range) = 0;
  virtual AwaitableBlockRangeGuard LockBackend(const ExtendedObjectId& objectId, const BlockInterval& range) = 0;

  /// A read's pages for the interval, never waiting: the block count or 0.
  /// More blocks than the data file has pages throw InvalidArgumentException
  /// "The request is too big to fit in the cache." (all three reservations).
  virtual uint64_t TryReservePages(const BlockInterval& interval) = 0;
  /// A write's pages for the interval, waiting for the write reserve in
  /// arrival order; fails instead when the backend cannot take write-back
  /// and the data file is at its configured size.
  virtual uint64_t AwaitReserveWritePages(const BlockInterval& interval) = 0;
  /// Pages for pinning: all from the available pages at once, or 0.
  virtual uint64_t TryReserveAvailablePages(const BlockInterval& interval) = 0;
  /// The one way every page taken comes back to the pools.
  virtual void ReleasePages(uint64_t n) = 0;
  virtual uint64_t GetPinnedPages(const ExtendedObjectId& objectId) = 0;

  /// Takes new pages for the blocks of the interval that `pages` lacks,
  /// registers them in the guard, merges them into `pages` in block order
  /// and maps them; answers the new pages.
  virtual PageDescriptors AddMissingPages(const ExtendedObjectId& objectId, PageDescriptors* pages,
                                          const BlockInterval& interval, PagesInUseGuard* guard) = 0;
  /// Removes every page of the range.
  virtual void RemovePages(const ExtendedObjectId& objectId, const BlockInterval& interval) = 0;
  /// Unmaps the pages and frees those the page index gave up.
  virtual void UnmapUnusedPages(const ExtendedObjectId& objectId, const PageDescriptors& pages) = 0;
  virtual void InvalidateRange(const FileId& fileId, const BlockInterval& interval,
                               InvalidationStrategy strategy) = 0;

  virtual void CountInvalidateRequest() = 0;
  virtual void AddBackendBytesWritten(uint64_t n) = 0;
  virtual void AddBackendWriteTime(uint64_t microseconds) = 0;
  virtual void CountBackendWrite() = 0;
  virtual void CountFailedBackendRequest() = 0;
  virtual void AddOutstandingStoreReads(int64_t n) = 0;
  virtual void AddOutstandingStoreWrites(int64_t n) = 0;
  /// May be null.
  virtual EventTracer* GetEventTracer() = 0;
  /// Flushes the page index's key store, when there is one.
  virtual void FlushPageIndex() = 0;
  /// The page index's key store; null when there is none.
  virtual TransactionKeyStore* GetPageIndexStore() = 0;
  virtual void ContinueContraction() = 0;
  /// Whether the checksum equals the block's "tag" attribute; a mismatch is
  /// logged.
  virtual bool VerifyChecksum(const std::string& checksum, const Block& block) = 0;
  /// Removes a page that cannot be trusted any more.
  virtual void DiscardPage(const PageDescriptor& page) = 0;
  /// Throws ObjectStoreInaccessibleException "Object store is not
  /// accessible." while the write-back may not upload anything.
  virtual void CheckBackendAccessible() = 0;
  /// Fails a running shrink that pinned pages now make impossible.
  virtual void FailShrinkIfPinned() = 0;
};

}  // namespace BlockStore
