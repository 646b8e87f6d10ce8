/*
 * Serves reads, commits, index registrations and stored procedures by handing them to the stages
 * below, switching between live keys and the two snapshot key spaces where a snapshot is involved.
 * ConnectStages must run first, because it fills the stage pointers the other calls go through.
 * LoadSnapshots reads the list of snapshots, oldest first, and the version, chain and observer
 * calls work on that list. DeleteSnapshotKeys removes a snapshot's copies in batches and yields
 * the actor after a full one, so the list and the keys may change while it runs.
 */
#include "MetaStore/MetaStoreSnapshot/MetaStoreSnapshot.h"

#include <algorithm>
#include <utility>

#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/SnapshotValidator.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/StageProcHost.h"
#include "MetaStore/MetaStoreSnapshot/SnapshotStageAdapters.h"

namespace {

// A live read of the range with default settings.
StageQuery DefaultQuery(BoxedRange&& range) {
  return StageQuery(std::move(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
}

uint64_t NodeZeroCounter(const SnapshotInfo& info) { return info.version.Get(0); }

// The live key's index entry moved into the snapshot space of the copy.
BoxedKey Rewrap(uint8_t index, uint32_t snapshotId, const ConstBoxedKey& key) {
  // Whatever is not SnapPhys counts as view space, so the index must come from a key that
  // IsSnapshotKey accepted. For snapshot 7 the result is (61, 7, key) or (62, 7, key).
  return index == BoxedIndex::SnapPhys ? MakeSnapshotPhysicalKey(snapshotId, key)
                                       : MakeSnapshotViewKey(snapshotId, key);
}

}  // namespace

// A batch size of 0 is replaced because DeleteSnapshotKeys commits as soon as the update count is
// no longer below it; with 0 it would commit and read from the start again after a single copy.
MetaStoreSnapshot::MetaStoreSnapshot(const Logger& parent, std::unique_ptr<SnapshotConfigBase> config,
                                     const Params& params, int stageFlag)
    : MetaStoreStage(parent, "Snapshot", stageFlag),
      snapshotConfig_(std::move(config)),
      transformBatchSize_(params.transformBatchSize == 0 ? kDefaultTransformBatchSize : params.transformBatchSize),
      snapshotKeyFilter_(params.snapshotKeyFilter) {}

MetaStoreSnapshot::~MetaStoreSnapshot() = default;

void MetaStoreSnapshot::ConnectStages() {
  MetaStoreStage::ConnectStages();
  MetaStoreStage* lower = GetLowerStage();
  lowerIndexControl_ = FindStage<StageIndexControl>(lower);
  lowerAccessor_ = FindStage<StageAccessor>(lower);
  lowerUpdater_ = FindStage<MetaStoreUpdater>(lower);
  lowerStoredProc_ = FindStage<StageStoredProc>(lower);
  lowerUpgradeProcedure_ = FindStage<StageUpgradeProcedure>(lower);
  // Reads and commits use these two pointers without a test, so a pipeline lacking either fails
  // here and not at its first call. The index calls do test their own pointer.
  if (lowerAccessor_ == nullptr || lowerUpdater_ == nullptr) {
    ORVIK_THROW(InternalErrorException("The snapshot stage needs a reading and an updating stage below it."));
  }
}

// ---- Reads ------------------------------------------------------------------------

std::unique_ptr<StageIterator> MetaStoreSnapshot::GetIterator(const StageQuery& query) {
  if (query.snapshotId == kNoSnapshotId) {
    return lowerAccessor_->GetIterator(query);
  }
  const StageQuery view = DefaultQuery(MakeSnapshotViewRange(query.snapshotId, query.range));
  return std::make_unique<SnapshotIteratorAdapter>(lowerAccessor_->GetIterator(view));
}

std::unique_ptr<StageReverseIterator> MetaStoreSnapshot::GetReverseIterator(const StageQuery& query) {
  if (query.snapshotId == kNoSnapshotId) {
    return lowerAccessor_->GetReverseIterator(query);
  }
  ORVIK_THROW(NotImplementedException("Reverse iterator not implemented for snapshots!"), query.range.ToString());
}

// ---- Updates ----------------------------------------------------------------------

void MetaStoreSnapshot::PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  lowerUpdater_->PrepareUpdates(updates);
}

void MetaStoreSnapshot::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  lowerUpdater_->CommitUpdates(updates);
}

