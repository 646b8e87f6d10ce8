/*
 * Routes metadata reads either straight to the stage below or through the accessor, and sees to it
 * that keys written locally are fetched or registered before their set is prepared below.
 * ConnectStages has to run first, then Open, which builds the registry, evictor and access-time
 * flush once and a new accessor every time; these parts share the registry and the access-time
 * cache through raw pointers. Sets of remote origin are filtered at commit by what is cached, all
 * others go down whole. Close clears the live flag, which deferred work looks at before it touches
 * the stage.
 */
#include "MetaStore/MetaStoreCache/MetaStoreCache.h"

#include <chrono>
#include <string>
#include <utility>

#include <Poco/Dynamic/Var.h>

#include "Actors/ActorCall.h"
#include "Actors/Barrier.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/Settings.h"
#include "ConfigManager/Settings/Setting.h"
#include "MetaStore/Common/Iterators/IteratorLimiter.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreDirtyData.h"
#include "MetaStore/MetaStore/ClientMetaStoreActor.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStoreCache/CacheAccessor.h"
#include "MetaStore/MetaStoreCache/CacheEvictor.h"
#include "MetaStore/MetaStoreCache/CacheIndexKeys.h"
#include "MetaStore/MetaStoreCache/CacheQueryFlags.h"
#include "MetaStore/MetaStoreCache/CacheRegistry.h"
#include "MetaStore/MetaStoreCache/MetaStoreCacheSettings.h"
#include "MetaStore/MetaStoreSynchronizer/MetaStoreGC.h"

namespace {

using CacheQueryFlags::kBareIterator;
using CacheQueryFlags::kLocalOnly;

// Cache records (81, CacheRange) that travel inside update sets describe
// ranges the set registers or removes.
constexpr uint8_t kCacheRangeIndex = 81;

// Both ends belong to the range: [b, d] contains b and d, but neither a nor e.
bool Contains(const BoxedRange& range, const ConstBoxedKey& key) {
  return !(key < range.GetBegin()) && !(range.GetEnd() < key);
}

std::vector<BoxedRange> Box(std::vector<TupleRange> ranges) {
  std::vector<BoxedRange> boxed;
  boxed.reserve(ranges.size());
  for (const TupleRange& range : ranges) {
    boxed.emplace_back(range);
  }
  return boxed;
}

}  // namespace

// The live flag exists from construction on, because Close clears it without a null check and may
// run on a stage that was never opened.
MetaStoreCache::MetaStoreCache(const Logger& parent, SyncStore* dataApplier, std::vector<TupleRange> writeOnlyRanges)
    : MetaStoreStage(parent, "Cache", 0),
      dataApplier_(dataApplier),
      writeOnlyRanges_(Box(std::move(writeOnlyRanges))),
      liveState_(std::make_shared<LiveState>()) {
  for (const BoxedRange& range : writeOnlyRanges_) {
    ORVIK_LOG_DEBUG(*this, "Registering write-only range: " << range);
  }
}

MetaStoreCache::~MetaStoreCache() {
  // The accessor's prefetch manager and the evictor hold pointers into the
  // access-time cache and the registry: they go first.
  accessor_.reset();
  evictor_.reset();
}

// Looks up the interfaces of the stages below once; Open hands these pointers to the registry,
// evictor and accessor, so it must come later. The barrier needs a current actor: connected
// outside one, the stage has no barrier and AwaitOutstandingFetches returns at once.
void MetaStoreCache::ConnectStages() {
  MetaStoreStage::ConnectStages();
  MetaStoreStage* lower = GetLowerStage();
  lowerAccessor_ = FindStage<StageAccessor>(lower);
  lowerUpdater_ = FindStage<MetaStoreUpdater>(lower);
  lowerConfigObserver_ = FindStage<StageConfigObserver>(lower);
  if (ResumableActor* actor = ResumableActorHostBase::currentActor) {
    barrier_ = std::make_unique<Barrier>(actor);
  }
}

