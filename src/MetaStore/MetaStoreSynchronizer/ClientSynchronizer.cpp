// The client synchroniser's wiring and its cycle: pull, push, GC request.
#include "MetaStore/MetaStoreSynchronizer/ClientSynchronizer.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorEvent.h"
#include "Actors/CallAsync.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/GuardedExecution.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/Settings/Setting.h"
#include "DevSupport/DebugPointManager.h"
#include "MetaStore/Common/ConflictExtendedException.h"
#include "MetaStore/Interface/AwaitableSyncStoreAdapter.h"
#include "MetaStore/Interface/MetaStoreCacheInternal.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "MetaStore/MetaStore/MetaStoreVersion.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"
#include "MetaStore/MetaStoreSynchronizer/SynchronizerSettings.h"

namespace {

const char kStageName[] = "ClientSynchronizer";
constexpr uint32_t kApplyBatchKeys = 1000;

// Adds the microseconds from construction to destruction to a counter.
class DurationCounter {
 public:
  explicit DurationCounter(uint64_t* total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  ~DurationCounter() {
    *total_ += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
  }
  DurationCounter(const DurationCounter&) = delete;
  DurationCounter& operator=(const DurationCounter&) = delete;

 private:
  uint64_t* total_;
  std::chrono::steady_clock::time_point start_;
};

bool HasEntry(FetchResult& result) {
  StageIterator* entries = result.GetIterator();
  if (entries == nullptr) {
    return false;
  }
  entries->MoveFirst();
  return entries->IsValid();
}

uint64_t CountEntries(FetchResult& result) {
  StageIterator* entries = result.GetIterator();
  uint64_t count = 0;
  for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
    ++count;
  }
  entries->MoveFirst();
  return count;
}

// The fetched data in the form ApplyData takes; the iterator moves over.
std::unique_ptr<StageKeyRangeData> ToRangeData(FetchResult&& result, const BoxedRange& requested) {
  auto data = std::make_unique<StageKeyRangeData>(BoxedRange(requested), std::move(result.GetIteratorSlot()),
                                                  Tuple(result.GetTuple()));
  data->SetStoreTime(result.GetStoreTime());
  return data;
}

std::unique_ptr<StageKeyRangeData> ToRangeData(FetchResult&& result) {
  const BoxedRange requested = result.GetRequestedRange();
  std::optional<BoxedRange> narrowed;
  if (result.GetRange() != requested) {
    narrowed = result.GetRange();
  }
  std::unique_ptr<StageKeyRangeData> data = ToRangeData(std::move(result), requested);
  if (narrowed) {
    data->SetRange(*narrowed);
  }
  return data;
}

}  // namespace

BoxedRange MakeSyncTimeRange(const Version& from, const Version& to) {
  Tuple begin;
  begin.Append(TupleElement(from));
  begin.Append(TupleElement::Min());
  Tuple end;
  end.Append(TupleElement(to));
  end.Append(TupleElement::Max());
  return BoxedRange(BoxedKey(BoxedIndex::SyncTimeIndex, begin), BoxedKey(BoxedIndex::SyncTimeIndex, end));
}

/// One push batch: the local fetch's time and data, the ourTimeRemote it
/// leads to, whether a limit cut it, and whether it holds offline data.
struct ClientSynchronizer::PushBatch {
  StageStoreTime time;
  std::unique_ptr<StageKeyRangeData> data;
  Version newTime;
  bool more = false;
  bool hasOfflineData = false;
};

ClientSynchronizer::ClientSynchronizer(const Logger& parent, NodeId nodeId, SyncStore* localStore,
                                       const std::shared_ptr<Settings>& /*settings*/,
                                       const ClientSynchronizerParams& options)
    : MetaStoreSynchronizer(parent, kStageName, nodeId, false, kApplyBatchKeys),
      localStore_(localStore),
      times_{Version(), Version(nodeId, 0)},
      progress_(*this),
      localStateReset_(options.localStateReset),
      syncStaleMetadata_(options.syncStaleMetadata),
      staleMetadataErrorHandler_(options.staleMetadataErrorHandler),
      unresolvableConflictHandler_(options.unresolvableConflictHandler) {}

ClientSynchronizer::~ClientSynchronizer() = default;

