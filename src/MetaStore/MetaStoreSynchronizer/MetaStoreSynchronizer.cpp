#include "MetaStore/MetaStoreSynchronizer/MetaStoreSynchronizer.h"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/Tuple.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/RangeDeletion.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/FilteredIterator.h"
#include "MetaStore/MetaStore/MetaStoreRangeUpdater.h"
#include "MetaStore/MetaStore/StageFetchIterator.h"
#include "MetaStore/MetaStore/StageObserver.h"
#include "MetaStore/MetaStoreSynchronizer/ClientConflictDetector.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"
#include "MetaStore/MetaStoreSynchronizer/TransactionIteratorLimiter.h"

namespace {

const char kGetGCTimeProc[] = "GetGCTime";

std::string RangeText(const BoxedRange& range) {
  std::ostringstream text;
  text << range;
  return text.str();
}

// A pipeline built without the stages that hold the data is a build error;
// calls fail instead of reaching through a null neighbour.
template <class Stage>
Stage& Require(Stage* stage, const char* what) {
  if (stage == nullptr) {
    ORVIK_THROW(InternalErrorException("No stage below the synchroniser"), what);
  }
  return *stage;
}

}  // namespace

BoxedKey MakeGCTimeKey() {
  Tuple inner;
  inner.Append(TupleElement(BoxedIndex::GcTime));
  return BoxedKey(BoxedIndex::GcTime, inner);
}

MetaStoreSynchronizer::MetaStoreSynchronizer(const Logger& parent, const std::string& stageName, NodeId nodeId,
                                             bool readOnly, uint32_t applyBatchKeys)
    : MetaStoreStage(parent, stageName, readOnly ? 1 : 0), nodeId_(nodeId), applyBatchKeys_(applyBatchKeys) {}

MetaStoreSynchronizer::~MetaStoreSynchronizer() = default;

void MetaStoreSynchronizer::ConnectStages() {
  MetaStoreStage::ConnectStages();
  MetaStoreStage* lower = GetLowerStage();
  lowerAccessor_ = FindStage<StageAccessor>(lower);
  lowerUpdater_ = FindStage<MetaStoreUpdater>(lower);
  lowerRangeUpdater_ = FindStage<MetaStoreRangeUpdater>(lower);
  // Commits that every stage must see (remote and resolution sets) enter at
  // the top of the chain; this stage serves when none above it updates.
  pipelineUpdater_ = FindStage<MetaStoreUpdater>(GetTopStage());
  lowerStoredProc_ = FindStage<StageStoredProc>(lower);
  lowerConfigObserver_ = FindStage<StageConfigObserver>(lower);
  // On a client the version stage, which provides the records, lies above
  // this stage.
  notificationProvider_ = FindStage<MetaStoreNotificationProvider>(GetTopStage());
  stageObserver_ = FindStage<StageObserver>(GetTopStage());
  // Once opened, the collector holds the GC time it read and the filters the
  // other stages registered: a reopening reconnects the chain and keeps it.
  if (opened_) {
    return;
  }
  if (IsReadOnly() || lowerAccessor_ == nullptr || lowerUpdater_ == nullptr) {
    gc_ = std::make_unique<MetaStoreGCTimeAccessor>(this);
  } else {
    gc_ = std::make_unique<MetaStoreGC>(*this, this, lowerAccessor_, this);
  }
}

void MetaStoreSynchronizer::Open() {
  MetaStoreStage::Open();
  if (opened_) {
    return;
  }
  auto* indexControl = FindStage<StageIndexControl>(GetLowerStage());
  if (indexControl == nullptr) {
    // Without the index the peer could never fetch this store's changes.
    ORVIK_THROW(InternalErrorException("No index stage below the synchroniser"));
  }
  indexControl->RegisterIndex(CreateSyncTimeIndexBuilder());
  if (gc_ != nullptr) {
    gc_->Open();
  }
  opened_ = true;
}

std::unique_ptr<StageIterator> MetaStoreSynchronizer::GetIterator(const StageQuery& query) {
  return Require(lowerAccessor_, "StageAccessor").GetIterator(query);
}

std::unique_ptr<StageReverseIterator> MetaStoreSynchronizer::GetReverseIterator(const StageQuery& query) {
  return Require(lowerAccessor_, "StageAccessor").GetReverseIterator(query);
}

