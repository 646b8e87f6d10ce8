// What the client synchroniser does with the data that passes it: fetched
// key ranges, the sync times stamped on local commits, the sync-time index of
// this node's changes, offline changes and rejected pushes.
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "MetaStore/Common/VersionStageInterfaces.h"
#include "MetaStore/Common/VersionState.h"
#include "MetaStore/MetaStore/MetaStoreRangeUpdater.h"
#include "MetaStore/MetaStoreSynchronizer/ClientSynchronizer.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"

namespace {

MetaStoreUpdater& Require(MetaStoreUpdater* updater) {
  if (updater == nullptr) {
    ORVIK_THROW(InternalErrorException("No stage below the synchroniser"), "MetaStoreUpdater");
  }
  return *updater;
}

constexpr uint8_t kCommitBeforeHubMark = 1;

BoxedValue MakeCommitBeforeHubValue() {
  Tuple value;
  value.Append(TupleElement(kCommitBeforeHubMark));
  return BoxedValue(value);
}

bool IsOfflineValue(const ConstBoxedValue& value) {
  const std::optional<Version> sTime = value.GetSecondElement();
  return sTime && sTime->IsNil();
}

}  // namespace

BoxedKey MakeCommitBeforeHubKey(const ConstBoxedKey& appKey) {
  Tuple inner;
  inner.Append(TupleElement(kCommitBeforeHubMark));
  inner.Append(TupleElement(appKey.GetBoxedTuple()));
  return BoxedKey(BoxedIndex::HubTimeClient, inner);
}

BoxedRange MakeCommitsBeforeHubRange() {
  Tuple begin;
  begin.Append(TupleElement(kCommitBeforeHubMark));
  begin.Append(TupleElement::Min());
  Tuple end;
  end.Append(TupleElement(kCommitBeforeHubMark));
  end.Append(TupleElement::Max());
  return BoxedRange(BoxedKey(BoxedIndex::HubTimeClient, begin), BoxedKey(BoxedIndex::HubTimeClient, end));
}

StageIndexBuilder CreateClientSyncTimeIndexBuilder(NodeId node) {
  StageIndexBuilder builder;
  builder.keyFilter = [](const ConstBoxedKey& key) { return key.GetIndexId() == BoxedIndex::SyncTimeIndex; };
  builder.entryBuilder = [node](const ConstBoxedKey& key, const ConstBoxedValue& value) {
    if (key.GetIndexId() != BoxedIndex::App) {
      return BoxedKeyValue();
    }
    const std::optional<Version> mTime = value.GetThirdElement();
    if (!mTime || mTime->GetNodeId() != node) {
      return BoxedKeyValue();
    }
    const TupleElement time(*mTime);
    const TupleElement indexed(key.GetBoxedTuple());
    // Every local put builds one entry: sized once, not grown per element.
    Tuple inner;
    inner.Reserve(time.GetSerializedSize() + indexed.GetSerializedSize());
    inner.Append(time);
    inner.Append(indexed);
    // The readers of the index (time updates, the collector) unbox the
    // entry's value to get the indexed value back.
    return BoxedKeyValue(BoxedKey(BoxedIndex::SyncTimeIndex, inner), BoxedValue(value.GetBoxedTuple()));
  };
  return builder;
}

FetchResult ClientSynchronizer::FetchData(const FetchQuery& query) {
  ORVIK_LOG_DEBUG(*this, "FetchData called for range: " << query.range << ", maxKeys=" << query.maxKeys
                                                        << ", maxSize=" << query.maxSize);
  return MetaStoreSynchronizer::FetchData(query);
}

ApplyDataResult ClientSynchronizer::ApplyData(StageKeyRangeData* data, const StageStoreTime& time) {
  ORVIK_LOG_DEBUG(*this, "ApplyData called for range: " << data->GetRange() << " with time: " << time);
  CheckRemoteTime(time);
  // What the hub answered is its data as of its current time: a pull that
  // starts there misses nothing of it.
  if (data->GetRange().GetBegin().GetIndexId() != BoxedIndex::SyncTimeIndex) {
    NoteHeldSince(time.current);
  }
  return MetaStoreSynchronizer::ApplyData(data, time);
}

