// The cache's logical clock and the eviction that keeps the client's local
// metadata store within its configured size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "Common/Logging/Logger.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/MetaStoreCache/CacheTimeManager.h"
#include "MetaStore/MetaStoreCache/EvictionLimitChecker.h"
#include "MetaStore/MetaStoreCache/EvictionObserversManager.h"
#include "MetaStore/MetaStoreCache/StaleTimeRecord.h"

class AccessTimeCache;
class CacheEvictorControl;
class CacheLineIterator;
class CacheRegistry;
class MetaStoreDirtyData;
class MetaStoreUpdater;
class MetaStoreUpdates;
class StageAccessor;
class StageIndexControl;
class StageStoreSize;

/// What the evictor works with; none of it is owned and all of it must
/// outlive the evictor. `dirtyData` and `storeSize` may be null (no local
/// changes; a size of 0), the others may not.
struct CacheEvictorParts {
  const Logger* parent = nullptr;
  CacheRegistry* registry = nullptr;
  /// The first accessor and updater below the cache stage: eviction reads
  /// and deletes there, so the cache stage's own paths never see it.
  StageAccessor* lowerAccessor = nullptr;
  MetaStoreUpdater* lowerUpdater = nullptr;
  StageStoreSize* storeSize = nullptr;
  CacheEvictorControl* cacheControl = nullptr;
  MetaStoreDirtyData* dirtyData = nullptr;
  AccessTimeCache* accessTimeCache = nullptr;
  /// Times passes and their one-millisecond budget on its steady clock; the
  /// machine's clocks when null.
  TimeSourcePtr time;
};

/// The evictor's statistics, in the order the cache stage reports them.
struct CacheEvictorPerformance {
  uint64_t evictedRanges = 0;
  uint64_t evictedKeys = 0;
  uint64_t evictionTimeMs = 0;
  uint64_t staleEvictions = 0;
  uint64_t maxCacheSize = 0;
  uint64_t currentCacheSize = 0;
  uint64_t cacheTime = 0;
  uint64_t pinnedRangesCount = 0;
  uint64_t totalRangesCount = 0;
};

/// How soon eviction is due.
enum class EvictionUrgency : uint8_t { None = 0, Normal = 1, High = 2 };

/// Deletes cached ranges, oldest cache time first, that can be fetched
/// again from the hub: floating ranges, and soft-pinned ones while a stale
/// mark is being carried out; hard-pinned ranges never. A range is skipped
/// whole while it holds a local change not yet pushed, while its cache time
/// is at or after the oldest time locked by a fetch in progress, and (a
/// floating range outside a stale pass) while the access-time cache says it
/// was used recently; those recently used get new cache times at the end of
/// each cycle over the floating ranges, so the next cycle finds them last.
///
/// Urgency: none while disabled or below `threshold` × the maximum size,
/// normal below the maximum, high at or above it and while a stale mark is
/// pending. Passes run as calls the cache stage posts to its own actor
/// (ScheduleEviction): at once when nothing was read or committed since the
/// last scheduling, else after 50 ms (normal) or 1 ms (high); a normal pass
/// runs only when idle. While the urgency is high every 100th commit runs a
/// pass inside the commit. A pass handles at least one range and stops once
/// 1 ms has passed since its start or nothing is due any more. Deletions go
/// to the stages below in batches of more than `batchKeys` entries;
/// observers hear of each range after its batch is committed.
///
/// The clock: NextCacheTime hands out increasing times, starting after the
/// newest time found in the cache-time indices, so times keep increasing
/// across restarts. The stale mark survives restarts in its record.
///
/// Failure: a scheduled or commit-time pass absorbs its error (logged at
/// error level) and schedules the next pass as usual; the deletions of the
/// failed batch were not committed. EvictAllMetadata and Init propagate
/// errors of the stages below.
///
/// Threading: everything on the metadata store's actor, one call at a time;
/// no locks. Eviction observers run on that actor inside the pass.
class CacheEvictor : public Logger, public CacheTimeManager, public StaleCachedRanges {
 public:
  /// Logs under the parent's child "Evictor". Reads nothing until Init.
  explicit CacheEvictor(const CacheEvictorParts& parts);
  ~CacheEvictor() override;

  CacheEvictor(const CacheEvictor&) = delete;
  CacheEvictor& operator=(const CacheEvictor&) = delete;

  /// Loads the stale mark, sets the clock after the newest cache time of
  /// the Floating, SoftPin and HardPin lines (2 for a store without any)
  /// and, with an index stage, registers the cache-time index there.
  void Init(StageIndexControl* indexControl);
  void RegisterEvictionIndex(StageIndexControl* indexControl);

  // CacheTimeManager.
  uint64_t NextCacheTime() override;
  uint64_t GetCacheTime() const override { return cacheTime_; }
  void LockCacheTime(uint64_t time) override;
  void UnlockCacheTime(uint64_t time) override;
  bool HasStaleTime() const override { return staleTime_.Get().has_value(); }