void ClientSynchronizer::ConnectStages() {
  MetaStoreSynchronizer::ConnectStages();
  modTimeStage_ = FindStage<MetaStoreModTime>(GetTopStage());
  versionStage_ = FindStage<MetaStoreVersion>(GetTopStage());
  cacheStage_ = FindStage<MetaStoreCacheInternal>(GetTopStage());
  staleDetector_ = std::make_unique<StaleMetadataDetector>(*this, cacheStage_);
  conflictDetector_ = std::make_unique<ClientConflictDetector>(&times_);
}

void ClientSynchronizer::Open() {
  MetaStoreSynchronizer::Open();
  try {
    StartTimes();
  } catch (const TransportException& e) {
    StartTimesWithoutHub(GetOriginalExceptionMessage(e));
  } catch (const TimeoutException& e) {
    StartTimesWithoutHub(GetOriginalExceptionMessage(e));
  }
}

void ClientSynchronizer::StartTimesWithoutHub(const std::string& reason) {
  // A hub out of reach must not cost the client its local metadata: the
  // store opens on what it holds, and the first cycle that reaches the hub
  // asks it for this node's time.
  ORVIK_LOG_WARNING(*this, "The hub could not be reached at open: " << reason);
  AwaitableSyncStoreAdapter* hub = std::exchange(hubStore_, nullptr);
  ScopedAction restore([this, hub] { hubStore_ = hub; });
  StartTimes();
}

void ClientSynchronizer::StartTimes() {
  ourTimeRemoteKnown_ = false;
  nothingUnsentUpTo_ = Version();
  LoadOwnTimeAtOpen();
  LoadCommitsBeforeHub();
  RetrieveHubTimeLocal();
  heldSince_.reset();
  // A store that never had a hub time holds nothing of the hub's that an
  // incremental pull could have kept fresh: what it fetched from the hub it
  // fetched whole, and its first pull starts from the beginning of the
  // hub's history. History the hub dropped before that is no loss to it,
  // so it is not reported as stale metadata (what it cached is still marked
  // stale when the hub's start lies beyond its hub time).
  if (times_.hubTimeLocal.IsNil()) {
    syncStaleMetadata_ = true;
  }
  const StageStoreTime hub = RetrieveOurTimeRemote();
  progress_.Start(hub.start, hub.current, times_.hubTimeLocal);
  if (hubStore_ == nullptr || IsStaleMetadataErrorDisabled()) {
    return;
  }
  if (staleDetector_->IsStale(hub.start)) {
    ORVIK_LOG_INFO(*this, "Stale metadata during startup.");
    if (!syncStaleMetadata_) {
      ReportStaleMetadata("Detected stale metadata during startup");
    }
  }
}

SynchronizerControl::SyncStatus ClientSynchronizer::GetSyncStatus() const {
  SynchronizerControl::SyncStatus status;
  status.fullSyncActive = 0;
  status.progressPercent = static_cast<int32_t>(progress_.GetPercentage());
  return status;
}

void ClientSynchronizer::SetSyncStore(AwaitableSyncStoreAdapter* adapter) {
  hubStore_ = adapter;
  if (auto* lower = FindStage<SyncStoreClient>(GetLowerStage())) {
    lower->SetSyncStore(adapter);
  }
}

void ClientSynchronizer::Reconfigure(const Config::SettingList& settings) {
  for (const Config::Setting& setting : settings) {
    if (setting.name == SynchronizerSettings::kBatchSize) {
      maxSize_ = setting.value.Get(0).ScalarAsUint64();
    } else if (setting.name == SynchronizerSettings::kBatchKeys) {
      maxKeys_ = setting.value.Get(0).ScalarAsUint64();
    }
  }
  if (StageConfigObserver* lower = GetLowerConfigObserver()) {
    lower->Reconfigure(settings);
  }
}