void MetaStoreCache::Open() {
  MetaStoreStage::Open();
  // A cleared flag stays cleared, so a reopened stage needs a new one. Work deferred before the
  // last Close still holds the old flag and goes on seeing a closed stage. This comes before
  // SetupAccessor, which copies the reference into the accessor's parts.
  liveState_ = std::make_shared<LiveState>();
  Settings* settings = GetSettings();
  extraChecks_ = settings != nullptr && settings->Get("keyStore.ExtraChecks", false).convert<bool>();
  // Registry, evictor and flush survive a Close and are reused by the next Open; only the accessor
  // is built anew each time.
  if (!initialised_) {
    SetupRegistry();
    SetupEvictor();
    initialised_ = true;
    // The first flush of the chain that reschedules itself.
    accessTimeFlush_->Flush();
  }
  // What was registered may have changed while the stage was closed.
  registry_->ForgetKnownRanges();
  SetupAccessor();
  RegisterGCFilter();
}

void MetaStoreCache::SetupRegistry() {
  // Registry and evictor need each other: the evictor's parts take the registry, while the
  // registry draws its cache times from the evictor. The two lambdas therefore look at evictor_
  // only when they are called, and nothing may call them before SetupEvictor has run.
  registry_ = std::make_unique<CacheRegistry>(
      lowerAccessor_, lowerUpdater_, [this] { return evictor_->NextCacheTime(); }, *this,
      [this](uint64_t cacheTime) { return evictor_->IsStaleCacheTime(cacheTime); });
  accessTimeCache_ =
      std::make_unique<LruAccessTimeCache>(kAccessTimeCacheCapacity, kAccessTimeBatchPercentage, registry_.get());
  accessTimeFlush_ = std::make_unique<AccessTimeFlush>(*accessTimeCache_, *registry_, *this, *this);
}

void MetaStoreCache::SetupEvictor() {
  CacheEvictorParts parts;
  parts.parent = this;
  parts.registry = registry_.get();
  parts.lowerAccessor = lowerAccessor_;
  parts.lowerUpdater = lowerUpdater_;
  parts.storeSize = FindInPipeline<StageStoreSize>();
  parts.cacheControl = this;
  parts.dirtyData = FindInPipeline<MetaStoreDirtyData>();
  parts.accessTimeCache = accessTimeCache_.get();
  evictor_ = std::make_unique<CacheEvictor>(parts);
  // Init runs once evictor_ is set, so that a cache time asked for through the registry meanwhile
  // already finds the evictor.
  evictor_->Init(FindStage<StageIndexControl>(GetLowerStage()));
}

// Gathers what the accessor works with. It takes raw pointers to the registry, the evictor and the
// access-time cache, so all of them must exist by now and outlive it.
void MetaStoreCache::SetupAccessor() {
  CacheAccessorParts parts;
  parts.parent = this;
  parts.dataApplier = dataApplier_;
  parts.dirtyData = FindInPipeline<MetaStoreDirtyData>();
  parts.lowerAccessor = lowerAccessor_;
  parts.registry = registry_.get();
  parts.cacheTimes = evictor_.get();
  parts.staleRanges = evictor_.get();
  parts.indexControl = FindInPipeline<StageIndexControl>();
  parts.liveState = liveState_;
  parts.pipelineAccessor = FindInPipeline<StageAccessor>();
  parts.barrier = barrier_.get();
  parts.accessTimeCache = accessTimeCache_.get();
  parts.clock = fetchClock_;
  // On a reopen the accessor of the previous Open is closed before it is replaced.
  if (accessor_ != nullptr) {
    accessor_->Close();
  }
  accessor_ = std::make_unique<CacheAccessor>(parts);
  // The offline mode and the connection may have been set before this accessor existed, so the
  // stage keeps both and passes them on here.
  accessor_->SetOfflineMode(offlineMode_);
  if (syncStore_ != nullptr) {
    accessor_->SetSyncStore(syncStore_);
  }
}