void MetaStoreSnapshot::Flush() { lowerUpdater_->Flush(); }

// ---- Indexes ------------------------------------------------------------------------

void MetaStoreSnapshot::RegisterIndex(const StageIndexBuilder& builder) {
  if (lowerIndexControl_ == nullptr) {
    return;
  }
  StageIndexBuilder wrapped;
  // Both lambdas hold copies of the builder's functions and of the filter, so they do not depend
  // on the caller's builder staying alive.
  wrapped.keyFilter = [isIndexKey = builder.keyFilter](const ConstBoxedKey& key) {
    return IsSnapshotKey(key) ? isIndexKey(UnwrapSnapshotKeyView(key)) : isIndexKey(key);
  };
  wrapped.entryBuilder = [makeEntry = builder.entryBuilder, filter = snapshotKeyFilter_](
                             const ConstBoxedKey& key, const ConstBoxedValue& value) -> BoxedKeyValue {
    if (!IsSnapshotKey(key)) {
      return makeEntry(key, value);
    }
    // The live entry is built first and wrapped again afterwards, so an index builder needs to
    // know nothing of snapshots. If K has the index entry E, the copy (61, 7, K) gets (61, 7, E).
    // The filter judges the entry's key and value here, not K.
    BoxedKeyValue entry = makeEntry(UnwrapSnapshotKeyView(key), value);
    // Only App entries have a snapshot space; an entry the filter refuses
    // is not kept for snapshots either.
    if (!entry.HasInnerKey() || entry.GetIndexId() != BoxedIndex::App ||
        (filter && !filter(entry.GetKey(), entry.GetValue()))) {
      return BoxedKeyValue();
    }
    return BoxedKeyValue(Rewrap(key.GetIndexId(), GetSnapshotKeyId(key), entry.GetKey()),
                         BoxedValue(entry.GetValue()));
  };
  lowerIndexControl_->RegisterIndex(wrapped);
}

bool MetaStoreSnapshot::IsIndexRange(const BoxedRange& range) {
  return lowerIndexControl_ != nullptr && lowerIndexControl_->IsIndexRange(range);
}

// ---- Stored procedures ----------------------------------------------------------------

StageProcResult MetaStoreSnapshot::InvokeProc(const ProcParams& params, ProcOrigin origin) {
  StageProcResult result = lowerStoredProc_->InvokeProc(params, origin);
  // The first range decides for the whole result, so the data sets must lie either all in snapshot
  // space or all in live space. An empty result is returned before front() is called.
  if (origin == ProcOrigin::ClientSynchronizer || result.results.empty() ||
      !IsSnapshotKey(result.results.front().GetRange().GetBegin())) {
    return result;
  }
  std::vector<FetchResult> translated;
  translated.reserve(result.results.size());
  for (FetchResult& fetched : result.results) {
    const BoxedRange& range = fetched.GetRange();
    std::unique_ptr<StageIterator> entries;
    if (StageIterator* source = fetched.GetIterator()) {
      // With both limits at their maximum the whole source is copied, since the source iterator
      // belongs to `fetched` and goes away when the results are replaced below. A data set without
      // an iterator keeps a null one.
      entries = std::make_unique<StagePersistentIterator>(MakeUnwrappingSource(source),
                                                          StagePersistentIterator::Limits{UINT64_MAX, UINT64_MAX});
    }
    translated.emplace_back(BoxedRange(UnwrapSnapshotKey(range.GetBegin()), UnwrapSnapshotKey(range.GetEnd())),
                            std::move(entries), Tuple(fetched.GetTuple()));
    translated.back().SetStoreTime(fetched.GetStoreTime());
  }
  result.results = std::move(translated);
  return result;
}

void MetaStoreSnapshot::RegisterProcedure(const std::string& name, const StageProcDefinition& definition) {
  auto* control = FindStage<StageProcControl>(GetLowerStage());
  if (control == nullptr) {
    ORVIK_THROW(InvalidStateException("No StageProcControl under snapshots!"));
  }
  // The definition is captured by value because it runs after this call has returned. The wrapping
  // context lives on the stack for one run, so a procedure must not keep the pointer it receives.
  control->RegisterProcedure(name, [definition](StageProcContext* context, const ProcParams& params) {
    SnapshotProcContext snapshotContext(context);
    definition(&snapshotContext, params);
  });
}