void MetaStoreSynchronizer::PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  Require(lowerUpdater_, "MetaStoreUpdater").PrepareUpdates(updates);
}

void MetaStoreSynchronizer::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  CommitUpdatesWith(updates, nullptr);
}

void MetaStoreSynchronizer::CommitUpdatesWith(const std::vector<MetaStoreUpdates*>& updates,
                                              MetaStoreUpdates* bookkeeping) {
  ORVIK_PROFILE_FUNCTION();
  MetaStoreUpdater& lower = Require(lowerUpdater_, "MetaStoreUpdater");
  for (const MetaStoreUpdates* set : updates) {
    if (set->GetOrigin() != MetaStoreUpdates::UpdateOrigin::Local) {
      ++performance_.totalRemoteUpdates;
      performance_.totalRemoteUpdateKeys += set->GetCount();
    } else {
      if (set->HasAppUpdates()) {
        ++performance_.totalLocalUpdates;
      }
      performance_.totalLocalUpdateKeys += set->GetCount();
    }
  }
  if (bookkeeping == nullptr || bookkeeping->IsEmpty()) {
    lower.CommitUpdates(updates);
    return;
  }
  std::vector<MetaStoreUpdates*> all = updates;
  all.push_back(bookkeeping);
  lower.CommitUpdates(all);
}

void MetaStoreSynchronizer::Flush() {
  // A running collection is waited for: it commits through this stage.
  if (gc_ != nullptr) {
    gc_->Close();
  }
  Require(lowerUpdater_, "MetaStoreUpdater").Flush();
}

void MetaStoreSynchronizer::RegisterGCFilter(const BoxedGCFilter& filter) {
  if (gc_ == nullptr) {
    ORVIK_THROW(InternalErrorException("The synchroniser's stages are not connected"));
  }
  gc_->RegisterGCFilter(filter);
}

FetchResult MetaStoreSynchronizer::FetchData(const FetchQuery& request) {
  ORVIK_PROFILE_FUNCTION();
  FetchQuery query;
  if (request.cursor.DataSize() != 0) {
    query = FetchQuery(BoxedRange(BoxedKey::FromTuple(request.cursor), BoxedKey(request.range.GetEnd())),
                       request.snapshotId, request.maxKeys, request.maxSize);
    query.since = request.since;
  } else {
    query = request;
  }
  // Bit 8 of the option word asks for the bare iterator: the persistent
  // iterator below copies what it needs, a persistent wrapper from the
  // stages below would only copy twice.
  query.fromKeyRangeQuery |= 8;
  // The limiter below is what bounds the fetch: a bound applied further down
  // could cut a transaction of the time index, so the stages below read
  // without one.
  StageQuery unbounded = query;
  unbounded.maxKeys = UINT64_MAX;
  unbounded.maxSize = UINT64_MAX;
  std::unique_ptr<StageIterator> chain = Require(lowerAccessor_, "StageAccessor").GetIterator(unbounded);

  const IteratorLimiter::Limits limits{query.maxKeys, query.maxSize};
  std::unique_ptr<IteratorLimiterBase> limiter;
  if (request.range.GetBegin().GetIndexId() == BoxedIndex::SyncTimeIndex) {
    limiter = std::make_unique<TransactionIteratorLimiter>(limits);
  } else {
    limiter = std::make_unique<IteratorLimiter>(limits);
    chain = std::make_unique<VersionSpace::StageFetchIterator>(std::move(chain), query.since);
  }
  chain =
      std::make_unique<FilteredIterator<StageIterator>>(std::move(chain), [this, &request](StageIterator* entry) {
        const ConstBoxedKey key = entry->GetKey();
        if (key.GetIndexId() == BoxedIndex::SyncTimeIndex) {
          return AcceptKey(GetIndexedKey(key), request);
        }
        return AcceptKey(key, request);
      });
  // The persistent iterator keeps the limiter, and with it the byte count.
  IteratorLimiterBase* counted = limiter.get();
  auto data = std::make_unique<StagePersistentIterator>(chain.get(), std::move(limiter));
  chain.reset();

  ORVIK_LOG_DEBUG(*this, "FetchData requested for range: " << query.range << ", maxKeys=" << query.maxKeys
                                                           << ", maxSize=" << query.maxSize);
  BoxedRange resultRange = query.range;
  Tuple cursor;
  if (data->GetCount() > 0 && data->HasMore()) {
    data->MoveLast();
    const ConstBoxedKey last = data->GetKey();
    resultRange = BoxedRange(resultRange.GetBegin(), last);
    cursor = Tuple(last.GetBoxedTuple());
    data->MoveFirst();
  }
  const StoreTime storeTime = GetStoreTime();
  ORVIK_LOG_DEBUG(*this, "FetchData returned range: " << resultRange << ", cursor=" << cursor.ToString()
                                                      << ", time=" << storeTime);
  performance_.totalFetchDataKeys += data->GetCount();
  performance_.totalFetchDataSize += counted->GetSize();

  FetchResult result(BoxedRange(request.range), std::move(data), std::move(cursor));
  if (resultRange != request.range) {
    ORVIK_LOG_DEBUG(*this, "Result range is not the same as request range!");
    result.SetRange(resultRange);
  }
  result.SetStoreTime(storeTime);
  return result;
}