void MetaStoreCache::RegisterGCFilter() {
  auto* gc = FindInPipeline<StageGCControl>();
  if (gc == nullptr) {
    return;
  }
  // What this client only writes is never read back through the cache, so
  // the collector may drop it.
  gc->RegisterGCFilter([this](const ConstBoxedKey& key, const ConstBoxedValue&) { return IsWriteOnlyKey(key); });
}

// The null checks let a stage close that was never opened. The evictor is stopped before the
// registry saves its counts, and the live flag is cleared before the accessor closes, so that
// whatever runs during that close already finds the stage closed.
void MetaStoreCache::Close() {
  if (evictor_ != nullptr) {
    evictor_->Stop();
  }
  if (registry_ != nullptr) {
    registry_->Close();
  }
  liveState_->SetClosed();
  if (accessor_ != nullptr) {
    accessor_->Close();
  }
  MetaStoreStage::Close();
}

// A set accessor_ implies that registry_ and evictor_ are set too, since Open builds them first.
// It stays set after Close, so this proves only that Open has run once; EvictMetadata looks at the
// live flag as well.
void MetaStoreCache::RequireOpened() const {
  if (accessor_ == nullptr) {
    ORVIK_THROW(InvalidStateException("The metadata cache has not been opened"));
  }
}

// ---- Reads ------------------------------------------------------------------

bool MetaStoreCache::OverlapsWriteOnlyRange(const BoxedRange& range) const {
  for (const BoxedRange& writeOnly : writeOnlyRanges_) {
    // Two closed ranges overlap unless one ends before the other begins. A shared end key counts:
    // [a, c] and [c, e] overlap, [a, b] and [c, e] do not.
    if (!(range.GetEnd() < writeOnly.GetBegin()) && !(writeOnly.GetEnd() < range.GetBegin())) {
      return true;
    }
  }
  return false;
}

bool MetaStoreCache::IsWriteOnlyKey(const ConstBoxedKey& key) const {
  for (const BoxedRange& writeOnly : writeOnlyRanges_) {
    if (Contains(writeOnly, key)) {
      return true;
    }
  }
  return false;
}

// Picks one of three sources: the stage below for keys that are not cacheable, the stage below
// with a marked iterator for local-only or offline reads, and otherwise the accessor. Needs an
// opened stage, as evictor_ and accessor_ are used unchecked.
std::unique_ptr<StageIterator> MetaStoreCache::GetIteratorInternal(const StageQuery& query) {
  if (extraChecks_ && OverlapsWriteOnlyRange(query.range)) {
    ORVIK_THROW(InvalidStateException("Trying to read write-only range: " + query.range.ToString()));
  }
  evictor_->OnActivity();
  // The begin key alone decides for the whole range. Such a read is neither marked nor counted as
  // a local read.
  if (!IsCacheableKey(query.range.GetBegin())) {
    return lowerAccessor_->GetIterator(query);
  }
  if ((query.fromKeyRangeQuery & kLocalOnly) != 0 || IsOffline()) {
    std::unique_ptr<StageIterator> local = lowerAccessor_->GetIterator(query);
    local->SetMarked(true);
    // Counted here because these reads bypass the accessor; GetPerformance adds them to the
    // accessor's own figure.
    ++localReads_;
    return local;
  }
  return accessor_->GetIterator(query);
}

// A query flagged kBareIterator gets the iterator as it was found, without the limiter; for the
// others the key and size limits of the query are applied by the wrapper.
std::unique_ptr<StageIterator> MetaStoreCache::GetIterator(const StageQuery& query) {
  std::unique_ptr<StageIterator> found = GetIteratorInternal(query);
  if ((query.fromKeyRangeQuery & kBareIterator) != 0) {
    return found;
  }
  return std::make_unique<StagePersistentIterator>(
      found.get(), std::make_unique<IteratorLimiter>(IteratorLimiter::Limits(query.maxKeys, query.maxSize)));
}

