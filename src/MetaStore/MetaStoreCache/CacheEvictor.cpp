#include "MetaStore/MetaStoreCache/CacheEvictor.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "Common/GuardedExecution.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Interface/MetaStoreDirtyData.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStoreCache/AccessTimeCache.h"
#include "MetaStore/MetaStoreCache/CacheEvictorControl.h"
#include "MetaStore/MetaStoreCache/CacheIndexKeys.h"
#include "MetaStore/MetaStoreCache/CacheLineIterator.h"
#include "MetaStore/MetaStoreCache/CacheRegistry.h"

namespace {

// Index entries are read this many at a time.
constexpr uint32_t kLineBatch = 10;
// The budget of one pass once its first range is handled.
constexpr uint64_t kPassTimeLimitMs = 1;
// While the urgency is high, every this many commits run a pass.
constexpr uint64_t kCommitsPerPass = 100;
constexpr uint64_t kNormalDelayMs = 50;
constexpr uint64_t kHighDelayMs = 1;

StageQuery QueryOf(BoxedRange&& range, uint64_t maxKeys = UINT64_MAX) {
  return StageQuery(std::move(range), kNoSnapshotId, maxKeys, UINT64_MAX);
}

}  // namespace

CacheEvictor::CacheEvictor(const CacheEvictorParts& parts)
    : Logger(*parts.parent, "Evictor"),
      registry_(parts.registry),
      lowerUpdater_(parts.lowerUpdater),
      lowerAccessor_(parts.lowerAccessor),
      storeSize_(parts.storeSize),
      cacheControl_(parts.cacheControl),
      dirtyData_(parts.dirtyData),
      accessTimeCache_(parts.accessTimeCache),
      time_(OrRealTime(parts.time)),
      staleTime_(parts.lowerUpdater, parts.lowerAccessor) {}

CacheEvictor::~CacheEvictor() = default;

void CacheEvictor::Init(StageIndexControl* indexControl) {
  staleTime_.Load();
  cacheTime_ = LoadInitialCacheTime();
  RegisterEvictionIndex(indexControl);
}

void CacheEvictor::RegisterEvictionIndex(StageIndexControl* indexControl) {
  if (indexControl != nullptr) {
    indexControl->RegisterIndex(CacheIndexKeys::MakeCacheTimeIndexBuilder());
  }
}

uint64_t CacheEvictor::LoadInitialCacheTime() {
  // The newest entry of each line; 1 stands for a line without entries.
  auto newest = [this](BoxedRange&& line) -> uint64_t {
    std::unique_ptr<StageReverseIterator> last = lowerAccessor_->GetReverseIterator(QueryOf(std::move(line), 1));
    last->MoveLast();
    return last->IsValid() ? CacheIndexKeys::CacheTimeOfKey(last->GetKey()) : 1;
  };
  // Each pin line on its own: a range keeps its cache time when it is
  // pinned, so a soft pin can be newer than every hard pin, and the clock
  // must start after both.
  const uint64_t floating = newest(CacheIndexKeys::AllFloating());
  const uint64_t softPinned = newest(BoxedRange::WholeIndex(BoxedIndex::SoftPin));
  const uint64_t hardPinned = newest(BoxedRange::WholeIndex(BoxedIndex::HardPin));
  return std::max({floating, softPinned, hardPinned}) + 1;
}

uint64_t CacheEvictor::NextCacheTime() { return cacheTime_++; }

void CacheEvictor::LockCacheTime(uint64_t time) { lockedTimes_.insert(time); }

void CacheEvictor::UnlockCacheTime(uint64_t time) { lockedTimes_.erase(time); }

bool CacheEvictor::IsCacheTimeLocked(uint64_t time) const {
  return !lockedTimes_.empty() && time >= *lockedTimes_.begin();
}

bool CacheEvictor::IsStale(const BoxedRange& range) const {
  if (!staleTime_.Get()) {
    return false;
  }
  const std::optional<uint64_t> cacheTime = registry_->GetRangeCacheTime(range);
  return cacheTime && IsStaleCacheTime(*cacheTime);
}

bool CacheEvictor::IsStaleCacheTime(uint64_t cacheTime) const {
  const std::optional<uint64_t> staleTime = staleTime_.Get();
  // The range fetched last before the mark holds the mark's own time, and
  // the stale pass evicts it too: up to and including.
  return staleTime && cacheTime <= *staleTime;
}