ApplyDataResult MetaStoreSynchronizer::ApplyData(StageKeyRangeData* data, const StageStoreTime& time) {
  ORVIK_PROFILE_FUNCTION();
  const BoxedRange& range = data->GetRange();
  const uint8_t index = range.GetBegin().GetIndexId();
  if (range.GetEnd().GetIndexId() != index || range.GetEnd() < range.GetBegin()) {
    ORVIK_THROW(InternalErrorException("Invalid range"), RangeText(range));
  }
  if (index == BoxedIndex::SyncTimeIndex) {
    ApplyTimeUpdates(data, time);
    const StoreTime storeTime = GetStoreTime();
    ApplyDataResult result;
    result.time = StageStoreTime(storeTime.start, storeTime.current);
    return result;
  }
  if (index == BoxedIndex::SnapView || index <= 50) {
    return ApplyDataUpdates(data);
  }
  ORVIK_THROW(InternalErrorException("Invalid range"), RangeText(range));
}

StageProcResult MetaStoreSynchronizer::InvokeStageProc(const ProcParams& params) {
  StageProcResult result;
  if (params.name == kGetGCTimeProc) {
    result.value.Append(TupleElement(gc_ != nullptr ? gc_->GetGCTime() : GetGCTime()));
  } else {
    if (lowerStoredProc_ == nullptr) {
      ORVIK_THROW(NotImplementedException("Stored procedure does not exist"), params.name);
    }
    result = lowerStoredProc_->InvokeProc(params, ProcOrigin::ClientSynchronizer);
  }
  result.storeTime = GetStoreTime();
  return result;
}

void MetaStoreSynchronizer::SetNotifier(MetaStoreNotifierBase* notifier) {
  notifier_ = notifier;
  if (auto* lower = FindStage<MetaStoreNotifierClient>(GetLowerStage())) {
    lower->SetNotifier(notifier);
  }
}