std::unique_ptr<StageReverseIterator> MetaStoreCache::GetReverseIterator(const StageQuery& query) {
  evictor_->OnActivity();
  // Unlike in GetIteratorInternal, the offline mode alone decides here; neither the query's flags
  // nor its begin key is looked at.
  if (!IsOffline()) {
    return accessor_->GetReverseIterator(query);
  }
  std::unique_ptr<StageReverseIterator> local = lowerAccessor_->GetReverseIterator(query);
  local->SetMarked(true);
  return local;
}

RemoteStageProcResult MetaStoreCache::InvokeRemoteProc(const ProcParams& params) {
  return accessor_->InvokeRemoteProc(params);
}

// ---- Updates ----------------------------------------------------------------

void MetaStoreCache::PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  for (MetaStoreUpdates* set : updates) {
    const MetaStoreUpdates::UpdateOrigin origin = set->GetOrigin();
    // Remote sets need nothing fetched for them: CommitRemoteUpdates later sorts out which of
    // their keys are cached.
    if (origin == MetaStoreUpdates::UpdateOrigin::Local ||
        origin == MetaStoreUpdates::UpdateOrigin::ConflictResolution) {
      EnsureRangesCached(set);
    }
  }
  // Comes after the loop because EnsureRangesCached may add range records to a set while offline,
  // and the stage below has to prepare those with the rest.
  lowerUpdater_->PrepareUpdates(updates);
}

// Online, fetches the range of each key that the set writes and that is not covered otherwise;
// offline, where nothing can be fetched, registers the keys as ranges of their own within the same
// set.
void MetaStoreCache::EnsureRangesCached(MetaStoreUpdates* updates) {
  ORVIK_PROFILE_FUNCTION();
  // Ranges named by CacheRange records of this very set. A key inside one needs no fetch: if the
  // set carries the record for [a, f], its update of c is passed over while one of k is not.
  std::vector<BoxedRange> registered;
  for (const MetaStoreUpdate& update : *updates) {
    if (update.GetKey().GetIndexId() == kCacheRangeIndex) {
      registered.push_back(CacheIndexKeys::RangeOfCacheRangeKey(update.GetKey()));
    }
  }
  auto needsFetch = [&](const MetaStoreUpdate& update) {
    const ConstBoxedKey& key = update.GetKey();
    if (IsWriteOnlyKey(key)) {
      ORVIK_LOG_DEBUG(*this, "Detected write-only update for " << update);
      return false;
    }
    if (!IsCacheableKey(key)) {
      return false;
    }
    for (const BoxedRange& range : registered) {
      if (Contains(range, key)) {
        return false;
      }
    }
    return true;
  };

  if (IsOffline()) {
    for (const MetaStoreUpdate& update : *updates) {
      if (needsFetch(update)) {
        // One key in need is enough, since RegisterOfflineKeys goes through the whole set itself.
        // It also adds records to the set, so this loop must not continue afterwards.
        RegisterOfflineKeys(updates);
        return;
      }
    }
    return;
  }
  std::vector<StageQuery> queries;
  for (const MetaStoreUpdate& update : *updates) {
    // Online, a delete causes no fetch; in the offline branch above it counts like any other
    // update.
    if (!needsFetch(update) || update.IsDelete()) {
      continue;
    }
    StageQuery query(BoxedRange::FromKey(update.GetKey()), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    query.creationTime = std::chrono::system_clock::now();
    queries.push_back(std::move(query));
  }
  if (!queries.empty()) {
    // The queries are collected so that the accessor gets all of them in one call instead of one
    // call per key.
    accessor_->EnsureRangesFetched(queries);
  }
}

void MetaStoreCache::RegisterOfflineKeys(MetaStoreUpdates* updates) {
  RangeUpdates ranges;
  for (const MetaStoreUpdate& update : *updates) {
    // A key in a range the registry knows needs no range of its own.
    if (IsCacheableKey(update.GetKey()) && !registry_->IsKnownToHold(update.GetKey())) {
      // Collected first, because UpdateRanges adds its records to the set this loop is walking. A
      // key the registry does not remember may still be registered; registering it again changes
      // nothing.
      ranges.push_back(RangeUpdate{RangeUpdate::kAdd, BoxedRange::FromKey(update.GetKey())});
    }
  }
  if (ranges.empty()) {
    return;
  }
  // All keys of the set get the same cache time, drawn once.
  registry_->UpdateRanges(ranges, updates, evictor_->NextCacheTime());
}

// Remote sets are committed one at a time while the list is walked, hence before the others, which
// then go down together in a single call.
void MetaStoreCache::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  std::vector<MetaStoreUpdates*> local;
  for (MetaStoreUpdates* set : updates) {
    if (set->GetOrigin() == MetaStoreUpdates::UpdateOrigin::RemoteTime) {
      CommitRemoteUpdates(set);
    } else {
      local.push_back(set);
    }
  }
  // With remote sets only, the work is done: CommitRemoteUpdates has already told the evictor of
  // its commits, and remote data does not count as activity.
  if (local.empty()) {
    return;
  }
  for (const MetaStoreUpdates* set : local) {
    ForgetRangesDeletedBy(*set);
  }
  lowerUpdater_->CommitUpdates(local);
  evictor_->OnActivity();
  evictor_->OnCommit();
}