void CacheEvictor::MarkAllStale() {
  const uint64_t staleTime = cacheTime_ - 1;
  staleTime_.Set(staleTime);
  ORVIK_LOG_INFO(*this, "Marked everything stale until time " << staleTime);
  ++staleEvictions_;
  if (!started_) {
    return;
  }
  ORVIK_LOG_INFO(*this, "Started evicting stale cache records up to cache time " << staleTime);
  RequestImmediateEviction();
  RescheduleEviction();
}

void CacheEvictor::RequestImmediateEviction() {
  ORVIK_LOG_INFO(*this, "Evicted all stale cache records");
  cacheControl_->RequestEviction();
}

uint64_t CacheEvictor::CurrentStoreSize() const { return storeSize_ != nullptr ? storeSize_->GetStoreSize() : 0; }

EvictionUrgency CacheEvictor::GetEvictionUrgency() const {
  if (!enabled_) {
    return EvictionUrgency::None;
  }
  if (staleTime_.Get()) {
    return EvictionUrgency::High;
  }
  const uint64_t size = CurrentStoreSize();
  const double ratio = static_cast<double>(size) / static_cast<double>(maxCacheSize_);
  ORVIK_LOG_TRACE(*this,
                  "CacheEvictor: size == " << size << "; maxSize == " << maxCacheSize_ << ", ratio == " << ratio);
  if (ratio < threshold_) {
    return EvictionUrgency::None;
  }
  if (ratio < 1.0) {
    return EvictionUrgency::Normal;
  }
  return EvictionUrgency::High;
}

void CacheEvictor::RescheduleEviction() {
  const EvictionUrgency urgency = GetEvictionUrgency();
  if (scheduled_ || urgency == EvictionUrgency::None) {
    return;
  }
  scheduled_ = true;
  uint64_t delayMs = 0;
  if (!idle_) {
    delayMs = urgency == EvictionUrgency::Normal ? kNormalDelayMs : kHighDelayMs;
  }
  cacheControl_->ScheduleEviction(delayMs);
  idle_ = true;
  ORVIK_LOG_DEBUG(*this, "Metadata eviction rescheduled");
}

bool CacheEvictor::CanEvict() const {
  if (!started_) {
    return false;
  }
  if (continuousEviction_) {
    return true;
  }
  const uint64_t positionTime = position_.HasInnerKey() ? CacheIndexKeys::CacheTimeOfKey(position_) : 1;
  return positionTime < cycleLimit_;
}

void CacheEvictor::SetContinuousEviction(bool continuous) {
  continuousEviction_ = continuous;
  if (continuous) {
    RescheduleEviction();
  } else {
    cycleLimit_ = cacheTime_ - 1;
    position_ = BoxedKey();
  }
}

void CacheEvictor::SetEvictorEnabled(bool enabled) {
  enabled_ = enabled;
  if (enabled) {
    RescheduleEviction();
  }
}

void CacheEvictor::Start() {
  started_ = true;
  position_ = BoxedKey();
  if (staleTime_.Get()) {
    RequestImmediateEviction();
  }
  RescheduleEviction();
}

void CacheEvictor::EvictMetadata() {
  scheduled_ = false;
  if (!CanEvict()) {
    return;
  }
  ExecuteGuarded([this] { TryEvictMetadata(); },
                 [this](const std::string& failure) {
                   ORVIK_LOG_ERROR(*this, "Error occured during metadata eviction schedule. Reason: " << failure);
                 },
                 ExceptionDetails::Level::Detailed);
  RescheduleEviction();
}

void CacheEvictor::TryEvictMetadata() {
  ORVIK_LOG_DEBUG(*this, "Trying to evict metadata...");
  switch (GetEvictionUrgency()) {
    case EvictionUrgency::None:
      ORVIK_LOG_DEBUG(*this, "Nothing to evict.");
      return;
    case EvictionUrgency::High:
      ORVIK_LOG_DEBUG(*this, "Eviction urgency is High." << (staleTime_.Get() ? " There is stale metadata!" : "")
                                                         << " Starting metadata eviction ...");
      DoEvictMetadata();
      return;
    case EvictionUrgency::Normal:
      // Only an idle client pays for a pass; otherwise the next chance
      // comes 50 ms later.
      if (idle_) {
        ORVIK_LOG_DEBUG(*this, "System is idle. Starting metadata eviction...");
        DoEvictMetadata();
      }
      return;
  }
}