void ClientSynchronizer::Synchronize() {
  if (externalListener_ != nullptr) {
    externalListener_->OnSynchronizationStarted();
  }
  if (hubStore_ == nullptr) {
    return;
  }
  undelivered_ = nullptr;
  ScopedAction completed([this] {
    stopRequested_ = false;
    ORVIK_LOG_DEBUG(*this, "Synchronization completed.");
  });
  CatchUpWithHub();
  SynchronizeLocal();
  ForgetPutBackOnceCaughtUp();
  SynchronizeRemote();
  RequestGC();
  // The notifier sends an observer only a few messages ahead of its answers
  // and holds the rest; a cycle that pulled more transactions than that
  // would otherwise answer while some are still held. Its caller then asks
  // the observers (the log store, the file store) and finds them not yet
  // told: a read served from their caches shows what another client has
  // already replaced.
  if (!stopRequested_) {
    static_cast<void>(AwaitUpdatesDelivered());
  }
  // Success would tell the caller that the observers know what this cycle
  // pulled.
  if (undelivered_ != nullptr) {
    std::rethrow_exception(std::exchange(undelivered_, nullptr));
  }
}

void ClientSynchronizer::Push() {
  if (hubStore_ == nullptr) {
    return;
  }
  ScopedAction completed([this] { stopRequested_ = false; });
  // A barrier's push: it sends, and meets what the hub holds of the same
  // keys at the hub itself (a refusal it settles there); what else the hub
  // holds comes with the next cycle.
  CatchUpWithHub();
  SynchronizeRemote();
}

bool ClientSynchronizer::AwaitUpdatesDelivered() {
  if (GetNotifier() == nullptr || undelivered_ != nullptr) {
    return undelivered_ == nullptr;
  }
  return ExecuteSafe([this] {
    try {
      GetNotifier()->AwaitDelivered();
    } catch (const TimeoutException&) {
      undelivered_ = std::current_exception();
      return false;
    }
    return true;
  });
}

void ClientSynchronizer::SynchronizeLocal() {
  std::optional<Version> hubLimit;
  ScopedAction complete([this] {
    if (!stopRequested_) {
      progress_.Complete();
    }
  });
  if (!UpdateLocal(hubLimit)) {
    return;
  }
  while (hubLimit && times_.hubTimeLocal < *hubLimit) {
    if (!UpdateLocal(hubLimit)) {
      return;
    }
    progress_.SetCurrent(times_.hubTimeLocal);
    ORVIK_DEBUG_POINT("SynchronizeLocal.Iteration");
  }
}

bool ClientSynchronizer::UpdateLocal(std::optional<Version>& hubLimit) {
  const Version to = hubLimit ? *hubLimit : Version::Max(times_.hubTimeLocal.GetNodeId());
  ORVIK_LOG_DEBUG(*this, "UpdateLocal with hubLimit=" << to << ", hubTimeLocal=" << times_.hubTimeLocal);
  // The hub can be taken away (a lost connection) while an earlier awaited
  // call of this cycle was out: the cycle ends there.
  if (stopRequested_ || hubStore_ == nullptr) {
    return false;
  }
  // Updates of the last fetch still waiting for a slow observer are not
  // joined by more: the observer's pace sets the fetches'.
  if (!AwaitUpdatesDelivered()) {
    return false;
  }
  if (stopRequested_ || hubStore_ == nullptr) {
    return false;
  }
  ++Performance().totalPulls;
  DurationCounter timed(&Performance().totalPullTime);

  const Version from = PullStart();
  FetchQuery query(MakeSyncTimeRange(from + 1, to), kNoSnapshotId, maxKeys_, maxSize_);
  query.since = from;
  FetchResult result = hubStore_->AwaitFetchData(query);
  if (!AwaitOutstandingFetches()) {
    return false;
  }
  const StageStoreTime time(result.GetStoreTime().start, result.GetStoreTime().current);
  CheckRemoteTime(time);
  if (!hubLimit) {
    hubLimit = time.current;
  }
  progress_.SetTarget(time.start, time.current);
  if (stopRequested_) {
    return false;
  }
  TraceFetchResult("UpdateLocal", result);
  if (!HasEntry(result)) {
    TakeHubTimeOfEmptyPull(time.current);
    return false;
  }
  Performance().totalPulledKeys += CountEntries(result);
  std::unique_ptr<StageKeyRangeData> data = ToRangeData(std::move(result));
  localStore_->ApplyData(data.get(), time);
  return true;
}

void ClientSynchronizer::SynchronizeRemote() {
  while (ORVIK_DEBUG_CONDITION("PauseRemoteSync")) {
    CurrentActor()->AwaitDelay(kRemoteSyncPauseMilliseconds);
  }
  const Version ourLimit = GetOurTime();
  while (times_.ourTimeRemote < ourLimit) {
    if (!UpdateRemote(ourLimit)) {
      return;
    }
  }
}