ApplyDataResult ClientSynchronizer::ApplyDataUpdates(StageKeyRangeData* data) {
  const ApplyRangeRequest request(*this, *this, *conflictDetector_);
  if (data->GetIterator() != nullptr) {
    data->GetIterator()->MoveFirst();
  }
  MetaStoreUpdates updates;
  if (data->GetIterator() != nullptr) {
    updates = MetaStoreUpdates(*data);
  } else {
    updates.SetOrigin(MetaStoreUpdates::UpdateOrigin::RemoteData);
    updates.SetRange(data->GetRange());
  }
  Require(GetLowerUpdater()).PrepareUpdates({&updates});
  const bool conflicted = request.FilterRangeUpdates(&updates);
  if (MetaStoreRangeUpdater* ranges = GetLowerRangeUpdater()) {
    RangeUpdates registered;
    RangeUpdate update;
    update.operation = RangeUpdate::kAdd;
    update.range = data->GetRange();
    registered.push_back(std::move(update));
    ranges->UpdateRanges(registered, &updates);
  }
  Require(GetPipelineUpdater()).CommitUpdates({&updates});
  NotifyRangeUpdates(updates);
  ApplyDataResult result;
  const StoreTime time = GetStoreTime();
  result.time = StageStoreTime(time.start, time.current);
  result.hasConflicts = conflicted;
  return result;
}

void ClientSynchronizer::NotifyRangeUpdates(const MetaStoreUpdates& updates) {
  auto* provider = FindStage<MetaStoreNotificationProvider>(GetTopStage());
  if (provider == nullptr) {
    return;
  }
  // Observers of cached keys (and the stage observer) hear of every change
  // with its previous value; observers of all keys only of deletions of
  // values older than the last point from which the hub's history is
  // complete.
  for (const std::shared_ptr<MetaStoreUpdate>& record :
       provider->CollectNotifications(updates, true, std::nullopt)) {
    NotifyObservers({record}, {});
  }
  const Version staleBefore = staleDetector_->GetLastRemoteStartTime();
  const MetaStoreNotificationProvider::UpdateFilter oldDeletions = [staleBefore](const MetaStoreUpdate& update) {
    if (update.IsPut()) {
      return false;
    }
    Version sTime;
    if (update.GetPreviousValue()) {
      sTime = update.GetPreviousValue()->GetSecondElement().value_or(Version());
    }
    return sTime < staleBefore;
  };
  for (const std::shared_ptr<MetaStoreUpdate>& record :
       provider->CollectNotifications(updates, false, oldDeletions)) {
    NotifyObservers({}, {record});
  }
}

void ClientSynchronizer::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  for (MetaStoreUpdates* set : updates) {
    const MetaStoreUpdates::UpdateOrigin origin = set->GetOrigin();
    if (origin == MetaStoreUpdates::UpdateOrigin::Local ||
        origin == MetaStoreUpdates::UpdateOrigin::ConflictResolution) {
      StampSyncTimes(*set);
    }
  }
  if (ourTimeRemoteKnown_) {
    MetaStoreSynchronizer::CommitUpdates(updates);
    return;
  }
  CommitNotingCommitsBeforeHub(updates);
}

void ClientSynchronizer::CommitNotingCommitsBeforeHub(const std::vector<MetaStoreUpdates*>& updates) {
  // Whether each App key ends up holding a value this node committed.
  std::map<BoxedKey, bool> committedHere;
  for (const MetaStoreUpdates* set : updates) {
    const MetaStoreUpdates::UpdateOrigin origin = set->GetOrigin();
    const bool local = origin == MetaStoreUpdates::UpdateOrigin::Local ||
                       origin == MetaStoreUpdates::UpdateOrigin::ConflictResolution;
    for (const MetaStoreUpdate& update : *set) {
      if (update.GetKey().GetIndexId() != BoxedIndex::App) {
        continue;
      }
      const std::optional<Version> mTime = update.IsDelete() ? std::nullopt : update.GetValue().GetThirdElement();
      committedHere[update.GetKey()] = local && mTime && mTime->GetNodeId() == GetNodeId();
    }
  }
  // The notes go in with the commits they note: a restart in between would
  // leave a commit below the hub's time with no note to stamp it anew. A
  // new store, which had stamped nothing before this Open, keeps them in
  // memory only and writes no more than before: nothing it commits lies
  // below the hub's time for it. A store this start reset opens at time 0
  // as well, and is told.
  MetaStoreUpdates notes;
  if (ownTimeAtOpen_.GetCounter() != 0 || localStateReset_) {
    for (const auto& [key, here] : committedHere) {
      const bool noted = keysCommittedBeforeHub_.contains(key);
      if (here && !noted) {
        notes.AddPut(MakeCommitBeforeHubKey(key), MakeCommitBeforeHubValue());
      } else if (!here && noted) {
        notes.AddDelete(MakeCommitBeforeHubKey(key));
      }
    }
  }
  if (!notes.IsEmpty()) {
    Require(GetLowerUpdater()).PrepareUpdates({&notes});
  }
  CommitUpdatesWith(updates, &notes);
  for (const auto& [key, here] : committedHere) {
    if (here) {
      keysCommittedBeforeHub_.insert(key);
    } else {
      keysCommittedBeforeHub_.erase(key);
    }
  }
}