  // StaleCachedRanges.
  /// Marks everything cached before the current time stale (written at
  /// once) and, while started, requests an eviction at once.
  void MarkAllStale() override;
  /// Whether the registered range covering `range` was cached before the
  /// stale mark; false without a mark or a covering range.
  bool IsStale(const BoxedRange& range) const override;
  /// Whether a range with this cache time was cached before the stale mark:
  /// at or below it, since the mark is the last time handed out before it.
  /// False without a mark.
  bool IsStaleCacheTime(uint64_t cacheTime) const;

  /// The scheduled or requested call: one pass when due and possible, then
  /// the next one scheduled.
  void EvictMetadata();
  /// After every commit through the cache stage.
  void OnCommit();
  /// Every read or commit through the cache stage: the client is not idle.
  void OnActivity() noexcept { idle_ = false; }
  /// Evicts every floating range that is neither locked nor dirty, used
  /// recently or not, in one pass without a time limit. Pinned ranges stay.
  void EvictAllMetadata();

  /// Eviction runs from Start (which also requests a pending stale
  /// eviction at once) until Stop.
  void Start();
  void Stop() noexcept { started_ = false; }
  bool IsStarted() const noexcept { return started_; }

  void SetEvictorEnabled(bool enabled);
  /// Off: a cycle over the floating ranges ends at the ranges cached before
  /// now and eviction then waits until it is switched on again.
  void SetContinuousEviction(bool continuous);
  void SetMaxCacheSize(uint64_t bytes) noexcept { maxCacheSize_ = bytes; }
  void SetNonEvictableThreshold(uint32_t percent) noexcept { threshold_ = percent / 100.0; }
  void SetBatchKeys(uint32_t keys) noexcept { batchKeys_ = keys; }

  uint32_t RegisterEvictionObserver(std::function<bool(const BoxedRange&)> filter,
                                    std::function<void(const BoxedRange&)> callback);
  /// An unknown id fails with InvalidArgumentException "Invalid registration id".
  void DeregisterEvictionObserver(uint32_t id);

  EvictionUrgency GetEvictionUrgency() const;
  CacheEvictorPerformance GetPerformance() const;

  uint64_t GetMaxCacheSize() const noexcept { return maxCacheSize_; }
  double GetThreshold() const noexcept { return threshold_; }
  uint32_t GetBatchKeys() const noexcept { return batchKeys_; }
  bool IsEvictorEnabled() const noexcept { return enabled_; }

 private:
  uint64_t LoadInitialCacheTime();
  uint64_t CurrentStoreSize() const;
  bool IsCacheTimeLocked(uint64_t time) const;
  bool CanEvict() const;
  void RescheduleEviction();
  void RequestImmediateEviction();
  void TryEvictMetadata();
  void DoEvictMetadata();
  void EvictStaleRanges(EvictionLimitCheckerBase& checker);
  void EvictNextFloatingRanges(EvictionLimitCheckerBase& checker);
  void EvictRanges(EvictionLimitCheckerBase& checker, CacheLineIterator& ranges);
  bool IsRecentlyUsed(const ConstBoxedKey& indexKey) const;
  bool CollectRangeForEviction(const ConstBoxedKey& indexKey, MetaStoreUpdates& set, std::vector<BoxedRange>& list);
  void CommitEviction(MetaStoreUpdates& set, std::vector<BoxedRange>& list);
  uint64_t ElapsedMs(std::chrono::steady_clock::time_point since) const;

  uint64_t cacheTime_ = 0;
  uint64_t maxCacheSize_ = 107374182400;
  double threshold_ = 0.9;
  CacheRegistry* registry_;
  MetaStoreUpdater* lowerUpdater_;
  StageAccessor* lowerAccessor_;
  StageStoreSize* storeSize_;
  CacheEvictorControl* cacheControl_;
  MetaStoreDirtyData* dirtyData_;
  AccessTimeCache* accessTimeCache_;
  TimeSourcePtr time_;
  StaleTimeRecord staleTime_;
  uint64_t evictedRanges_ = 0;
  uint64_t evictedKeys_ = 0;
  uint64_t evictionTimeMs_ = 0;
  uint64_t staleEvictions_ = 0;
  uint64_t highUrgencyCommits_ = 0;
  uint32_t batchKeys_ = 256;
  bool scheduled_ = false;
  bool continuousEviction_ = true;
  bool enabled_ = true;
  bool idle_ = true;
  bool started_ = false;
  // The Floating key where the next incremental pass starts; empty: the
  // first.
  BoxedKey position_;
  uint64_t cycleLimit_ = 0;
  EvictionObserversManager observers_;
  std::set<uint64_t> lockedTimes_;
};