ClientSynchronizer::PushBatch ClientSynchronizer::FetchLocalUpdates(const Version& ourLimit) {
  const Version from = times_.ourTimeRemote + 1;
  FetchQuery query(MakeSyncTimeRange(from, ourLimit), kNoSnapshotId, maxKeys_, maxSize_);
  query.since = Version();
  FetchResult result = localStore_->FetchData(query);

  PushBatch batch;
  batch.time = StageStoreTime(result.GetStoreTime().start, result.GetStoreTime().current);
  batch.newTime = times_.ourTimeRemote;
  batch.more = result.GetTuple().DataSize() != 0;
  if (batch.more) {
    batch.newTime = GetTransactionTime(ConstBoxedKey::Parse(result.GetTuple()));
  }
  if (HasEntry(result)) {
    const Version end = GetTransactionTime(result.GetRange().GetEnd());
    batch.newTime = end;
    Tuple begin;
    begin.Append(TupleElement(from));
    Tuple last;
    last.Append(TupleElement(end));
    const BoxedRange range(BoxedKey(BoxedIndex::SyncTimeIndex, begin), BoxedKey(BoxedIndex::SyncTimeIndex, last));
    batch.data = ToRangeData(std::move(result), range);
    if (batch.more) {
      batch.data->SetRange(range);
    }
  } else {
    batch.data = ToRangeData(std::move(result));
  }
  batch.hasOfflineData = HasOfflineData(*batch.data);
  return batch;
}

bool ClientSynchronizer::UpdateRemote(const Version& ourLimit) {
  ORVIK_LOG_DEBUG(*this, "UpdateRemote with ourLimit=" << ourLimit << ", ourTimeRemote=" << times_.ourTimeRemote);
  if (stopRequested_ || hubStore_ == nullptr) {
    return false;
  }
  ++Performance().totalPushes;
  DurationCounter timed(&Performance().totalPushTime);

  PushBatch batch = FetchLocalUpdates(ourLimit);
  TraceFetchResult("UpdateRemote", *batch.data);
  if (!HasEntry(*batch.data)) {
    if (!batch.more) {
      nothingUnsentUpTo_ = ourLimit;
    }
    return false;
  }
  const uint64_t count = CountEntries(*batch.data);

  // Out from the send until the answer is taken in below, or the push
  // fails: the hub may hold it before this node knows. Only a resumable
  // actor's calls interleave with it and need to wait.
  if (pushesEnded_ == nullptr && ResumableActorHostBase::currentActor != nullptr) {
    pushesEnded_ = std::make_unique<ActorEvent>(ResumableActorHostBase::currentActor, false);
  }
  if (pushesOut_++ == 0 && pushesEnded_ != nullptr) {
    pushesEnded_->Reset();
  }
  ScopedAction ended([this] {
    if (--pushesOut_ == 0 && pushesEnded_ != nullptr) {
      pushesEnded_->Set();
    }
  });
  std::vector<BoxedKeyValue> conflicts;
  bool rejected = false;
  ApplyDataResult applied;
  try {
    applied = hubStore_->AwaitApplyData(batch.data.get(), batch.time);
  } catch (const ConflictExtendedException& conflict) {
    ORVIK_LOG_DEBUG(*this, "Conflict during remote update!");
    conflicts = conflict.GetConflicts();
    rejected = true;
  }
  if (!rejected) {
    if (!AwaitOutstandingFetches()) {
      return false;
    }
    if (!batch.hasOfflineData) {
      CheckRemoteTime(applied.time);
    }
    if (batch.hasOfflineData) {
      return StampOfflineData(*batch.data);
    }
    Performance().totalPushedKeys += count;
    times_.ourTimeRemote = batch.newTime;
    return !stopRequested_ && batch.more;
  }
  std::vector<BoxedKey> keys;
  for (const BoxedKeyValue& conflict : conflicts) {
    keys.emplace_back(conflict.GetKey());
  }
  {
    gaveWay_.emplace();
    ScopedAction resolved([this] { gaveWay_.reset(); });
    ApplyConflictResolution(std::move(conflicts));
    DropRefusedValues(keys);
  }
  // A change the resolution left in place would be rejected again by every
  // further push of this cycle: leave it to the next cycle.
  if (IsStillPending(keys, ourLimit)) {
    return false;
  }
  return AwaitOutstandingFetches() && !stopRequested_;
}

