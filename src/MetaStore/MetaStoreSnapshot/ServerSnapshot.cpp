/*
 * Keeps old values readable by copy-on-write: before a commit passes down, the value a change
 * replaces is added to the same update set as a copy for the newest snapshot, unless it was
 * written after that snapshot. Reads of a snapshot are answered by a view, registered once in
 * Open, that works from the snapshot's version, its own copies and those of newer snapshots.
 * Deleting a snapshot hands the copies its older neighbour still needs to that neighbour and drops
 * the rest. The list must be loaded before snapshots are listed, created or deleted. Creation and
 * deletion add or erase the stored record first, then change the list and tell the observers.
 */
#include "MetaStore/MetaStoreSnapshot/ServerSnapshot.h"

#include <chrono>
#include <optional>
#include <utility>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/MetaStore/MetaStoreView.h"
#include "MetaStore/MetaStoreSnapshot/SnapshotIterator.h"
#include "MetaStore/MetaStoreSynchronizer/SyncTimeProvider.h"
#include "Telemetry/TelemetryActorBase.h"

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

// Trailing, then leading white space removed.
std::string Trim(const std::string& label) {
  std::string trimmed = label;
  // A label of white space alone becomes empty: find_last_not_of returns npos, npos + 1 wraps to
  // 0, and the erase removes everything. The second erase then works on an empty string and
  // changes nothing.
  trimmed.erase(trimmed.find_last_not_of(kWhiteSpace) + 1);
  trimmed.erase(0, trimmed.find_first_not_of(kWhiteSpace));
  return trimmed;
}