void MetaStoreSnapshot::DropKeys(const StageQuery& query) {
  // The filter takes a value too, and a range bound has none, so it is given an empty one. The
  // verdict rests on the two bounds alone.
  const BoxedValue deleted;
  if (IsSnapshottedKey(query.range.GetBegin(), deleted) || IsSnapshottedKey(query.range.GetEnd(), deleted)) {
    ORVIK_THROW(NotImplementedException("DropKeys for snapshotted keys is not implemented"));
  }
  lowerUpgradeProcedure_->DropKeys(query);
}

bool MetaStoreSnapshot::IsSnapshottedKey(const ConstBoxedKey& key, const ConstBoxedValue& value) const {
  return key.GetIndexId() == BoxedIndex::App && (!snapshotKeyFilter_ || snapshotKeyFilter_(key, value));
}

// ---- The list -------------------------------------------------------------------------

void MetaStoreSnapshot::LoadSnapshots() {
  if (snapshotsLoaded_) {
    return;
  }
  ReadSnapshotList();
  // Set after the read, so that a read which throws is tried again by the next call.
  snapshotsLoaded_ = true;
}

void MetaStoreSnapshot::ReadSnapshotList() {
  snapshots_ = snapshotConfig_->ReadSnapshots();
  // Other code relies on oldest first: GetSnapshotChain takes the rest of the list as the newer
  // snapshots, and the server stage searches from the back for the latest one.
  std::sort(snapshots_.begin(), snapshots_.end(),
            [](const SnapshotInfo& a, const SnapshotInfo& b) { return NodeZeroCounter(a) < NodeZeroCounter(b); });
  ORVIK_LOG_INFO(*this, "Loaded " << snapshots_.size() << " snapshots");
}

void MetaStoreSnapshot::AddSnapshot(const SnapshotInfo& info) {
  snapshots_.push_back(info);
  ORVIK_LOG_DEBUG(*this, "Snapshot " << info.id << " added");
}

void MetaStoreSnapshot::UpdateSnapshot(const SnapshotInfo& info) {
  const auto found = FindSnapshotById(info.id, snapshots_);
  if (found == snapshots_.end()) {
    AddSnapshot(info);
    return;
  }
  *found = info;
  ORVIK_LOG_DEBUG(*this, "Snapshot " << info.id << " updated");
}

SnapshotInfo MetaStoreSnapshot::RemoveSnapshot(SnapshotList::iterator position) {
  // Copied before the erase, which invalidates the iterator.
  SnapshotInfo removed = *position;
  snapshots_.erase(position);
  ORVIK_LOG_DEBUG(*this, "Snapshot " << removed.id << " removed");
  removed.state = static_cast<uint8_t>(SnapshotState::DELETED);
  return removed;
}

SnapshotInfo MetaStoreSnapshot::RemoveSnapshot(uint32_t id) {
  const auto found = FindSnapshotById(id, snapshots_);
  if (found == snapshots_.end()) {
    // The id 0 in this empty record tells callers that nothing was removed.
    return SnapshotInfo();
  }
  return RemoveSnapshot(found);
}

std::vector<uint32_t> MetaStoreSnapshot::GetSnapshotIds() const {
  std::vector<uint32_t> ids;
  ids.reserve(snapshots_.size());
  for (const SnapshotInfo& info : snapshots_) {
    ids.push_back(info.id);
  }
  return ids;
}

Version MetaStoreSnapshot::GetSnapshotVersion(uint32_t id) {
  const auto found = FindSnapshotById(id, snapshots_);
  if (found == snapshots_.end()) {
    ORVIK_THROW(SnapshotDoesNotExistException("Snapshot does not exist", id));
  }
  // Counters of other nodes are left out: a record with 120 for node 0 gives Version(0, 120).
  return Version(0, NodeZeroCounter(*found));
}

std::vector<uint32_t> MetaStoreSnapshot::GetSnapshotChain(uint32_t id) {
  ORVIK_PROFILE_FUNCTION();
  std::vector<uint32_t> chain;
  // In the list 3, 5, 8 the chain of 5 is 5, 8. The newer ids matter because a changed value is
  // copied into the newest snapshot of that moment, so a value that 5 saw may be stored under 8.
  for (auto it = FindSnapshotById(id, snapshots_); it != snapshots_.end(); ++it) {
    chain.push_back(it->id);
  }
  return chain;
}