// Splits the set by moving into `cached` what may be written below: keys that are not cacheable
// and keys in cached ranges. With [a, c] cached, an update of b is written and one of x is not.
void MetaStoreCache::CommitRemoteUpdates(MetaStoreUpdates* updates) {
  MetaStoreUpdates cached;
  // The stage below gets `cached` in place of the caller's set, so it has to carry the same
  // origin.
  cached.SetOrigin(updates->GetOrigin());
  updates->EraseIf([&](const MetaStoreUpdate& update) {
    if (IsCacheableKey(update.GetKey()) && !accessor_->IsKeyCached(update.GetKey())) {
      return false;
    }
    cached.Insert(MetaStoreUpdate(update));
    return true;
  });
  if (cached.IsEmpty()) {
    ORVIK_LOG_TRACE(*this, "No cached keys in the " << updates->GetCount() << " updates. Skipping.");
    updates->Clear();
    return;
  }
  ForgetRangesDeletedBy(cached);
  lowerUpdater_->CommitUpdates({&cached});
  evictor_->OnCommit();
  updates->MergeFrom(cached);
}

void MetaStoreCache::ForgetRangesDeletedBy(const MetaStoreUpdates& updates) {
  // The registry forgets what it knows when it builds a deletion, but the
  // set may wait for fetches before it gets here, and meanwhile another
  // registration may read the range back: at the commit it is forgotten
  // again. A merge's deletion forgets too; merges are rare once the ranges
  // a client works in are registered.
  for (const MetaStoreUpdate& update : updates) {
    // The registry forgets everything at once, so the first deleted CacheRange record settles it
    // and the rest of the set need not be looked at.
    if (update.IsDelete() && update.GetKey().GetIndexId() == kCacheRangeIndex) {
      registry_->ForgetKnownRanges();
      return;
    }
  }
}

void MetaStoreCache::Flush() { lowerUpdater_->Flush(); }

// ---- Ranges and pins ----------------------------------------------------------

void MetaStoreCache::UpdateRanges(const RangeUpdates& rangeUpdates, MetaStoreUpdates* updates) {
  RequireOpened();
  registry_->UpdateRanges(rangeUpdates, updates, evictor_->NextCacheTime());
}