StageQuery DefaultQuery(BoxedRange&& range) {
  return StageQuery(std::move(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
}

// A bound of a view range as a live key: the wrapped key, or the whole App
// index on that side when the bound holds no key (a marker, or nothing).
BoxedKey UnwrapBound(const ConstBoxedKey& bound, bool isBegin) {
  // The inner tuple holds the snapshot id, then the wrapped key. The bound (62, 7, key) gives key;
  // (62, 7) has one inner element and gives the start of the App index, or its end when it closes
  // the range.
  const ConstTuple& inner = bound.Unbox();
  if (inner.Size() > 1 && inner.Get(1).GetType() == TupleElementType::Tuple) {
    return UnwrapSnapshotKey(bound);
  }
  const BoxedRange app = BoxedRange::WholeIndex(BoxedIndex::App);
  return isBegin ? app.GetBegin() : app.GetEnd();
}

/// The view entries of one snapshot for one read: the snapshot's merge
/// re-keyed into (62, id, live key).
class SnapshotKeyValueGenerator final : public StageKvGenerator {
 public:
  SnapshotKeyValueGenerator(std::unique_ptr<SnapshotIterator> iterator, uint32_t snapshotId)
      : iterator_(std::move(iterator)), snapshotId_(snapshotId) {}

  BoxedKeyValue Generate(bool restart) override {
    // An empty pair marks the end of the entries. A generator without an iterator returns it at
    // once, which is how a read that names no snapshot shows nothing.
    if (iterator_ == nullptr) {
      return BoxedKeyValue();
    }
    if (restart) {
      iterator_->MoveFirst();
    }
    if (!iterator_->IsValid()) {
      return BoxedKeyValue();
    }
    // Key and value are built before MoveNext, because the iterator then no longer stands on this
    // entry.
    BoxedValue value = BoxedValue::FromConstBoxedValue(iterator_->GetValue());
    BoxedKey key = MakeSnapshotViewKey(snapshotId_, iterator_->GetKey());
    iterator_->MoveNext();
    return BoxedKeyValue(std::move(key), std::move(value));
  }
  uint32_t GetTag() override { return snapshotId_; }

 private:
  std::unique_ptr<SnapshotIterator> iterator_;
  uint32_t snapshotId_;
};

/// Owned (key, value) pairs, read as a plain tuple iterator.
class VectorTupleIteratorWrapper final : public IteratorBase<ConstTuple> {
 public:
  explicit VectorTupleIteratorWrapper(std::vector<std::pair<Tuple, Tuple>> pairs) : pairs_(std::move(pairs)) {}
  bool IsValid() override { return position_ < pairs_.size(); }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  // The index is not checked here or in GetValue, so callers must have seen IsValid() return true.
  ConstTuple GetKey() const override { return pairs_[position_].first; }
  ConstTuple GetValue() const override { return pairs_[position_].second; }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override {
    if (position_ < pairs_.size()) {
      ++position_;
    }
  }

 private:
  std::vector<std::pair<Tuple, Tuple>> pairs_;
  size_t position_ = 0;
};

}  // namespace

ServerSnapshot::ServerSnapshot(const Logger& parent, std::unique_ptr<SnapshotConfigBase> config,
                               const Params& params, int stageFlag)
    : MetaStoreSnapshot(parent, std::move(config), params, stageFlag) {}

ServerSnapshot::~ServerSnapshot() = default;

// ---- Life cycle ---------------------------------------------------------------------

void ServerSnapshot::ConnectStages() {
  MetaStoreSnapshot::ConnectStages();
  stageConfigObserver_ = FindStage<StageConfigObserver>(GetLowerStage());
}

void ServerSnapshot::Open() {
  MetaStoreSnapshot::Open();
  // The flag is not reset by Close, so opening the stage again does not register the view a second
  // time.
  if (!viewRegistered_) {
    RegisterSnapshotView();
  }
}

void ServerSnapshot::RegisterSnapshotView() {
  auto* views = FindStage<StageViewControl>(GetTopStage());
  if (views == nullptr) {
    ORVIK_THROW(InternalErrorException("The snapshot stage needs a view stage in its pipeline."));
  }
  // The callback captures this stage, which must therefore live as long as the view can be read.
  // It looks into the list when it is called, so snapshots created later need no registration of
  // their own.
  views->RegisterView(
      BoxedRange::WholeIndex(BoxedIndex::SnapView),
      [this](TupleKeyStore* /*store*/, const BoxedRange& range) -> std::unique_ptr<StageKvGenerator> {
        const ConstBoxedKey& begin = range.GetBegin();
        const ConstTuple& inner = begin.Unbox();
        if (!IsSnapshotKey(begin) || inner.Size() == 0 || inner.Get(0).GetType() != TupleElementType::UInt32) {
          // A read of no particular snapshot: nothing to show.
          return std::make_unique<SnapshotKeyValueGenerator>(nullptr, kNoSnapshotId);
        }
        const uint32_t id = inner.Get(0).GetUInt32();
        // For an id not in the list the chain is empty and GetSnapshotVersion then throws, so no
        // iterator is built.
        std::vector<uint32_t> chain = GetSnapshotChain(id);
        const Version version = GetSnapshotVersion(id);
        const StageQuery query =
            DefaultQuery(BoxedRange(UnwrapBound(range.GetBegin(), true), UnwrapBound(range.GetEnd(), false)));
        return std::make_unique<SnapshotKeyValueGenerator>(
            std::make_unique<SnapshotIterator>(GetLowerAccessor(), query, id, std::move(chain), version), id);
      });
  viewRegistered_ = true;
}

void ServerSnapshot::Close() {
  // The list is read again by the next Open; the configuration stays for it.
  Snapshots().clear();
  // Without this, LoadSnapshots would return early and the list would stay empty.
  ResetSnapshotsLoaded();
  MetaStoreSnapshot::Close();
}

void ServerSnapshot::SetUp(const MetaStoreSetupParams& params) {
  // Without a factory the listener stays null, and dropped copies go unreported.
  if (params.snapshotKeyListenerFactory) {
    snapshotKeyListener_ = params.snapshotKeyListenerFactory(GetOwner());
  }
}

void ServerSnapshot::Reconfigure(const Config::SettingList& settings) {
  snapshotValidator_.ApplySettings(settings);
  if (stageConfigObserver_ != nullptr) {
    stageConfigObserver_->Reconfigure(settings);
  }
}

void ServerSnapshot::OnSnapshotChanged(SnapshotEntry entry) {
  // Other states are ignored. Applying the same entry twice has no further effect: an update
  // overwrites the record by its id, and removing an unlisted id yields a record with id 0.
  if (entry.info.state == static_cast<uint8_t>(SnapshotState::ACTIVE)) {
    UpdateSnapshot(entry.info);
    ORVIK_LOG_DEBUG(*this, "Snapshot " << entry.info.id << " readable");
  } else if (entry.info.state == static_cast<uint8_t>(SnapshotState::DELETED)) {
    if (RemoveSnapshot(entry.info.id).id != 0) {
      ORVIK_LOG_DEBUG(*this, "Snapshot " << entry.info.id << " no longer readable");
    }
  }
}

uint64_t ServerSnapshot::GetCurrentTime() {
  // This is wall-clock time, which can jump, so the order of snapshots rests on their versions and
  // not on this value.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void ServerSnapshot::EnsureSnapshotsOpened() const {
  if (!AreSnapshotsLoaded()) {
    ORVIK_THROW(InvalidStateException("Snapshots are not opened!"));
  }
}

// ---- Listing ----------------------------------------------------------------------------

SnapshotList ServerSnapshot::ListSnapshots() {
  EnsureSnapshotsOpened();
  return GetSnapshots();
}

SnapshotStats ServerSnapshot::GetSnapshotStats() const {
  EnsureSnapshotsOpened();
  SnapshotStats stats;
  stats.snapshotCount = GetSnapshots().size();
  return stats;
}

// ---- Creating -----------------------------------------------------------------------------

SnapshotList ServerSnapshot::CreateSnapshot(const std::string& label) { return DoCreateSnapshot(label, {}); }

SnapshotList ServerSnapshot::CreateScheduledSnapshot(const std::string& label,
                                                     const boost::uuids::uuid& scheduleId) {
  return DoCreateSnapshot(label, scheduleId);
}

SnapshotList ServerSnapshot::DoCreateSnapshot(const std::string& label, const boost::uuids::uuid& scheduleId) {
  ORVIK_PROFILE_FUNCTION();
  const std::string trimmed = Trim(label);
  // The trimmed label is what gets both checked and stored, so white space around it cannot change
  // the outcome.
  snapshotValidator_.ValidateCreation(trimmed);
  EnsureSnapshotsOpened();
  const auto* clock = FindStage<SyncTimeProvider>(GetTopStage());
  if (clock == nullptr) {
    ORVIK_THROW(InternalErrorException("The snapshot stage needs a sync time in its pipeline."));
  }
  VersionVector version;
  // This sync time is the line the snapshot draws: copy-on-write and deletion compare the times of
  // values with it, and an equal counter still belongs to the snapshot.
  version.Add(clock->GetCurrentSyncTime());
  // Written before the list and the observers learn of the snapshot, so a failed write leaves both
  // as they were.
  const SnapshotInfo info = GetSnapshotConfig()->WriteNewSnapshot(trimmed, version, GetCurrentTime(), scheduleId);
  ORVIK_LOG_INFO(*this, "Snapshot " << info.id << " (" << info.label << ") created.");
  ORVIK_LOG_DEBUG(*this, "Snapshot version: " << version);
  SendCreationTelemetry(scheduleId);
  AddSnapshot(info);
  NotifyObservers(SnapshotEntry{info, true});
  return ListSnapshots();
}

void ServerSnapshot::SendCreationTelemetry(const boost::uuids::uuid& scheduleId) {
  ResumableActor* actor = nullptr;
  // CurrentActor throws when called outside an actor. The snapshot is already stored at this
  // point, so the case is logged and creation goes on without the event.
  try {
    actor = CurrentActor();
  } catch (const InternalErrorException&) {
    ORVIK_LOG_WARNING(LoggingSystem::Instance(),
                      "Telemetry attempted without access to actor system. This is not possible.");
    return;
  }
  const ActorRef telemetry = actor->FindActor("TelemetryActor");
  if (!telemetry) {
    return;
  }
  Poco::JSON::Object::Ptr data = new Poco::JSON::Object();
  // CreateSnapshot passes an empty schedule id, which is nil and therefore counts as manual.
  data->set("trigger", scheduleId.is_nil() ? "Manual" : "Automatic");
  SendCall(telemetry, &TelemetryActorBase::SendEvent, std::string("SnapshotGenerated"), JsonObjectPtr(data),
           std::optional<std::string>());
}

// ---- Copy-on-write ------------------------------------------------------------------------

void ServerSnapshot::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  // Must run before the commit: the copies join the caller's sets, so that a change and the old
  // value it replaces are committed together.
  SnapshotUpdates(updates);
  MetaStoreSnapshot::CommitUpdates(updates);
}