bool ClientSynchronizer::IsStillPending(const std::vector<BoxedKey>& keys, const Version& ourLimit) {
  StageAccessor* accessor = GetLowerAccessor();
  if (accessor == nullptr) {
    return false;
  }
  for (const BoxedKey& key : keys) {
    std::unique_ptr<StageIterator> stored =
        accessor->GetIterator(StageQuery(BoxedRange(key, key), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    stored->MoveFirst();
    if (!stored->IsValid() || !IsDirty(stored->GetValue())) {
      continue;
    }
    const std::optional<Version> mTime = stored->GetValue().GetThirdElement();
    if (mTime && !(ourLimit < *mTime)) {
      return true;
    }
  }
  return false;
}

void ClientSynchronizer::AwaitPushesOut() {
  while (pushesOut_ != 0 && pushesEnded_ != nullptr) {
    pushesEnded_->Await();
  }
}

bool ClientSynchronizer::HoldsUnsentChanges(const std::vector<TupleRange>& ranges) {
  StageAccessor* accessor = GetLowerAccessor();
  if (accessor == nullptr) {
    return false;
  }
  // Opened without the hub, the store knows ourTimeRemote only from the
  // hub: a restarted node that asks what its former run left unsent before
  // its first cycle would count every change it ever sent. A hub that does
  // not answer leaves the answer to that count (KnowsSyncTime tells).
  if (!ourTimeRemoteKnown_ && hubStore_ != nullptr) {
    try {
      CatchUpWithHub();
    } catch (const std::exception& e) {
      ORVIK_LOG_DEBUG(*this, "This node's time at the hub is not known yet: " << e.what());
    }
  }
  for (const TupleRange& range : ranges) {
    const std::unique_ptr<StageIterator> stored =
        accessor->GetIterator(StageQuery(BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    for (stored->MoveFirst(); stored->IsValid(); stored->MoveNext()) {
      if (IsDirty(stored->GetValue())) {
        ORVIK_LOG_DEBUG(*this, "Unsent: " << stored->GetKey().ToString() << " : " << stored->GetValue().ToString()
                                          << " past " << times_.ourTimeRemote);
        return true;
      }
    }
  }
  return false;
}

void ClientSynchronizer::RequestGC() {
  ResumableActor* actor = ResumableActorHostBase::currentActor;
  if (actor == nullptr) {
    return;
  }
  static_cast<void>(CallAsyncDelayed(*actor, actor->GetCurrentPriority(), 0, actor->GetSelf().lock(),
                                     &MetaStoreGCControl::PerformGC, uint64_t{0}));
}

bool ClientSynchronizer::AwaitOutstandingFetches() {
  if (cacheStage_ == nullptr) {
    return true;
  }
  return ExecuteSafe([this] {
    cacheStage_->AwaitOutstandingFetches();
    return true;
  });
}

void ClientSynchronizer::TraceFetchResult(const char* name, FetchResult& result) {
  if (!IsEnabled(LogLevel::kTrace)) {
    return;
  }
  ORVIK_LOG_TRACE(*this, name << ": " << result.GetRange());
  StageIterator* entries = result.GetIterator();
  if (entries == nullptr) {
    return;
  }
  for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
    ORVIK_LOG_TRACE(*this,
                    name << "      " << entries->GetKey().ToString() << " : " << entries->GetValue().ToString());
  }
  entries->MoveFirst();
}

bool ClientSynchronizer::PerformGC(uint64_t /*limit*/) {
  if (MetaStoreGCBase* gc = GetGC()) {
    gc->PerformGC(times_.ourTimeRemote);
  }
  return true;
}

void ClientSynchronizer::RegisterGCFilter(const MetaStoreGCFilter& filter) {
  MetaStoreSynchronizer::RegisterGCFilter(filter);
}

MetaStoreGCPerf ClientSynchronizer::GetGCPerf() const {
  MetaStoreGCBase* gc = GetGC();
  return gc != nullptr ? gc->GetStats() : MetaStoreGCPerf();
}