void CacheEvictor::OnCommit() {
  if (!CanEvict()) {
    return;
  }
  ExecuteGuarded(
      [this] {
        if (GetEvictionUrgency() != EvictionUrgency::High) {
          return;
        }
        if (++highUrgencyCommits_ % kCommitsPerPass == 0) {
          DoEvictMetadata();
        }
      },
      [this](const std::string& failure) {
        ORVIK_LOG_ERROR(*this, "Error occured during metadata eviction on commit. Reason: " << failure);
      },
      ExceptionDetails::Level::Detailed);
  RescheduleEviction();
}

uint64_t CacheEvictor::ElapsedMs(std::chrono::steady_clock::time_point since) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(time_->SteadyNow() - since).count();
  return elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
}

void CacheEvictor::DoEvictMetadata() {
  if (!enabled_) {
    return;
  }
  ORVIK_LOG_DEBUG(*this, "Metadata eviction started.");
  const auto start = time_->SteadyNow();
  EvictionLimitChecker checker(
      kPassTimeLimitMs, [this] { return GetEvictionUrgency() == EvictionUrgency::None; }, time_);
  if (staleTime_.Get()) {
    EvictStaleRanges(checker);
  } else {
    EvictNextFloatingRanges(checker);
  }
  const uint64_t elapsedMs = ElapsedMs(start);
  evictionTimeMs_ += elapsedMs;
  ORVIK_LOG_DEBUG(*this, "Metadata eviction finished. Eviction time : " << elapsedMs << "ms");
}

void CacheEvictor::EvictAllMetadata() {
  if (accessTimeCache_ != nullptr) {
    accessTimeCache_->Clear();
  }
  ORVIK_LOG_INFO(*this, "Full metadata eviction started.");
  const auto start = time_->SteadyNow();
  position_ = BoxedKey();
  CacheLineIterator floating(lowerAccessor_, true, BoxedKey(), cacheTime_ - 1, kLineBatch);
  EvictionLimitChecker checker(
      0, [] { return false; }, time_);
  checker.Start();
  EvictRanges(checker, floating);
  const uint64_t elapsedMs = ElapsedMs(start);
  evictionTimeMs_ += elapsedMs;
  ORVIK_LOG_INFO(*this, "Full metadata eviction finished. Eviction time: " << elapsedMs << "ms");
}

void CacheEvictor::EvictStaleRanges(EvictionLimitCheckerBase& checker) {
  const uint64_t staleTime = *staleTime_.Get();
  CacheLineIterator softPinned(lowerAccessor_, false, BoxedKey(), staleTime, kLineBatch);
  CacheLineIterator floating(lowerAccessor_, true, BoxedKey(), staleTime, kLineBatch);
  if (!softPinned.IsValid() && !floating.IsValid()) {
    // Nothing cached before the mark is left: the mark has been carried out.
    staleTime_.Clear();
    return;
  }
  checker.Start();
  EvictRanges(checker, floating);
  EvictRanges(checker, softPinned);
}

void CacheEvictor::EvictNextFloatingRanges(EvictionLimitCheckerBase& checker) {
  CacheLineIterator floating(lowerAccessor_, true, position_, cacheTime_ - 1, kLineBatch);
  checker.Start();
  EvictRanges(checker, floating);
  if (floating.IsValid()) {
    position_ = BoxedKey(floating.GetKey());
    return;
  }
  // The end of a cycle: the ranges used during it become the newest, so the
  // next cycle reaches them last.
  position_ = BoxedKey();
  if (accessTimeCache_ != nullptr) {
    registry_->UpdateRecentlyUsedFloatingRanges(accessTimeCache_->TakeAll());
  }
}