const SnapshotInfo* ServerSnapshot::GetLatestSnapshot() const {
  const SnapshotList& snapshots = GetSnapshots();
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    // A snapshot being deleted gets no new copies, so commits that run between the batches of its
    // deletion do not refill it. The returned pointer refers into the list and holds until the
    // list changes.
    if (it->state != static_cast<uint8_t>(SnapshotState::DELETING)) {
      return &*it;
    }
  }
  return nullptr;
}

void ServerSnapshot::SnapshotUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  const SnapshotInfo* latest = GetLatestSnapshot();
  if (latest == nullptr) {
    return;
  }
  for (MetaStoreUpdates* set : updates) {
    // Copies are gathered first and inserted after the loop, because inserting into the set while
    // walking it would disturb the walk. An update without a previous value has nothing to copy.
    std::vector<BoxedKeyValue> copies;
    for (const MetaStoreUpdate& update : *set) {
      const std::optional<BoxedValue>& previous = update.GetPreviousValue();
      if (!previous || !ShouldCopyLiveValue(*latest, update.GetKey(), *previous)) {
        continue;
      }
      ORVIK_LOG_TRACE(*this, "Moving live key " << update.GetKey() << " to snapshot " << latest->id);
      BoxedKey copyKey = MakeSnapshotPhysicalKey(latest->id, update.GetKey());
      ORVIK_LOG_TRACE(*this, "Put snapshot key " << copyKey);
      copies.emplace_back(std::move(copyKey), BoxedValue(*previous));
    }
    for (BoxedKeyValue& copy : copies) {
      set->Insert(MetaStoreUpdate::Put(std::move(copy.GetKey()), std::move(copy.GetValue())));
    }
  }
}