void MetaStoreCache::DropRange(const BoxedRange& range) {
  RequireOpened();
  MetaStoreUpdates drops;
  {
    // The deletes are only collected while the iterator is open, and the block ends the iterator
    // before they are committed, so that the range does not change under it.
    const std::unique_ptr<StageIterator> records =
        lowerAccessor_->GetIterator(StageQuery(BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    for (records->MoveFirst(); records->IsValid(); records->MoveNext()) {
      drops.AddDelete(BoxedKey(records->GetKey()));
    }
  }
  if (drops.IsEmpty()) {
    return;
  }
  ORVIK_LOG_DEBUG(*this, "Dropping " << drops.GetCount() << " local records of " << range);
  // Goes straight to the stage below, so this stage's own fetch check and its notices to the
  // evictor do not run for these deletes.
  lowerUpdater_->PrepareUpdates({&drops});
  lowerUpdater_->CommitUpdates({&drops});
}

void MetaStoreCache::PinRange(const RangeUpdate& range, MetaStoreUpdates* updates, MetaStorePinType type) {
  RequireOpened();
  // Reconfigure starts the evictor, so hard pins have to be set before the first Reconfigure. This
  // is tested before the connection, so it fails without one too.
  if (type == MetaStorePinType::HardPin && evictor_->IsStarted()) {
    ORVIK_THROW(InvalidArgumentException("Hard pin range after eviction has started"), range.range.ToString());
  }
  // Without a connection the pin is passed over silently: no record is added and the caller gets
  // no error.
  if (syncStore_ == nullptr) {
    return;
  }
  if (!registry_->PinRange(range, updates, type)) {
    ORVIK_THROW(PinRangeNotFoundException("Pin range not found."));
  }
}

void MetaStoreCache::UnpinRange(const RangeUpdate& range, MetaStoreUpdates* updates) {
  RequireOpened();
  // Unpinning a range that is not there is no error, unlike pinning one; the answer of the
  // registry is dropped on purpose.
  static_cast<void>(registry_->UnpinRange(range, updates));
}

// ---- Connection, modes and controls ---------------------------------------------

void MetaStoreCache::SetSyncStore(AwaitableSyncStoreAdapter* adapter) {
  syncStore_ = adapter;
  // A connection that comes after Open reaches the accessor too, or a store
  // opened offline could never fetch again. Losing it only makes the stage
  // count as offline; the accessor keeps the last one.
  if (adapter != nullptr && accessor_ != nullptr) {
    accessor_->SetSyncStore(adapter);
  }
  if (auto* lower = FindStage<SyncStoreClient>(GetLowerStage())) {
    lower->SetSyncStore(adapter);
  }
}

void MetaStoreCache::MarkAllStale() {
  RequireOpened();
  evictor_->MarkAllStale();
}

void MetaStoreCache::AwaitOutstandingFetches() {
  if (barrier_ != nullptr) {
    barrier_->Await();
  }
}

void MetaStoreCache::SetOfflineMode(bool offline) {
  if (offline == offlineMode_) {
    return;
  }
  // Kept even before the first Open, when there is no accessor to tell; SetupAccessor passes it on
  // later.
  offlineMode_ = offline;
  if (accessor_ != nullptr) {
    accessor_->SetOfflineMode(offline);
  }
  ORVIK_LOG_DEBUG(*this, (offline ? "Switched to offline mode." : "Switched to online mode."));
}

void MetaStoreCache::SetEvictorEnabled(bool enabled) {
  RequireOpened();
  evictor_->SetEvictorEnabled(enabled);
}

void MetaStoreCache::DropCache() {
  RequireOpened();
  ORVIK_LOG_WARNING(*this, "Dropping metastore cache...");
  evictor_->EvictAllMetadata();
  ORVIK_LOG_INFO(*this, "Metastore cache dropped.");
}

uint64_t MetaStoreCache::GetPinnedRangeCount() {
  RequireOpened();
  return registry_->GetPinnedRangeCount();
}

// Fetches through this stage first and then lets a cache control further down fetch the same
// range. Without a connection only the second step takes place.
void MetaStoreCache::FetchRange(const BoxedRange& range) {
  RequireOpened();
  if (syncStore_ != nullptr) {
    accessor_->AwaitFetchRange(range);
  }
  if (auto* lower = FindStage<StageCacheControl>(GetLowerStage())) {
    lower->FetchRange(range);
  }
}

void MetaStoreCache::FlushAccessTimes() {
  RequireOpened();
  accessTimeFlush_->Flush();
}

// Open must have run before. The builder goes to the current accessor only; SetupAccessor does not
// carry it over to the one a later Open builds.
void MetaStoreCache::RegisterRequestBuilder(MetaStoreCommon::StageRequestBuilder builder) {
  accessor_->RegisterRequestBuilder(std::move(builder));
}

void MetaStoreCache::RegisterCachePrefetcher(std::unique_ptr<StageCachePrefetcher> prefetcher) {
  accessor_->RegisterCachePrefetcher(std::move(prefetcher));
}

std::unique_ptr<StagePrefetcherContext> MetaStoreCache::GetPrefetcherContext() {
  return accessor_->GetPrefetcherContext();
}

namespace {

// The call to the stage's own actor, which hands it back to the stage.
template <typename M>
void PostToSelf(uint64_t delayMs, M method) {
  ResumableActor* actor = ResumableActorHostBase::currentActor;
  // Outside an actor there is nobody to post to and the request is dropped without an error.
  if (actor == nullptr) {
    return;
  }
  // The actor's reference to itself is weak, so it is null once the actor is being destroyed;
  // nothing is posted then either.
  ActorRef self = actor->GetSelf().lock();
  if (self == nullptr) {
    return;
  }
  static_cast<void>(
      CallAsyncDelayed(*actor, actor->GetCurrentPriority(), static_cast<int64_t>(delayMs), self, method));
}

}  // namespace

void MetaStoreCache::ScheduleEviction(uint64_t delayMs) {
  PostToSelf(delayMs, &MetaStoreEvictionControl::EvictMetadata);
}

// Even without a delay the pass is posted, so it does not run on the stack of the code that asks
// for it.
void MetaStoreCache::RequestEviction() { PostToSelf(0, &MetaStoreEvictionControl::EvictMetadata); }

void MetaStoreCache::ScheduleAccessTimeFlush(uint64_t delayMs) {
  PostToSelf(delayMs, &ClientMetaStoreInternal::FlushAccessTimeCache);
}

void MetaStoreCache::SetContinuousEviction(bool continuous) {
  RequireOpened();
  evictor_->SetContinuousEviction(continuous);
}

void MetaStoreCache::EvictMetadata() {
  // A pass posted before Close arrives after it: the stage is gone by then.
  if (evictor_ == nullptr || !liveState_->IsAlive()) {
    return;
  }
  evictor_->EvictMetadata();
}

uint32_t MetaStoreCache::RegisterEvictionObserver(std::function<bool(const BoxedRange&)> filter,
                                                  std::function<void(const BoxedRange&)> callback) {
  RequireOpened();
  return evictor_->RegisterEvictionObserver(std::move(filter), std::move(callback));
}

void MetaStoreCache::DeregisterEvictionObserver(uint32_t id) {
  RequireOpened();
  evictor_->DeregisterEvictionObserver(id);
}

// ---- Settings and figures ---------------------------------------------------------

void MetaStoreCache::Reconfigure(const Config::SettingList& settings) {
  using namespace MetaStoreCacheSettings;
  RequireOpened();
  // Settings take effect in list order, so of two with the same name the later one wins. Those of
  // other groups are skipped here.
  for (const Config::Setting& setting : settings) {
    if (setting.target != kGroup) {
      continue;
    }
    if (setting.name == kOfflineMode) {
      SetOfflineMode(setting.GetBool());
    } else if (setting.name == kPrefetcherBatchSize) {
      accessor_->SetBatchSize(setting.GetUInt64());
    } else if (setting.name == kPrefetcherFrontendTimeout) {
      SetPrefetcherFrontendTimeout(setting.GetUInt64());
    } else {
      // The result is ignored, so a name that the evictor does not know either does not fail the
      // whole list.
      static_cast<void>(ApplyEvictorSetting(*evictor_, setting));
    }
  }
  // Started after the loop, so that the evictor begins with the settings just applied. It is
  // started even when the list holds none for this group, and from then on PinRange refuses hard
  // pins.
  evictor_->Start();
  if (lowerConfigObserver_ != nullptr) {
    // The stage below gets the complete list, including what was applied or skipped here.
    lowerConfigObserver_->Reconfigure(settings);
  }
}

void MetaStoreCache::SetPrefetcherFrontendTimeout(uint64_t milliseconds) {
  // Refused before the accessor sees it, so the timeout in force stays as it was.
  if (milliseconds == 0) {
    ORVIK_THROW(InvalidArgumentException("Prefetcher frontend timeout must be greater than 0"));
  }
  accessor_->SetFrontendTimeout(milliseconds);
}

MetaStoreCachePerf MetaStoreCache::GetPerformance() {
  // The store gathers its figures whenever it is asked; before the first
  // Open there are none.
  if (accessor_ == nullptr) {
    return MetaStoreCachePerf{};
  }
  const CacheAccessorPerformance accessor = accessor_->GetPerformance();
  const CacheEvictorPerformance evictor = evictor_->GetPerformance();
  // Value-initialised, so perf[22] stays 0 unless the cache is filled beyond the threshold below.
  MetaStoreCachePerf perf{};
  // The accessor orders its figures differently, so each one is moved by index, such as its 11 to
  // place 1. A change to either order has to be repeated here.
  perf[0] = accessor[0];
  perf[1] = accessor[11];
  perf[2] = accessor[4];
  perf[3] = accessor[5];
  perf[4] = accessor[12];
  perf[5] = accessor[9];
  perf[6] = accessor[1];
  perf[7] = accessor[6];
  perf[8] = accessor[2];
  perf[9] = accessor[7];
  perf[10] = accessor[3];
  perf[11] = accessor[8];
  perf[12] = localReads_ + accessor[13];
  perf[13] = evictor.evictedRanges;
  perf[14] = evictor.evictedKeys;
  perf[15] = evictor.evictionTimeMs;
  perf[16] = evictor.staleEvictions;
  perf[17] = evictor.maxCacheSize;
  perf[18] = evictor.currentCacheSize;
  perf[19] = evictor.cacheTime;
  perf[20] = registry_->GetPinnedRangeCount();
  perf[21] = registry_->GetRangeCount();
  // A maximum size of 0 gives ratio 0, which avoids the division and leaves perf[22] at 0.
  const double ratio = perf[17] == 0 ? 0.0 : static_cast<double>(perf[18]) / static_cast<double>(perf[17]);
  if (ratio > 0.8) {
    // The share of ranges to keep falls from 1.0 at a ratio of 0.8 to 0.8 at 1.0 and stays there.
    // With size 90 of 100 the factor is 0.9, so 1000 ranges give a target of about 900; with 100
    // of them pinned, perf[22] is about 800.
    const double factor = ratio > 1.0 ? 0.8 : 1.8 - ratio;
    const auto target = static_cast<uint64_t>(static_cast<double>(perf[21]) * factor);
    // Both are unsigned, so with more pinned ranges than the target the difference would wrap to a
    // huge number; it is reported as 0 instead.
    perf[22] = target > perf[20] ? target - perf[20] : 0;
  }
  return perf;
}