Version MetaStoreSynchronizer::GetGCTime() {
  const BoxedKey key = MakeGCTimeKey();
  StageQuery query(BoxedRange(key, key), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  std::unique_ptr<StageIterator> found = Require(lowerAccessor_, "StageAccessor").GetIterator(query);
  found->MoveFirst();
  if (found->IsValid() && !found->GetValue().IsDeleted()) {
    const ConstTuple value = found->GetValue().Unbox();
    if (value.Size() > 0) {
      return value.Get(0).GetVersion();
    }
  }
  return Version(nodeId_, 0);
}

void MetaStoreSynchronizer::SetGCTime(const Version& time, MetaStoreUpdates* updates) {
  Tuple value;
  value.Append(TupleElement(time));
  updates->AddPut(MakeGCTimeKey(), BoxedValue(value));
}

StoreTime MetaStoreSynchronizer::GetStoreTime() {
  return StoreTime{gc_ != nullptr ? gc_->GetGCTime() : GetGCTime(), GetOurTime()};
}

void MetaStoreSynchronizer::ReportUnresolvableConflict(const std::string& text) {
  ORVIK_LOG_ERROR(*this, "Unresolvable conflict detected: " << text);
}

ApplyDataResult MetaStoreSynchronizer::ApplyDataUpdates(StageKeyRangeData* /*data*/) {
  ORVIK_THROW(NotImplementedException("ApplyData for range updates has no common implementation"));
}

namespace {

// Index-43 values carry the indexed key's boxed value as their plain value.
BoxedValue IndexedValue(const ConstBoxedValue& entryValue) { return BoxedValue::FromTuple(entryValue.Unbox()); }

// Keys above this index are written by every node for every node; only
// those up to it come back from the peer as this node's own changes.
constexpr uint8_t kLastOwnIndex = 60;

}  // namespace

void MetaStoreSynchronizer::ApplyTimeUpdates(StageKeyRangeData* data, const StageStoreTime& time) {
  ORVIK_PROFILE_FUNCTION();
  auto* iterator = dynamic_cast<StageBidirectionalIterator*>(data->GetIterator());
  Version lastRemoteTime = time.current;
  if (data->GetIterator() == nullptr) {
    ApplyTimeUpdatesBatch({}, lastRemoteTime, false);
    return;
  }
  if (iterator == nullptr) {
    ORVIK_THROW(InternalErrorException("Time updates need a bidirectional iterator"));
  }
  iterator->MoveFirst();
  if (!iterator->IsValid()) {
    // An empty slice still tells the derived class how far the peer is.
    ApplyTimeUpdatesBatch({}, lastRemoteTime, false);
    return;
  }
  const bool offline = HasOfflineUpdates(iterator);
  if (offline) {
    ORVIK_LOG_INFO(*this, "Detected offline updates! Updates batch with lastRemoteTime: "
                              << lastRemoteTime << " will be ignored! Update range is " << data->GetRange());
  }
  uint64_t pendingKeys = 0;
  std::vector<std::unique_ptr<MetaStoreUpdates>> batch;
  Version batchTime = lastRemoteTime;
  while (iterator->IsValid()) {
    SingleTransactionIterator transaction(iterator);
    lastRemoteTime = transaction.GetTransactionTime();
    auto updates = std::make_unique<MetaStoreUpdates>();
    FillTimeUpdates(&transaction, updates.get());
    if (NamesRangeDeletion(*updates)) {
      if (!batch.empty()) {
        ApplyTimeUpdatesBatch(std::move(batch), batchTime, offline);
        batch.clear();
        pendingKeys = 0;
      }
      ExpandRangeDeletions(updates.get());
    }
    if (updates->IsEmpty()) {
      continue;
    }
    pendingKeys += updates->GetCount();
    batch.push_back(std::move(updates));
    batchTime = lastRemoteTime;
    if (pendingKeys >= applyBatchKeys_) {
      ApplyTimeUpdatesBatch(std::move(batch), lastRemoteTime, offline);
      batch.clear();
      pendingKeys = 0;
    }
  }
  // A slice whose range reaches the peer's current time holds everything
  // the peer had up to that time, so that time is taken, as it is from an
  // empty slice. The last transaction's time alone would leave the times
  // after it (the peer's commits that no pull returns) to be asked for
  // again by another pull that finds nothing.
  if (!(GetTransactionTime(data->GetRange().GetEnd()) < time.current) && lastRemoteTime < time.current) {
    lastRemoteTime = time.current;
  }
  ApplyTimeUpdatesBatch(std::move(batch), lastRemoteTime, offline);
}

bool MetaStoreSynchronizer::HasOfflineUpdates(StageBidirectionalIterator* iterator) {
  bool found = false;
  for (iterator->MoveFirst(); iterator->IsValid() && !found; iterator->MoveNext()) {
    const ConstTuple indexed = iterator->GetValue().Unbox();
    const std::optional<Version> sTime = ConstBoxedValue::Parse(indexed).GetSecondElement();
    found = sTime && sTime->IsNil();
  }
  iterator->MoveFirst();
  return found;
}

void MetaStoreSynchronizer::ExpandRangeDeletions(MetaStoreUpdates* /*transaction*/) {}

bool MetaStoreSynchronizer::NamesRangeDeletion(const MetaStoreUpdates& transaction) {
  return std::any_of(transaction.begin(), transaction.end(), [](const MetaStoreUpdate& update) {
    return RangeDeletion::RangeOf(update.GetKey()).has_value();
  });
}

void MetaStoreSynchronizer::FillTimeUpdates(SingleTransactionIterator* transaction,
                                            MetaStoreUpdates* updates) const {
  ORVIK_PROFILE_FUNCTION();
  for (; transaction->IsValid(); transaction->MoveNext()) {
    const ConstBoxedKey indexed = GetIndexedKey(transaction->GetKey());
    BoxedValue value = IndexedValue(transaction->GetValue());
    const std::optional<Version> mTime = value.GetThirdElement();
    if (mTime && mTime->GetNodeId() == nodeId_ && indexed.GetIndexId() <= kLastOwnIndex && HoldsOwnChange(*mTime)) {
      continue;
    }
    updates->AddPut(BoxedKey(indexed), std::move(value));
  }
}

void MetaStoreSynchronizer::ApplyTimeUpdatesBatch(std::vector<std::unique_ptr<MetaStoreUpdates>> batch,
                                                  const Version& time, bool ignore) {
  ORVIK_PROFILE_FUNCTION();
  ApplyTransactions(batch, ignore);
  if (!ignore) {
    SetRemoteTime(time);
  }
}

void MetaStoreSynchronizer::ApplyTransactions(std::vector<std::unique_ptr<MetaStoreUpdates>>& batch, bool ignore) {
  PrepareRemoteUpdates(batch, 0);
  std::vector<MetaStoreUpdates*> pending;
  for (size_t i = 0; i < batch.size(); ++i) {
    MetaStoreUpdates* updates = batch[i].get();
    std::vector<ConflictedKeyPair> conflicts = DetectConflicts(updates, true);
    if (!conflicts.empty()) {
      // The sets before this one go in first: the resolution is made
      // against the store as they leave it.
      if (!pending.empty() && !ignore) {
        CommitRemoteUpdates(pending);
      }
      pending.clear();
      const bool kept = HandleConflicts(std::move(conflicts), updates);
      // Resolving may have changed the values the later sets were prepared
      // against.
      PrepareRemoteUpdates(batch, i + 1);
      if (!kept) {
        continue;
      }
    }
    pending.push_back(updates);
  }
  if (!pending.empty() && !ignore) {
    CommitRemoteUpdates(pending);
  }
}

void MetaStoreSynchronizer::PrepareRemoteUpdates(std::vector<std::unique_ptr<MetaStoreUpdates>>& batch,
                                                 size_t first) {
  std::vector<MetaStoreUpdates*> sets;
  for (size_t i = first; i < batch.size(); ++i) {
    batch[i]->SetOrigin(MetaStoreUpdates::UpdateOrigin::RemoteTime);
    sets.push_back(batch[i].get());
  }
  if (!sets.empty()) {
    Require(lowerUpdater_, "MetaStoreUpdater").PrepareUpdates(sets);
  }
}

void MetaStoreSynchronizer::CommitRemoteUpdates(const std::vector<MetaStoreUpdates*>& pending) {
  std::vector<NotificationList> before;
  before.reserve(pending.size());
  for (MetaStoreUpdates* updates : pending) {
    before.push_back(CollectNotifications(*updates, 0));
    updates->SetOrigin(MetaStoreUpdates::UpdateOrigin::RemoteTime);
    ORVIK_LOG_DEBUG(*this, "Committing " << *updates);
  }
  Require(pipelineUpdater_, "MetaStoreUpdater").CommitUpdates(pending);
  for (size_t i = 0; i < pending.size(); ++i) {
    NotifyObservers(before[i], CollectNotifications(*pending[i], 1));
  }
}

MetaStoreSynchronizer::NotificationList MetaStoreSynchronizer::CollectNotifications(const MetaStoreUpdates& updates,
                                                                                    int phase) {
  if (notificationProvider_ == nullptr) {
    return {};
  }
  return notificationProvider_->CollectNotifications(updates, phase == 0, std::nullopt);
}

void MetaStoreSynchronizer::NotifyObservers(const NotificationList& before, const NotificationList& after) {
  if (stageObserver_ != nullptr && !before.empty()) {
    stageObserver_->OnUpdatesApplied(before);
  }
  // The records taken before the commit keep the previous values, which the
  // observers of cached keys are told about.
  if (notifier_ != nullptr && (!before.empty() || !after.empty())) {
    notifier_->NotifyRemoteUpdates(after, before);
  }
}

std::vector<ConflictedKeyPair> MetaStoreSynchronizer::DetectConflicts(MetaStoreUpdates* updates, bool erase) const {
  std::vector<ConflictedKeyPair> conflicts;
  std::vector<BoxedKey> ignored;
  for (const MetaStoreUpdate& update : *updates) {
    Version ourTime;
    const UpdateKeyComparison comparison = DetectConflict(update, &ourTime);
    if (comparison == UpdateKeyComparison::Ignore && erase) {
      ignored.push_back(update.GetKey());
    }
    if (comparison == UpdateKeyComparison::Conflict) {
      ConflictedKeyPair pair;
      pair.ours = update.GetPreviousValue() ? BoxedKeyValue(update.GetKey(), *update.GetPreviousValue())
                                            : BoxedKeyValue(update.GetKey(), BoxedValue());
      pair.theirs = BoxedKeyValue(update.GetKey(), update.GetValue());
      pair.ourTime = ourTime;
      conflicts.push_back(std::move(pair));
    }
  }
  if (!ignored.empty()) {
    size_t next = 0;
    // Both lists are in key order.
    updates->EraseIf([&](const MetaStoreUpdate& update) {
      if (next < ignored.size() && update.GetKey() == ignored[next]) {
        ++next;
        return true;
      }
      return false;
    });
  }
  return conflicts;
}

std::vector<Version> MetaStoreSynchronizer::FindOurTransactions(const std::vector<ConflictedKeyPair>& conflicts) {
  std::vector<Version> times;
  for (const ConflictedKeyPair& pair : conflicts) {
    if (std::find(times.begin(), times.end(), pair.ourTime) == times.end()) {
      times.push_back(pair.ourTime);
    }
  }
  std::sort(times.begin(), times.end());
  return times;
}

std::unique_ptr<MetaStoreUpdates> MetaStoreSynchronizer::ReadTransactionUpdates(StageIterator* iterator) {
  auto updates = std::make_unique<MetaStoreUpdates>();
  for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
    updates->AddPut(BoxedKey(GetIndexedKey(iterator->GetKey())), IndexedValue(iterator->GetValue()));
  }
  return updates;
}