bool ServerSnapshot::ShouldCopyLiveValue(const SnapshotInfo& latest, const ConstBoxedKey& key,
                                         const ConstBoxedValue& previous) {
  if (!ShouldSnapshotKey(key, previous)) {
    return false;
  }
  // A value written after the newest snapshot is not what it saw: a key
  // changed again is copied once, with the value from before the snapshot.
  const Version syncTime = *previous.GetSecondElement();
  // Take a snapshot at counter 100 and a value written at 90. The first change copies it, since
  // 100 >= 90. If that change was written at 105, the next one finds 105 as the previous time and
  // copies nothing, so the copy made at first is kept.
  return latest.version.Get(syncTime.GetNodeId()) >= syncTime.GetCounter();
}

bool ServerSnapshot::ShouldSnapshotKey(const ConstBoxedKey& key, const ConstBoxedValue& value) {
  if (key.GetIndexId() != BoxedIndex::App) {
    return false;
  }
  // The order of the tests matters: a key refused for its state byte or by the filter may lack a
  // sync time, while an accepted one must have it. ShouldCopyLiveValue relies on this when it
  // dereferences the second element.
  const std::optional<uint8_t> state = value.GetFourthElementByte();
  if (!state || *state != 0) {
    return false;
  }
  if (GetSnapshotKeyFilter() && !GetSnapshotKeyFilter()(key, value)) {
    ORVIK_LOG_TRACE(*this, "skipping snapshot of key " << key);
    return false;
  }
  if (!value.GetSecondElement()) {
    ORVIK_THROW(
        AssertionFailedException("key value has no sync time: " + key.ToString() + " -> " + value.ToString()));
  }
  return true;
}