void CacheEvictor::EvictRanges(EvictionLimitCheckerBase& checker, CacheLineIterator& ranges) {
  MetaStoreUpdates set;
  std::vector<BoxedRange> list;
  while (!checker.IsLimitReached() && ranges.IsValid()) {
    const BoxedKey indexKey(ranges.GetKey());
    ORVIK_LOG_TRACE(*this, "Trying to evict range " << indexKey);
    if (IsCacheTimeLocked(CacheIndexKeys::CacheTimeOfKey(indexKey))) {
      ORVIK_LOG_TRACE(*this, "Range locked: " << indexKey);
    } else if (IsRecentlyUsed(indexKey)) {
      // Renewed at the end of the cycle.
    } else if (CollectRangeForEviction(indexKey, set, list) && set.GetCount() > batchKeys_) {
      CommitEviction(set, list);
      set = MetaStoreUpdates();
      list.clear();
    }
    ranges.MoveNext();
    checker.ArmTimeLimit();
  }
  if (!set.IsEmpty()) {
    CommitEviction(set, list);
  }
}

bool CacheEvictor::IsRecentlyUsed(const ConstBoxedKey& indexKey) const {
  if (indexKey.GetIndexId() != BoxedIndex::Floating || accessTimeCache_ == nullptr) {
    return false;
  }
  const BoxedRange range = CacheIndexKeys::RangeOfTimeIndexKey(indexKey);
  if (!accessTimeCache_->Contains(range)) {
    return false;
  }
  ORVIK_LOG_TRACE(*this, "Skipping recently used range: " << range);
  return true;
}

bool CacheEvictor::CollectRangeForEviction(const ConstBoxedKey& indexKey, MetaStoreUpdates& set,
                                           std::vector<BoxedRange>& list) {
  BoxedRange range = CacheIndexKeys::RangeOfTimeIndexKey(indexKey);
  const bool maybeDirty = dirtyData_ != nullptr && dirtyData_->HasDirtyData();
  ORVIK_LOG_TRACE(*this, "Iterating range for eviction: " << range);
  MetaStoreUpdates collected;
  {
    std::unique_ptr<StageIterator> records = lowerAccessor_->GetIterator(QueryOf(BoxedRange(range)));
    for (records->MoveFirst(); records->IsValid(); records->MoveNext()) {
      if (maybeDirty && dirtyData_->IsDirty(records->GetValue())) {
        ORVIK_LOG_TRACE(*this, "Skipping dirty range: " << indexKey);
        return false;
      }
      collected.AddDelete(BoxedKey(records->GetKey()));
    }
  }
  set.MergeFrom(collected);
  registry_->DeleteRange(range, &set);
  list.push_back(std::move(range));
  return true;
}

void CacheEvictor::CommitEviction(MetaStoreUpdates& set, std::vector<BoxedRange>& list) {
  if (IsEnabled(LogLevel::kTrace)) {
    for (const MetaStoreUpdate& update : set) {
      ORVIK_LOG_TRACE(*this, "Evicting key: " << update.GetKey());
    }
  }
  // Counted before the commit, which adds the index entries the deletions
  // remove.
  const uint64_t keys = set.GetCount();
  lowerUpdater_->PrepareUpdates({&set});
  lowerUpdater_->CommitUpdates({&set});
  evictedRanges_ += list.size();
  evictedKeys_ += keys;
  for (const BoxedRange& range : list) {
    observers_.NotifyEvicted(range);
  }
}

uint32_t CacheEvictor::RegisterEvictionObserver(std::function<bool(const BoxedRange&)> filter,
                                                std::function<void(const BoxedRange&)> callback) {
  return observers_.RegisterEvictionObserver(std::move(filter), std::move(callback));
}

void CacheEvictor::DeregisterEvictionObserver(uint32_t id) { observers_.DeregisterEvictionObserver(id); }

CacheEvictorPerformance CacheEvictor::GetPerformance() const {
  CacheEvictorPerformance performance;
  performance.evictedRanges = evictedRanges_;
  performance.evictedKeys = evictedKeys_;
  performance.evictionTimeMs = evictionTimeMs_;
  performance.staleEvictions = staleEvictions_;
  performance.maxCacheSize = maxCacheSize_;
  performance.currentCacheSize = CurrentStoreSize();
  performance.cacheTime = cacheTime_;
  performance.pinnedRangesCount = registry_->GetPinnedRangeCount();
  performance.totalRangesCount = registry_->GetRangeCount();
  return performance;
}