bool MetaStoreSynchronizer::HandleConflicts(std::vector<ConflictedKeyPair> conflicts, MetaStoreUpdates* theirs) {
  // The resolver awaits the strategies, and the actor serves other calls
  // meanwhile: a commit made then may have changed a key the resolution
  // writes, which was resolved from the value it had before. That
  // resolution is dropped, and the conflicts are detected and resolved
  // anew against the store as it stands.
  for (;;) {
    if (const std::optional<bool> kept = ResolveConflicts(std::move(conflicts), theirs)) {
      return *kept;
    }
    ORVIK_LOG_DEBUG(*this, "A key of the resolution changed while its strategy was awaited; detecting again");
    Require(lowerUpdater_, "MetaStoreUpdater").PrepareUpdates({theirs});
    conflicts = DetectConflicts(theirs, true);
    if (conflicts.empty()) {
      return true;
    }
  }
}

std::optional<BoxedValue> MetaStoreSynchronizer::StoredValue(const ConstBoxedKey& key) const {
  // What the store holds, never fetched: a key a cache lacks, fetched from
  // the peer here, would be stored under a pulled transaction prepared
  // before, whose commit then folds into the checksum a value it does not
  // replace.
  StageQuery query(BoxedRange(key, key), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  query.fromKeyRangeQuery |= kStageQueryLocalOnly;
  std::unique_ptr<StageIterator> stored = Require(lowerAccessor_, "StageAccessor").GetIterator(query);
  stored->MoveFirst();
  if (!stored->IsValid()) {
    return std::nullopt;
  }
  return BoxedValue::FromConstBoxedValue(stored->GetValue());
}

std::optional<bool> MetaStoreSynchronizer::ResolveConflicts(std::vector<ConflictedKeyPair> conflicts,
                                                            MetaStoreUpdates* theirs) {
  // One incoming transaction may hit several local ones (edits made one
  // after the other while offline, met by one move on another node): it is
  // resolved against all of them as one. Refusing it would fail every pass
  // that fetches it again, and handling it against the first alone would
  // leave the others' changes out of the resolution.
  const std::vector<Version> ourTimes = FindOurTransactions(conflicts);
  if (ourTimes.size() > 1) {
    ORVIK_LOG_INFO(*this, "The conflict hits " << ourTimes.size() << " local transactions");
  }
  std::vector<BoxedKeyValue> ourPairs;
  for (const Version& ourTime : ourTimes) {
    Tuple inner;
    inner.Append(TupleElement(ourTime));
    const BoxedKey prefix(BoxedIndex::SyncTimeIndex, inner);
    StageQuery query(BoxedRange::Prefix(prefix), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
    std::unique_ptr<StageIterator> ourEntries = Require(lowerAccessor_, "StageAccessor").GetIterator(query);
    const std::unique_ptr<MetaStoreUpdates> ours = ReadTransactionUpdates(ourEntries.get());
    ourEntries.reset();
    for (const MetaStoreUpdate& update : *ours) {
      ORVIK_LOG_TRACE(*this, "HandleConflicts |  our transaction: " << update);
      ourPairs.emplace_back(update.GetKey(), update.GetValue());
    }
  }
  std::vector<BoxedKeyValue> theirPairs;
  Version theirTime;
  if (!theirs->IsEmpty()) {
    theirTime = theirs->begin()->GetValue().GetSecondElement().value_or(Version());
  }
  for (const MetaStoreUpdate& update : *theirs) {
    ORVIK_LOG_TRACE(*this, "HandleConflicts |  their transaction: " << update);
    const Version sTime = update.GetValue().GetSecondElement().value_or(Version());
    if (sTime > theirTime) {
      theirTime = sTime;
    }
    theirPairs.emplace_back(update.GetKey(), update.GetValue());
  }
  std::vector<std::string> report = DescribeConflictTransactions(ourPairs, theirPairs);
  // What the strategies are shown: the stored values of both sides' keys
  // as they are before the wait.
  std::map<BoxedKey, std::optional<BoxedValue>> shown;
  for (const std::vector<BoxedKeyValue>* side : {&ourPairs, &theirPairs}) {
    for (const BoxedKeyValue& entry : *side) {
      if (shown.find(entry.GetKey()) == shown.end()) {
        shown.emplace(BoxedKey(entry.GetKey()), StoredValue(entry.GetKey()));
      }
    }
  }
  auto changedMeanwhile = [this, &shown](const MetaStoreUpdates& writes) {
    return std::any_of(writes.begin(), writes.end(), [this, &shown](const MetaStoreUpdate& update) {
      const auto before = shown.find(update.GetKey());
      return before != shown.end() && StoredValue(update.GetKey()) != before->second;
    });
  };

  auto* resolver = FindStage<MetaStoreConflictResolver>(GetTopStage());
  if (resolver == nullptr) {
    ORVIK_THROW(InternalErrorException("No conflict resolver in the pipeline"));
  }
  std::vector<MetaStoreUpdates> resolution;
  bool resolved = false;
  try {
    resolved = resolver->Resolve(std::move(conflicts), std::move(ourPairs), std::move(theirPairs), resolutionPolicy_,
                                 &resolution);
  } catch (const ConflictException& refusal) {
    if (!GivesWayToRefusedConflicts()) {
      throw;
    }
    // Nothing was committed yet: their transaction applies as it came,
    // unless a key of it changed while a strategy was awaited.
    if (changedMeanwhile(*theirs)) {
      return std::nullopt;
    }
    ORVIK_LOG_WARNING(
        *this, "Conflict refused, the incoming transaction replaces our changes of its keys: " << refusal.what());
    report.emplace_back("Refused: their transaction applies");
    SendConflictReport(report);
    GaveWayTo(*theirs);
    return true;
  }
  // What is written next, the resolution or else their transaction as it
  // came, must not meet a key changed while a strategy was awaited.
  if (resolved ? std::any_of(resolution.begin(), resolution.end(), changedMeanwhile) : changedMeanwhile(*theirs)) {
    return std::nullopt;
  }
  MetaStoreUpdater& pipeline = Require(pipelineUpdater_, "MetaStoreUpdater");
  for (MetaStoreUpdates& updates : resolution) {
    updates.SetOrigin(MetaStoreUpdates::UpdateOrigin::ConflictResolution);
    pipeline.PrepareUpdates({&updates});
    // The resolution counts as part of the incoming transaction.
    for (MetaStoreUpdate& update : updates) {
      update.GetValue().SetSecondElement(theirTime);
    }
    const NotificationList before = CollectNotifications(updates, 0);
    pipeline.CommitUpdates({&updates});
    NotifyObservers(before, CollectNotifications(updates, 1));
  }
  DescribeConflictResolution(resolution, &report);
  SendConflictReport(report);
  return !resolved;
}