// ---- Deleting -----------------------------------------------------------------------------

SnapshotList ServerSnapshot::DeleteSnapshot(uint32_t id) {
  ORVIK_PROFILE_FUNCTION();
  EnsureSnapshotsOpened();
  const auto position = snapshotValidator_.FindForDelete(id, Snapshots());
  // Set before the scoped action exists, so a SetDeletion that throws clears nothing. Once it has
  // succeeded, the mark is cleared on success and failure alike.
  deleteCoordinator_.SetDeletion(id);
  const ScopedAction clearDeletion([this] { deleteCoordinator_.ClearDeletion(); });
  try {
    DoDeleteSnapshot(position);
  } catch (...) {
    ORVIK_LOG_ERROR(*this,
                    "Failed to delete snapshot" << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    throw;
  }
  return ListSnapshots();
}

void ServerSnapshot::DoDeleteSnapshot(SnapshotList::iterator position) {
  // The list may change while the copies are worked on (the actor yields
  // between batches): what is needed of it is copied now.
  const bool oldest = position == Snapshots().begin();
  const SnapshotInfo record = *position;
  const SnapshotInfo older = oldest ? SnapshotInfo() : *(position - 1);
  ORVIK_LOG_INFO(*this, "Deleting snapshot " << record.id << "...");
  // Marked before the first copy is touched. From here on commits choose another snapshot for
  // their copies, and after a failure midway the stored DELETING state lets RemoveStaleSnapshots
  // find this one and try again.
  MarkDeleting(record.id);
  // The oldest snapshot has no older neighbour that could need its copies, so they are simply
  // deleted.
  if (oldest) {
    DoDeleteSnapshotKeys(record);
  } else {
    AbsorbSnapshot(record, older);
  }
  // The stored record goes after the copies; erased earlier, it would leave copies without a
  // record if the work then failed. From here the id is used, since `position` may no longer be
  // valid after the actor yielded.
  GetSnapshotConfig()->EraseSnapshot(record.id);
  const SnapshotInfo removed = RemoveSnapshot(record.id);
  if (removed.id == 0) {
    ORVIK_THROW(AssertionFailedException("Snapshot gone while being deleted"), record.id);
  }
  NotifyObservers(SnapshotEntry{removed, false});
  ORVIK_LOG_INFO(*this, "Snapshot " << record.id << " deleted.");
}

void ServerSnapshot::MarkDeleting(uint32_t id) {
  const auto found = FindSnapshotById(id, Snapshots());
  // A repeated attempt finds the state already set and writes nothing.
  if (found == Snapshots().end() || found->state == static_cast<uint8_t>(SnapshotState::DELETING)) {
    return;
  }
  found->state = static_cast<uint8_t>(SnapshotState::DELETING);
  GetSnapshotConfig()->WriteSnapshot(*found);
}

void ServerSnapshot::AbsorbSnapshot(const SnapshotInfo& from, const SnapshotInfo& to) {
  ORVIK_LOG_TRACE(*this, "Absorbing snapshot " << from.id << " -> " << to.id);
  // The callback adds its put before the delete of the same copy joins the batch, and the commit
  // follows both, so a copy cannot be lost or doubled between two batches.
  DeleteSnapshotKeys(
      from.id,
      [this, &to](MetaStoreUpdates* batch, const BoxedKeyValue& copy) {
        const Version syncTime = copy.GetValue().GetSecondElement().value_or(Version());
        const ConstBoxedKey liveKey = UnwrapSnapshotKeyView(copy.GetKey());
        // Say `to` was taken at 50 and `from` at 100. A copy written at 40 existed at 50 and moves
        // to `to`; one written at 70 did not, and is dropped.
        if (to.version.Get(syncTime.GetNodeId()) >= syncTime.GetCounter()) {
          // The value was current when `to` was taken, and `to` has no copy
          // of its own for the key: the copy now belongs to `to`.
          ORVIK_LOG_TRACE(*this, "Moving key " << liveKey << " to snapshot " << to.id);
          batch->AddPut(MakeSnapshotPhysicalKey(to.id, liveKey), BoxedValue(copy.GetValue()));
        } else {
          // Newer than `to`: no older snapshot can see it.
          ReportDroppedSnapshotKey(copy);
        }
      },
      [this] { AfterBatch(); });
}

void ServerSnapshot::DoDeleteSnapshotKeys(const SnapshotInfo& record) {
  ORVIK_LOG_TRACE(*this, "Deleting snapshot keys " << record.id);
  DeleteSnapshotKeys(
      record.id,
      [this](MetaStoreUpdates* /*batch*/, const BoxedKeyValue& copy) {
        ORVIK_LOG_TRACE(*this, "Deleting snapshot kv " << copy.ToString());
        ReportDroppedSnapshotKey(copy);
      },
      [this] { AfterBatch(); });
}

void ServerSnapshot::ReportDroppedSnapshotKey(const BoxedKeyValue& copy) {
  if (snapshotKeyListener_ == nullptr) {
    return;
  }
  const ConstBoxedKey liveKey = UnwrapSnapshotKeyView(copy.GetKey());
  // The listener hears of a drop while the delete is still waiting in its batch. OnBatchCommitted,
  // sent by AfterBatch, tells it that the commit has gone through.
  snapshotKeyListener_->OnSnapshotKeyDropped(SnapshotKeyPair(liveKey.Unbox(), copy.GetValue().Unbox()));
}

void ServerSnapshot::AfterBatch() {
  if (snapshotKeyListener_ != nullptr) {
    snapshotKeyListener_->OnBatchCommitted();
  }
}

void ServerSnapshot::RemoveStaleSnapshots() {
  // Ids are collected first because DeleteSnapshot erases from the list this loop walks.
  std::vector<uint32_t> stale;
  for (const SnapshotInfo& info : GetSnapshots()) {
    if (info.state != static_cast<uint8_t>(SnapshotState::DELETING)) {
      continue;
    }
    ORVIK_LOG_WARNING(*this, "Found snapshot in DELETING state: " << info.id);
    stale.push_back(info.id);
  }
  for (uint32_t id : stale) {
    // A failure is logged here, and the loop goes on with the next id.
    ExecuteGuarded([&] { DeleteSnapshot(id); },
                   [&](const std::string& failure) {
                     ORVIK_LOG_WARNING(*this, "Unable to delete stale snapshot, reason:  " << failure);
                   },
                   ExceptionDetails::Level::Detailed);
  }
}

// ---- Raw copies -------------------------------------------------------------------------

std::unique_ptr<IteratorBase<ConstTuple>> ServerSnapshot::GetPhysicalSnapshotIterator(
    const KeyRangeQuery& query) const {
  // A given snapshot id is used as it is, without looking it up in the list.
  const std::vector<uint32_t> ids =
      query.snapshotId == kNoSnapshotId ? GetSnapshotIds() : std::vector<uint32_t>{query.snapshotId};
  const BoxedKey begin(BoxedIndex::App, ConstTuple(query.start.GetRange()));
  const BoxedKey end(BoxedIndex::App, ConstTuple(query.end.GetRange()));
  std::vector<std::pair<Tuple, Tuple>> pairs;
  for (uint32_t id : ids) {
    // The limits apply to one snapshot at a time: with maxKeys 10 and three snapshots up to 30
    // pairs can come back. They are grouped by snapshot in list order, so a live key may appear
    // more than once.
    const StageQuery copies(BoxedRange(MakeSnapshotPhysicalKey(id, begin), MakeSnapshotPhysicalKey(id, end)),
                            kNoSnapshotId, query.maxKeys, query.maxSize);
    for (auto it = GetLowerAccessor()->GetIterator(copies); it->IsValid(); it->MoveNext()) {
      pairs.emplace_back(Tuple(UnwrapSnapshotKeyView(it->GetKey()).Unbox()), Tuple(it->GetValue().Unbox()));
    }
  }
  return std::make_unique<VectorTupleIteratorWrapper>(std::move(pairs));
}