void ClientSynchronizer::LoadCommitsBeforeHub() {
  keysCommittedBeforeHub_.clear();
  StageAccessor* accessor = GetLowerAccessor();
  if (accessor == nullptr) {
    ORVIK_THROW(InternalErrorException("No stage below the synchroniser"), "StageAccessor");
  }
  std::unique_ptr<StageIterator> notes =
      accessor->GetIterator(StageQuery(MakeCommitsBeforeHubRange(), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  for (notes->MoveFirst(); notes->IsValid(); notes->MoveNext()) {
    if (notes->GetValue().IsDeleted()) {
      continue;
    }
    const ConstBoxedKey key = GetIndexedKey(notes->GetKey());
    if (!key.IsBad() && key.GetIndexId() == BoxedIndex::App) {
      keysCommittedBeforeHub_.insert(BoxedKey(key));
    }
  }
}

void ClientSynchronizer::ForgetCommitsBeforeHub(const std::set<BoxedKey>& keys) {
  if (keys.empty()) {
    return;
  }
  MetaStoreUpdates forgotten;
  for (const BoxedKey& key : keys) {
    forgotten.AddDelete(MakeCommitBeforeHubKey(key));
  }
  MetaStoreUpdater& lower = Require(GetLowerUpdater());
  lower.PrepareUpdates({&forgotten});
  lower.CommitUpdates({&forgotten});
}

void ClientSynchronizer::RestampCommitsBeforeHub(const Version& hubTime) {
  // Stamped from the local counter alone, these commits lie at or below the
  // hub's time for this node when that counter was behind (a copy of the
  // store put back, a reset): the push starts above that time, and the
  // collector and the conflict detector take them for pushed. Only what
  // this node committed itself is stamped anew: a value fetched from the
  // hub meanwhile may carry this node's time too, and the hub has it.
  if (keysCommittedBeforeHub_.empty() || versionStage_ == nullptr) {
    ForgetCommitsBeforeHub(std::exchange(keysCommittedBeforeHub_, {}));
    return;
  }
  // Kept until every commit went in: a failure leaves them to the next try,
  // which skips those already stamped above the hub's time.
  const std::set<BoxedKey> keys = keysCommittedBeforeHub_;
  StageAccessor* accessor = GetLowerAccessor();
  MetaStoreUpdater* pipeline = GetPipelineUpdater();
  if (accessor == nullptr || pipeline == nullptr) {
    ORVIK_THROW(InternalErrorException("The synchroniser's stages are not connected"));
  }
  // By the time each was committed with: each commit goes out whole, in
  // the order it was made.
  std::map<Version, MetaStoreUpdates> commits;
  for (const BoxedKey& key : keys) {
    std::unique_ptr<StageIterator> stored =
        accessor->GetIterator(StageQuery(BoxedRange(key, key), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    stored->MoveFirst();
    if (!stored->IsValid()) {
      continue;
    }
    BoxedValue value = BoxedValue::FromConstBoxedValue(stored->GetValue());
    const std::optional<Version> mTime = value.GetThirdElement();
    if (!mTime || mTime->GetNodeId() != GetNodeId() || hubTime < *mTime) {
      continue;
    }
    MetaStoreUpdates& commit = commits[*mTime];
    if (IsVerDeleted(value)) {
      // Deleted again: the version stage makes it a deletion record of the
      // stored content with the new time.
      commit.AddDelete(BoxedKeyValue(BoxedKey(key), BoxedValue()));
      continue;
    }
    value.ClearThirdElement();
    commit.AddPut(BoxedKey(key), std::move(value));
  }
  uint64_t restamped = 0;
  for (auto& [mTime, commit] : commits) {
    pipeline->PrepareUpdates({&commit});
    // A key changed since it was read above (the preparation may wait for
    // a fetch) holds a newer commit, stamped above the hub's time already.
    const Version committed = mTime;
    commit.EraseIf([&committed](const MetaStoreUpdate& update) {
      const std::optional<BoxedValue>& previous = update.GetPreviousValue();
      return !previous || previous->GetThirdElement() != committed;
    });
    if (commit.IsEmpty()) {
      continue;
    }
    restamped += commit.GetCount();
    pipeline->CommitUpdates({&commit});
  }
  // The notes go only once every commit went in: a restart before would
  // find what is left to stamp by them.
  ForgetCommitsBeforeHub(keys);
  keysCommittedBeforeHub_.clear();
  if (restamped != 0) {
    ORVIK_LOG_WARNING(*this, "Stamped anew " << restamped << " changes this node made at or below the hub's time "
                                             << hubTime << " for it before it knew that time");
  }
}

void ClientSynchronizer::StampSyncTimes(MetaStoreUpdates& updates) const {
  const bool resolution = updates.GetOrigin() == MetaStoreUpdates::UpdateOrigin::ConflictResolution;
  for (MetaStoreUpdate& update : updates) {
    // A plain delete writes no value to stamp.
    if (update.GetKey().GetIndexId() != BoxedIndex::App || update.IsDelete()) {
      continue;
    }
    if (resolution && update.GetValue().GetSecondElement()) {
      continue;
    }
    if (update.GetPreviousValue()) {
      // A changed value keeps the hub time of the value it replaces.
      if (std::optional<Version> sTime = update.GetPreviousValue()->GetSecondElement()) {
        update.GetValue().SetSecondElement(*sTime);
      }
      continue;
    }
    update.GetValue().SetSecondElement(offlineMode_ ? Version() : times_.hubTimeLocal);
  }
}

StageIndexBuilder ClientSynchronizer::CreateSyncTimeIndexBuilder() {
  return CreateClientSyncTimeIndexBuilder(GetNodeId());
}

bool ClientSynchronizer::AcceptKey(const ConstBoxedKey& /*key*/, const FetchQuery& /*query*/) { return true; }

MetaStoreSynchronizer::UpdateKeyComparison ClientSynchronizer::DetectConflict(const MetaStoreUpdate& update,
                                                                              Version* remoteTime) const {
  if (conflictDetector_ == nullptr) {
    ORVIK_THROW(InternalErrorException("The synchroniser's stages are not connected"));
  }
  return conflictDetector_->DetectConflict(update, remoteTime);
}

bool ClientSynchronizer::IsDirty(const ConstBoxedValue& storedValue) const {
  const std::optional<Version> mTime = storedValue.GetThirdElement();
  if (!mTime || mTime->GetNodeId() != GetNodeId()) {
    return false;
  }
  return times_.ourTimeRemote < *mTime;
}

bool ClientSynchronizer::HasDirtyData() const {
  const Version modTime = modTimeStage_ != nullptr ? modTimeStage_->GetModTime() : Version(GetNodeId(), 0);
  return modTime != times_.ourTimeRemote;
}

Version ClientSynchronizer::GetOurTime() {
  return modTimeStage_ != nullptr ? modTimeStage_->GetModTime() : Version(GetNodeId(), 0);
}

bool ClientSynchronizer::HasOfflineData(FetchResult& result) {
  StageIterator* entries = result.GetIterator();
  if (entries == nullptr) {
    return false;
  }
  ScopedAction rewind([entries] { entries->MoveFirst(); });
  for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
    if (IsOfflineValue(ConstBoxedValue::Parse(entries->GetValue().Unbox()))) {
      return true;
    }
  }
  return false;
}

bool ClientSynchronizer::StampOfflineData(FetchResult& batch) {
  if (times_.hubTimeLocal.IsNil()) {
    // Stamping with the zero Version would leave the data offline and the
    // push would send it again without end.
    ORVIK_LOG_WARNING(*this, "Offline data cannot be stamped before a hub time is known");
    return false;
  }
  MetaStoreUpdater& lower = Require(GetLowerUpdater());
  StageIterator* entries = batch.GetIterator();
  for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
    const BoxedValue pushed = BoxedValue::FromTuple(entries->GetValue().Unbox());
    if (!IsOfflineValue(pushed)) {
      continue;
    }
    MetaStoreUpdates updates;
    MetaStoreUpdate& update = updates.AddPut(BoxedKey(GetIndexedKey(entries->GetKey())), BoxedValue(pushed));
    lower.PrepareUpdates({&updates});
    const std::optional<BoxedValue>& stored = update.GetPreviousValue();
    // Synchronised meanwhile: no longer offline data.
    if (!stored || !IsOfflineValue(*stored)) {
      continue;
    }
    if (!(*stored == pushed)) {
      update.GetValue() = *stored;
    }
    update.GetValue().SetSecondElement(times_.hubTimeLocal);
    lower.CommitUpdates({&updates});
  }
  entries->MoveFirst();
  return true;
}

void ClientSynchronizer::ApplyConflictResolution(std::vector<BoxedKeyValue> conflicts) {
  auto updates = std::make_unique<MetaStoreUpdates>();
  for (BoxedKeyValue& conflict : conflicts) {
    updates->AddPut(std::move(conflict));
  }
  std::vector<std::unique_ptr<MetaStoreUpdates>> batch;
  batch.push_back(std::move(updates));
  // One transaction through the time-update path, with conflict detection;
  // the hub time it reports is the one already held.
  ApplyTimeUpdatesBatch(std::move(batch), times_.hubTimeLocal, false);
}

void ClientSynchronizer::GaveWayTo(const MetaStoreUpdates& theirs) {
  if (gaveWay_) {
    for (const MetaStoreUpdate& update : theirs) {
      gaveWay_->insert(BoxedKey(update.GetKey()));
    }
  }
}

void ClientSynchronizer::DropRefusedValues(const std::vector<BoxedKey>& keys) {
  // The hub refuses a value without a hub time for any key it holds, and no
  // strategy settled it: the hub's value stands; so does the hub's value of
  // a key whose refused conflict gave way to it. The store takes it only
  // into ranges it holds from the hub, so in a range it writes without ever
  // fetching (the GC markers), ours stayed, and every later push would stop
  // at it. It gives way here; a read of the key asks the hub.
  StageAccessor* accessor = GetLowerAccessor();
  if (accessor == nullptr) {
    ORVIK_THROW(InternalErrorException("No stage below the synchroniser"), "StageAccessor");
  }
  MetaStoreUpdates drops;
  for (const BoxedKey& key : keys) {
    std::unique_ptr<StageIterator> stored =
        accessor->GetIterator(StageQuery(BoxedRange(key, key), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    stored->MoveFirst();
    const bool replaced = gaveWay_ && gaveWay_->contains(key);
    if (stored->IsValid() && (IsOfflineValue(stored->GetValue()) || replaced) && IsDirty(stored->GetValue())) {
      drops.AddDelete(BoxedKeyValue(BoxedKey(key), BoxedValue()));
    }
  }
  if (drops.IsEmpty()) {
    return;
  }
  ORVIK_LOG_WARNING(*this,
                    "Dropping " << drops.GetCount() << " local changes the hub refused, in favour of its values");
  MetaStoreUpdater& lower = Require(GetLowerUpdater());
  lower.PrepareUpdates({&drops});
  lower.CommitUpdates({&drops});
}

bool ClientSynchronizer::HandleConflicts(std::vector<ConflictedKeyPair> conflicts, MetaStoreUpdates* theirs) {
  try {
    return MetaStoreSynchronizer::HandleConflicts(std::move(conflicts), theirs);
  } catch (const std::exception& failure) {
    ReportUnresolvableConflict(failure.what());
  } catch (...) {
    ReportUnresolvableConflict("Failed to resolve conflicts: unknown error");
  }
  return false;
}

void ClientSynchronizer::ReportUnresolvableConflict(const std::string& text) {
  if (unresolvableConflictHandler_) {
    unresolvableConflictHandler_(text);
  }
}