// ---- Observers ------------------------------------------------------------------------

std::vector<MetaStoreSnapshot::SnapshotEntry> MetaStoreSnapshot::RegisterSnapshotHandler(
    std::shared_ptr<Handler> handler) {
  const bool known =
      std::any_of(observers_.begin(), observers_.end(),
                  [&](const std::shared_ptr<Handler>& observer) { return observer->IsSame(handler.get()); });
  if (!known) {
    observers_.push_back(std::move(handler));
  }
  std::vector<SnapshotEntry> entries;
  entries.reserve(snapshots_.size());
  for (const SnapshotInfo& info : snapshots_) {
    entries.push_back(SnapshotEntry{info, true});
  }
  return entries;
}

void MetaStoreSnapshot::DeregisterSnapshotHandler(std::shared_ptr<Handler> handler) {
  const auto found =
      std::find_if(observers_.begin(), observers_.end(),
                   [&](const std::shared_ptr<Handler>& observer) { return observer->IsSame(handler.get()); });
  if (found != observers_.end()) {
    observers_.erase(found);
  }
}

void MetaStoreSnapshot::NotifyObservers(SnapshotEntry entry) {
  // A copy of the list: a handler may deregister while it is told.
  const std::deque<std::shared_ptr<Handler>> observers = observers_;
  // A handler deregistered during the round is still called, and one that throws keeps the later
  // ones from being told.
  for (const std::shared_ptr<Handler>& observer : observers) {
    observer->Handle(entry);
  }
}

// ---- Removing a snapshot's copies -----------------------------------------------------

void MetaStoreSnapshot::DeleteSnapshotKeys(uint32_t id, const OnSnapshotKey& onKey,
                                           const std::function<void()>& afterBatch) {
  const StageQuery query = DefaultQuery(MakeSnapshotCopiesRange(id));
  ORVIK_LOG_TRACE(*this, "Deleting snapshot " << id << "'s keys ...");
  std::unique_ptr<StageIterator> iterator = lowerAccessor_->GetIterator(query);
  MetaStoreUpdates batch;
  // The iterator is released before the commit changes the keys it reads. The batch goes straight
  // to the updater below and not through this object's own CommitUpdates, so the server's
  // copy-on-write step does not run for it.
  auto commit = [&] {
    iterator.reset();
    const std::vector<MetaStoreUpdates*> sets{&batch};
    lowerUpdater_->CommitUpdates(sets);
    batch.Clear();
    afterBatch();
  };
  while (iterator->IsValid()) {
    BoxedKeyValue copy(iterator->GetKey(), iterator->GetValue());
    if (IsIndexRange(BoxedRange::Prefix(copy.GetKey()))) {
      ORVIK_LOG_TRACE(*this, "Skipping snapshotted index key " << copy.ToString());
      iterator->MoveNext();
      continue;
    }
    onKey(&batch, copy);
    ORVIK_LOG_TRACE(*this, "Deleting snapshot key " << copy.ToString());
    BoxedValue previous(copy.GetValue());
    batch.AddDelete(BoxedKey(copy.GetKey()), std::move(previous));
    // The count includes what onKey added. When a copy moves to another snapshot it takes a put
    // and a delete, so a limit of 512 is reached after 256 copies; when copies are just deleted,
    // after 512.
    if (batch.GetCount() < transformBatchSize_) {
      iterator->MoveNext();
      continue;
    }
    ORVIK_LOG_TRACE(*this, "Commiting " << batch.GetCount()
                                        << " snapshot updates (transformBatchSize=" << transformBatchSize_ << ")");
    commit();
    CurrentActor()->AwaitDelay(0);
    // The committed copies are gone: reading from the start again finds the
    // next ones.
    iterator = lowerAccessor_->GetIterator(query);
  }
  // If a full batch took the last copy, nothing is left here and afterBatch does not run again.
  if (!batch.IsEmpty()) {
    ORVIK_LOG_TRACE(*this, "Commiting " << batch.GetCount() << " snapshot updates");
    commit();
  }
  ORVIK_LOG_TRACE(*this, "Deleted all of snapshot " << id << "'s keys.");
}
