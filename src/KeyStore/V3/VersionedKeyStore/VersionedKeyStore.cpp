/*
 * Keeps versioned user keys on top of an ordered record store: local batches become versioned
 * records, peers are served by version interval or key range, and what they send is applied. One
 * vector, syncTime_, ties this together: a local commit takes its version from it, a fetch answers
 * up to it, and an apply of updates advances it behind the committed records. Its stored copy is
 * written at flushes and may lag, so start-up raises it from the index records. Applying can yield
 * to other calls between commits, so conflicts found before a yield are detected again.
 * Resolutions of conflicts end as ordinary local commits.
 */
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"

#include <algorithm>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/HubMetadataGC.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreUpdateBatch.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

namespace {

constexpr int64_t kFlushIntervalMs = 5000;
// Taken when the params give 0. It is a soft limit on the entries of a batch being applied: Apply
// tests it only after a whole transaction has been added.
constexpr uint32_t kDefaultMaxBatchOps = 256;

// With Min and Max as marker the two bounds enclose the records of exactly one user key in all its
// versions, because the version follows the user key in a record key.
Tuple RecordBound(uint8_t kind, const ConstTuple& userKey, const TupleElement& marker) {
  Tuple bound;
  bound.Append(TupleElement(kind)).Append(TupleElement(userKey)).Append(marker);
  return bound;
}

// The bound of a user-key range: an empty range bound is open, so it takes
// every user key of the kind.
Tuple RangeBound(uint8_t kind, const MutableBuffer& userKey, const TupleElement& marker) {
  if (userKey.Size() == 0) {
    Tuple bound;
    bound.Append(TupleElement(kind)).Append(marker);
    return bound;
  }
  return RecordBound(kind, ConstTuple(userKey), marker);
}

// The user key of a data-record key (element 2 of a tagged record).
ConstTuple UserKeyOf(const ConstTuple& recordKey) {
  return ConstTuple(recordKey.Get(recordKey.Get(0).GetUInt8() == static_cast<uint8_t>(RecordKind::Tagged) ? 2 : 1));
}

// The notification owns copies of key and values, since it outlives the record views it is built
// from: it waits in a pending list until the commit and is then sent to other actors.
std::shared_ptr<MetaStoreRemoteUpdate> MakeNotification(UpdateOperation operation, const ConstTuple& key,
                                                        std::optional<Tuple> value,
                                                        std::optional<Tuple> previousValue) {
  auto update = std::make_shared<MetaStoreRemoteUpdate>();
  update->operation = operation;
  update->key = Tuple(key);
  update->value = std::move(value);
  update->previousValue = std::move(previousValue);
  return update;
}

// Owned copies of one transaction's records, in the order they are applied.
class RecordList : public RawKeyStoreIterator {
 public:
  // The position starts at 0, so a list is valid at its first record as soon as one is added,
  // without MoveFirst. StoreTaggedRecords relies on this to test for an empty list.
  void Add(const ConstTuple& key, const ConstTuple& value) { pairs_.emplace_back(Tuple(key), Tuple(value)); }
  bool IsValid() override { return position_ < pairs_.size(); }
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstTuple GetKey() const override { return ConstTuple(pairs_[position_].first); }
  ConstTuple GetValue() const override { return ConstTuple(pairs_[position_].second); }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override {
    if (position_ < pairs_.size()) {
      ++position_;
    }
  }
  const std::vector<std::pair<Tuple, Tuple>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<Tuple, Tuple>> pairs_;
  size_t position_ = 0;
};

}  // namespace

// The store has already been moved out of params when keyVersions_ is built, so the comparator is
// read through store_. Members are initialised in the order of their declaration, so store_ has to
// stay declared before keyVersions_. Only the hub turns on the repair of duplicates.
VersionedKeyStore::VersionedKeyStore(VersionedKeyStoreParams&& params)
    : Logger("VersionedKeyStore"),
      store_(std::move(params.store)),
      nodeId_(params.nodeId),
      keyVersions_(this, params.nodeId == HubNodeId, store_->GetComparator()),
      maxBatchOps_(params.maxBatchOps == 0 ? kDefaultMaxBatchOps : params.maxBatchOps),
      optionalKeySpaces_(std::move(params.optionalKeySpaces)),
      excludedKeySpaces_(std::move(params.excludedKeySpaces)),
      excludedKeySpacesAlt_(std::move(params.excludedKeySpacesAlt)),
      gcKeyPattern_(std::move(params.gcKeyPattern)),
      conflictMode_(params.conflictMode),
      fetchTimeThreshold_(params.fetchTimeThreshold),
      mergeWildcards_(params.mergeWildcards) {
  // The alternative list becomes its own patterns plus all of the normal ones, so choosing it in
  // SkipList can only exclude more, never less.
  excludedKeySpacesAlt_.insert(excludedKeySpacesAlt_.end(), excludedKeySpaces_.begin(), excludedKeySpaces_.end());
  // The thresholds are milliseconds, the unit Flush passes to the gauge: 10, 20 and 30 seconds.
  flushGauge_.SetThreshold(1, 10000);
  flushGauge_.SetThreshold(2, 20000);
  flushGauge_.SetThreshold(3, 30000);
  flushGauge_.SetPatterns("VersionedKeyStore flush duration went above %dms!",
                          "VersionedKeyStore flush duration dropped below %dms!");
  flushGauge_.SetLogger(this);
  // Any other type leaves collector_ null, which is a valid state: the store then collects
  // nothing, and each call on the collector in this class is made behind a null check.
  if (params.gcType == static_cast<uint32_t>(GcType::Client)) {
    collector_ = std::make_unique<ClientMetadataGC>(gcKeyPattern_, store_.get());
  } else if (params.gcType == static_cast<uint32_t>(GcType::Hub)) {
    collector_ = std::make_unique<HubMetadataGC>(this, params.hubGcSettings, params.time);
  }
}

VersionedKeyStore::~VersionedKeyStore() = default;

// ---- Start-up, sync time, flush -----------------------------------------------

void VersionedKeyStore::Start() {
  // The sync time comes first because the version of the next local commit is derived from it and
  // the collector may ask for it once started.
  LoadSyncTime();
  ORVIK_LOG_INFO(
      *this, "Starting up with sync time: " << syncTime_ << ", fetchTimeThreshold=" << fetchTimeThreshold_ << "ms.");
  // The flush timer is a delayed call of the actor to itself. A store started outside an actor has
  // no timer, and its sync time is then written only by an explicit Flush or by Stop with flush.
  if (ResumableActor* actor = ResumableActorHostBase::currentActor) {
    (void)CallAsyncDelayed(*actor, 0, kFlushIntervalMs, actor->GetSelf().lock(), &KeyStoreControl::PeriodicFlush);
  }
  if (collector_) {
    collector_->Start();
  }
}

void VersionedKeyStore::LoadSyncTime() {
  const Tuple key = MakeMetaKey(MetaRecord::SyncTime);
  MutableBuffer buffer;
  // No stored record means a new store: the current vector is written at once, so that later
  // writes have a previous value to state.
  if (!store_->Exists(key.GetRange())) {
    WriteSyncTime(true);
    return;
  }
  syncTime_ = VersionVector::Deserialize(store_->Get(key.GetRange(), &buffer));
  // Set before the rebuild on purpose: it must mirror the bytes in the store, not the rebuilt
  // vector. The next flush then sees a difference, writes the rebuilt vector and states the right
  // previous value.
  persistedSyncTime_ = syncTime_;
  // The hub restores the counter of every node that left index records, other nodes only their
  // own. Without the own counter raised, Commit would give out versions that existing records
  // already carry.
  if (nodeId_ == HubNodeId) {
    RebuildAllNodes();
  } else {
    ORVIK_LOG_TRACE(*this, "Reconstructing our sync time based on " << syncTime_);
    RebuildNode(nodeId_, &syncTime_);
    ORVIK_LOG_TRACE(*this, "New sync time is: " << syncTime_);
  }
}

// Index keys order by version, so the last one between (node, 0) and (node, max) carries the
// highest counter stored for that node. With 40 in the vector and a last index entry of 57 the
// vector is raised to 57. A lower counter is ignored, since index entries can be deleted while the
// vector rightly remembers more. A node without entries leaves the vector as it is.
void VersionedKeyStore::RebuildNode(NodeId node, VersionVector* vector) {
  Tuple low;
  low.Append(TupleElement(static_cast<uint8_t>(RecordKind::Index)))
      .Append(TupleElement(Version(node, 0)))
      .Append(TupleElement::Min());
  Tuple high;
  high.Append(TupleElement(static_cast<uint8_t>(RecordKind::Index)))
      .Append(TupleElement(Version(node, GetMaxVersionCounter())))
      .Append(TupleElement::Max());
  auto iterator = store_->GetReverseIterator(KeyRange(low.GetRange(), high.GetRange()));
  if (!iterator->IsValid()) {
    return;
  }
  const uint64_t counter = ConstTuple(iterator->Key()).Get(1).GetVersion().GetCounter();
  const uint64_t old = vector->GetCounterOf(node);
  if (counter > old) {
    vector->Merge(Version(node, counter));
    ORVIK_LOG_INFO(*this, "Reconstructed version[" << node << "] from " << old << " to " << counter);
  }
}

void VersionedKeyStore::RebuildAllNodes() {
  Tuple low;
  low.Append(TupleElement(static_cast<uint8_t>(RecordKind::Index))).Append(TupleElement::Min());
  Tuple high;
  high.Append(TupleElement(static_cast<uint8_t>(RecordKind::Index))).Append(TupleElement::Max());
  auto iterator = store_->GetReverseIterator(KeyRange(low.GetRange(), high.GetRange()));
  if (!iterator->IsValid()) {
    return;
  }
  // The last index record belongs to the highest node id in the store, which ends the loop below.
  // Ids in between without records cost one search each and change nothing.
  const NodeId last = ConstTuple(iterator->Key()).Get(1).GetVersion().GetNodeId();
  iterator.reset();
  // The work is done on a copy, so a failing search leaves syncTime_ as it was loaded.
  VersionVector rebuilt = syncTime_;
  for (NodeId node = 0;; ++node) {
    RebuildNode(node, &rebuilt);
    // Tested after the body, so the last node is included and the counter is not stepped past it,
    // even if it is the largest value of its type.
    if (node == last) {
      break;
    }
  }
  syncTime_ = rebuilt;
}

void VersionedKeyStore::WriteSyncTime(bool force) {
  // An unchanged vector is not written, so periodic flushes of an idle store add no record.
  if (!force && syncTime_ == persistedSyncTime_) {
    return;
  }
  const Tuple key = MakeMetaKey(MetaRecord::SyncTime);
  MutableBuffer bytes;
  syncTime_.Serialize(&bytes);
  if (force) {
    // A forced write is the first one of a store: nothing stands there.
    store_->Put(key.GetRange(), bytes.GetRange(), std::nullopt);
  } else {
    // The store is told the value being replaced. It is serialised again from persistedSyncTime_
    // instead of being read back, which is why that member may change only together with the
    // stored record.
    MutableBuffer previous;
    persistedSyncTime_.Serialize(&previous);
    store_->Put(key.GetRange(), bytes.GetRange(), previous.GetRange());
  }
  // Updated only after the write succeeded. After an exception the two vectors still differ, and
  // the next flush tries again.
  persistedSyncTime_ = syncTime_;
}

void VersionedKeyStore::Flush() {
  const int64_t started = SteadyClockNow();
  // Written before the store is flushed, so the same flush also covers the new sync time.
  WriteSyncTime(false);
  store_->Flush();
  ++stats_.flushes;
  const auto elapsedUs = static_cast<uint64_t>(GetElapsedUs(started));
  stats_.totalFlushTime += elapsedUs;
  // The statistics keep microseconds while the gauge takes milliseconds: a flush of 10,500,000 us
  // is reported as 10500 and passes the first threshold.
  flushGauge_.Update(static_cast<int64_t>(elapsedUs / 1000));
}

void VersionedKeyStore::PeriodicFlush() {
  // The next call is scheduled only after this flush has returned, so the interval runs from the
  // end of one flush to the start of the next and slow flushes do not pile up.
  Flush();
  if (ResumableActor* actor = ResumableActorHostBase::currentActor) {
    (void)CallAsyncDelayed(*actor, 0, kFlushIntervalMs, actor->GetSelf().lock(), &KeyStoreControl::PeriodicFlush);
  }
}

void VersionedKeyStore::Stop(bool flush) {
  // A second Stop finds no store and does nothing.
  if (!store_) {
    return;
  }
  if (flush) {
    Flush();
  }
  store_->Quiesce();
  // The client collector holds a plain pointer to the store and the hub collector one to this
  // object, so the collector goes before the store it works on.
  collector_.reset();
  store_.reset();
}

void VersionedKeyStore::Backup(const boost::filesystem::path& target) { store_->Backup(target); }

KeyStoreStats VersionedKeyStore::GetKeyStoreStats() { return store_->GetStats().storeCounters; }

void VersionedKeyStore::ScheduleGCIteration(uint64_t delayMs, uint64_t argument) {
  // The iteration runs later as a call of its own on the same actor, never nested in the caller.
  // The argument reaches PerformGCIteration unchanged.
  if (ResumableActor* actor = ResumableActorHostBase::currentActor) {
    (void)CallAsyncDelayed(*actor, 0, static_cast<int64_t>(delayMs), actor->GetSelf().lock(),
                           &KeyStoreControl::PerformGCIteration, argument);
  }
  ORVIK_LOG_DEBUG(*this, "Scheduled GC iteration: " << delayMs << " ms.");
}

void VersionedKeyStore::PerformGCIteration(uint64_t argument) {
  if (!collector_) {
    return;
  }
  // A failed iteration is logged and ends here, so garbage collection cannot fail the actor's
  // call. An internal error is also logged at error level through the logging system itself,
  // besides the warning that every failure gets.
  try {
    collector_->PerformGCIteration(argument);
  } catch (const InternalErrorException& e) {
    ORVIK_LOG_ERROR(LoggingSystem::Instance(), "InternalErrorException: " << GetExceptionMessage(e));
    ORVIK_LOG_WARNING(*this, "Metadata GC iteration failure: " << CurrentExceptionToString(
                                 "*** ", ExceptionDetails::Level::Detailed));
  } catch (...) {
    ORVIK_LOG_WARNING(*this, "Metadata GC iteration failure: " << CurrentExceptionToString(
                                 "*** ", ExceptionDetails::Level::Detailed));
  }
}

void VersionedKeyStore::UpdateGCSettings(Settings* settings) {
  if (collector_) {
    collector_->UpdateSettings(settings);
  }
}

Version VersionedKeyStore::ApplyFullSyncUpdates(RawKeyStoreIterator& theirs, const VersionVector& updateTime,
                                                const Version& progress, const VersionVector& limit,
                                                FullSyncStats* stats) {
  FullSyncUpdater::Params params;
  params.store = store_.get();
  params.stats = stats;
  params.nodeId = static_cast<int32_t>(nodeId_);
  params.progress = progress;
  params.limit = limit;
  KeyValuePairs deleted;
  const Version next = FullSyncUpdater::Apply(params, &theirs, updateTime, &deleted);
  // Each deleted record goes out as a transaction of its own, with the deleted value as the
  // previous one. This method leaves syncTime_ alone; the returned version comes straight from the
  // updater.
  for (const auto& [key, value] : deleted) {
    Notifications single;
    single.push_back({MakeNotification(UpdateOperation::Delete, UserKeyOf(key), std::nullopt, value)});
    Deliver(single);
  }
  return next;
}

// ---- Local commits and reads ---------------------------------------------------

std::shared_ptr<TupleWriteBatch> VersionedKeyStore::CreateWriteBatch() const {
  return std::make_shared<VersionedWriteBatch>(this, store_.get(), nodeId_ == HubNodeId, mergeWildcards_,
                                               localHandler_);
}

void VersionedKeyStore::Commit(std::shared_ptr<TupleWriteBatch> batch) {
  ORVIK_PROFILE_FUNCTION();
  auto* versioned = dynamic_cast<VersionedWriteBatch*>(batch.get());
  // The cast also yields null for a null batch, so that is refused in the same way, before a
  // version is used up.
  if (versioned == nullptr) {
    ORVIK_THROW(InvalidArgumentException("The batch was not created by this store"));
  }
  ++stats_.commits;
  const int64_t started = SteadyClockNow();
  // The new version is the own counter plus one: node 3 at counter 41 commits as (3, 42). The
  // vector is advanced before the records are written, so if the write throws, 42 stays used and
  // the next commit takes 43. A gap in the counters is harmless, a version given to two different
  // commits is not.
  const Version version = Version(nodeId_, syncTime_.GetCounterOf(nodeId_)) + 1;
  syncTime_.Merge(version);
  versioned->WriteRecords(version);
  store_->CommitWrites(versioned->GetConsistentBatch());
  stats_.totalCommitTime += static_cast<uint64_t>(GetElapsedUs(started));
}

std::unique_ptr<IteratorBase<ConstTuple>> VersionedKeyStore::GetIterator(const KeyRangeQuery& query) const {
  ORVIK_PROFILE_FUNCTION();
  ++stats_.getIterators;
  const int64_t started = SteadyClockNow();
  // The result is a copy of the selected records, so it stays valid when the store changes
  // afterwards. Deletion records lie under another kind and are not visited.
  auto result = std::make_unique<VersionedKeyStoreIterator>();
  const Tuple low = RangeBound(static_cast<uint8_t>(RecordKind::Value), query.start, TupleElement::Min());
  const Tuple high = RangeBound(static_cast<uint8_t>(RecordKind::Value), query.end, TupleElement::Max());
  auto iterator = store_->GetIterator(KeyRange(low.GetRange(), high.GetRange()));
  uint64_t count = 0;
  uint64_t bytes = 0;
  for (; iterator->IsValid(); iterator->MoveNext()) {
    // A damaged store may hold any bytes: a record is parsed and checked
    // before it is served, and one that fails refuses the read.
    const ConstTuple userKey = ValidateDataRecord(ConstTuple(iterator->Key()), iterator->Value()).userKey;
    const ConstTuple value(iterator->Value());
    const uint64_t size = userKey.DataSize() + value.DataSize();
    // The size test compares with the room left, which cannot wrap around as a sum could. With
    // maxSize 100 and 70 bytes taken, a record of 40 exceeds the remaining 30 and ends the read.
    // Truncated is set only when a further record exists. A first record larger than maxSize gives
    // an empty, truncated result.
    if (count >= query.maxKeys || size > query.maxSize - std::min(bytes, query.maxSize)) {
      result->SetTruncated(true);
      break;
    }
    result->Append(userKey, value);
    ++count;
    bytes += size;
  }
  stats_.totalGetIteratorTime += static_cast<uint64_t>(GetElapsedUs(started));
  return result;
}

void VersionedKeyStore::AddLocalUpdateHandler(const KeyUpdateHandler& handler) {
  if (!localHandler_) {
    localHandler_ = handler;
    return;
  }
  // Handlers form a chain: the new function holds the previous one and runs it first, so they run
  // in the order they were added and work on the same batch. An exception in one keeps the later
  // ones from running.
  localHandler_ = [previous = localHandler_, handler](const KeyUpdateInfo& info, ConsistentWriteBatchBase* batch) {
    previous(info, batch);
    handler(info, batch);
  };
}

void VersionedKeyStore::AddRemoteUpdateHandler(const KeyUpdateHandler& handler) {
  if (!remoteHandler_) {
    remoteHandler_ = handler;
    return;
  }
  remoteHandler_ = [previous = remoteHandler_, handler](const KeyUpdateInfo& info, ConsistentWriteBatchBase* batch) {
    previous(info, batch);
    handler(info, batch);
  };
}

uint32_t VersionedKeyStore::RegisterObserver(const MetaStoreObservable::KeyFilter& filter, ActorRef observer,
                                             Scope) {
  // Observers and strategies draw from the same counter, so an id names one registration across
  // both lists, and passing it to the wrong deregister method throws instead of removing something
  // else.
  const uint32_t id = nextRegistrationId_++;
  observers_.push_back({id, filter, std::move(observer)});
  return id;
}

uint32_t VersionedKeyStore::RegisterResolutionStrategy(const ConflictResolvable::KeyFilter& filter,
                                                       ActorRef strategy) {
  const uint32_t id = nextRegistrationId_++;
  ORVIK_LOG_DEBUG(*this, "Conflict resolution strategy registered: \n    Actor: " << (strategy ? strategy->GetUri()
                                                                                               : std::string()));
  strategies_.push_back({id, filter, std::move(strategy)});
  return id;
}

uint32_t VersionedKeyStore::RemoveRegistration(std::vector<Registration>* list, uint32_t id) {
  auto found = std::find_if(list->begin(), list->end(), [id](const Registration& entry) { return entry.id == id; });
  if (found == list->end()) {
    ORVIK_THROW(std::runtime_error("Invalid registration id"), id);
  }
  list->erase(found);
  return id;
}

void VersionedKeyStore::DeregisterObserver(uint32_t id) { RemoveRegistration(&observers_, id); }

void VersionedKeyStore::DeregisterResolutionStrategy(uint32_t id) { RemoveRegistration(&strategies_, id); }

void VersionedKeyStore::Deliver(const Notifications& notifications) const {
  // The transactions stay separate for each observer, reduced to the updates its filter accepts; a
  // missing filter accepts every key, and a transaction with nothing left is not sent. The update
  // objects are shared between observers, so a receiver must not modify them.
  for (const Registration& observer : observers_) {
    for (const MetaStoreObserver::MetaStoreTransaction& transaction : notifications) {
      MetaStoreObserver::MetaStoreTransaction wanted;
      for (const auto& update : transaction) {
        if (!observer.filter || observer.filter(update->key)) {
          wanted.push_back(update);
        }
      }
      if (!wanted.empty() && observer.actor) {
        SendCall(observer.actor, &MetaStoreObserver::OnRemoteUpdates, std::move(wanted));
      }
    }
  }
}

Version VersionedKeyStore::GetKeyVersion(const ConstTuple& key) const {
  const Tuple low = RecordBound(static_cast<uint8_t>(RecordKind::Value), key, TupleElement::Min());
  const Tuple high = RecordBound(static_cast<uint8_t>(RecordKind::Value), key, TupleElement::Max());
  auto iterator = store_->GetIterator(KeyRange(low.GetRange(), high.GetRange()));
  // Only value records are searched, so a deleted key gives Nil just like one that never existed.
  if (!iterator->IsValid()) {
    return Version::Nil;
  }
  return ConstTuple(iterator->Key()).Get(2).GetVersion();
}

std::pair<MutableBuffer, MutableBuffer> VersionedKeyStore::GetLastInRange(uint8_t kind,
                                                                          const TupleRange& range) const {
  const Tuple low = RangeBound(kind, range.start, TupleElement::Min());
  const Tuple high = RangeBound(kind, range.end, TupleElement::Max());
  auto iterator = store_->GetReverseIterator(KeyRange(low.GetRange(), high.GetRange()));
  if (!iterator->IsValid()) {
    return {};
  }
  // Copied, because the views belong to the iterator, which ends with this method. The first
  // buffer is the whole record key, not just the user key; an empty range gives two empty buffers.
  return {MutableBuffer(iterator->Key()), MutableBuffer(iterator->Value())};
}

void VersionedKeyStore::ClearLocalRange(const KeyRangeQuery& range) {
  // Values and deletion records are removed physically and in one commit, without a new version or
  // a deletion record. The sync time stays as it is, so peers do not learn of the removal. Tagged
  // records are not touched.
  auto batch = store_->CreateWriteBatch();
  for (RecordKind kind : {RecordKind::Value, RecordKind::Deletion}) {
    const Tuple low = RangeBound(static_cast<uint8_t>(kind), range.start, TupleElement::Min());
    const Tuple high = RangeBound(static_cast<uint8_t>(kind), range.end, TupleElement::Max());
    auto iterator = store_->GetIterator(KeyRange(low.GetRange(), high.GetRange()));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      const ConstTuple key(iterator->Key());
      batch->Delete(key.GetRange(), iterator->Value());
      Tuple index;
      // The index key holds the same elements with version and user key swapped: a record (kind,
      // key, version, x) has the entry (Index, version, key, x). Both must go together, or a later
      // walk over the index would meet an entry without its record.
      index.Append(TupleElement(static_cast<uint8_t>(RecordKind::Index)))
          .Append(key.Get(2))
          .Append(key.Get(1))
          .Append(key.Get(3));
      // The value of an index entry is the kind of its record as a single byte, stated here as the
      // previous value.
      const char operation = static_cast<char>(kind);
      batch->Delete(index.GetRange(), MemRange(&operation, 1));
      ORVIK_LOG_TRACE(*this, "Dropping key: " << std::string(key.Data(), key.DataSize()));
    }
  }
  if (batch->Size() > 0) {
    ORVIK_LOG_INFO(*this, "Dropping keys in range: " << static_cast<const TupleRange&>(range));
    store_->CommitWrites(batch);
  }
}

void VersionedKeyStore::SetNodeSyncPoint(const VersionVector& point) {
  const Tuple key = MakeNodeSyncPointKey(nodeId_);
  MutableBuffer bytes;
  point.Serialize(&bytes);
  MutableBuffer previous;
  if (store_->Exists(key.GetRange())) {
    const MemRange old = store_->Get(key.GetRange(), &previous);
    store_->Put(key.GetRange(), bytes.GetRange(), old);
  } else {
    store_->Put(key.GetRange(), bytes.GetRange(), std::nullopt);
  }
  // Flushed at once instead of waiting for the periodic flush.
  store_->Flush();
}

VersionVector VersionedKeyStore::GetNodeSyncPoint() const {
  const Tuple key = MakeNodeSyncPointKey(nodeId_);
  if (!store_->Exists(key.GetRange())) {
    // A point that was never set reads as an empty vector, which callers cannot tell from a stored
    // empty one.
    return VersionVector();
  }
  MutableBuffer buffer;
  return VersionVector::Deserialize(store_->Get(key.GetRange(), &buffer));
}

// ---- Fetching ------------------------------------------------------------------

std::vector<Tuple> VersionedKeyStore::SkipList(const FetchUpdatesOptions* options, bool flag) const {
  std::vector<Tuple> skip = flag ? excludedKeySpacesAlt_ : excludedKeySpaces_;
  // Without options, as for range fetches, optional key spaces are not held back; only the
  // excluded ones are.
  if (options == nullptr) {
    return skip;
  }
  // An optional key space is sent only on request: it is skipped unless one of the requested
  // optional keys matches it. With no optional keys requested, all of them are skipped.
  for (const Tuple& pattern : optionalKeySpaces_) {
    bool covered = false;
    for (const Tuple& key : options->optionalKeys) {
      if (MatchesPattern(pattern, key)) {
        covered = true;
        break;
      }
    }
    if (!covered) {
      skip.push_back(pattern);
    }
  }
  return skip;
}

std::unique_ptr<RawKeyStoreIterator> VersionedKeyStore::FetchUpdates(VersionVector& start, VersionVector& end,
                                                                     uint64_t maxFetchSize, VersionVector& gcTime,
                                                                     const FetchUpdatesOptions& options) {
  ORVIK_PROFILE_FUNCTION();
  if (collector_) {
    // The collector runs before anything is read, so the records it deletes are not sent. It is
    // given the persisted sync time, not the current one, because records may go only once the
    // stored vector covers them too.
    collector_->OnFetchUpdates(start, persistedSyncTime_);
    collector_->GetGCVersionVector(&gcTime);
  }
  if (end.IsEmpty()) {
    // An empty end asks for everything up to now; the value used is handed back through the
    // parameter.
    end = syncTime_;
  }
  // The caller already has all we have. Its start is set to our vector, which may be lower: with
  // ours at (1, 5) and a start of (1, 7) it gets back (1, 5) and an empty result.
  if (syncTime_.IsCoveredBy(start)) {
    start = syncTime_;
    return std::make_unique<VersionedKeyStoreIterator>();
  }
  // The end counts only when it lies strictly within our sync time. One that is ahead of us or
  // concurrent is replaced by our own vector, since we cannot vouch for versions we have not seen.
  const VersionVector& effectiveEnd = end.IsStrictlyCoveredBy(syncTime_) ? end : syncTime_;
  KeyStoreUpdateIterator updates(this, store_.get(), start, effectiveEnd, maxFetchSize,
                                 static_cast<int64_t>(fetchTimeThreshold_), SkipList(&options, options.flag),
                                 std::make_unique<KeyStoreUpdateIterator::SteadyClock>());
  auto result = std::make_unique<VersionedKeyStoreIterator>();
  for (; updates.IsValid(); updates.MoveNext()) {
    // Checked as the receiver checks it, so that a record a damaged store
    // holds is refused here, where the damage is, and not by the peer.
    static_cast<void>(MakeIndexKey(ValidateDataRecord(updates.GetKey(), updates.GetValue().GetRange())));
    result->Append(updates.GetKey(), updates.GetValue());
  }
  const bool truncated = updates.HasMore();
  result->SetTruncated(truncated);
  // The caller continues from start: after a truncated result it is the progress reached,
  // otherwise the end of the interval, including versions whose records were skipped.
  start = truncated ? updates.GetProgress() : effectiveEnd;
  return result;
}

std::unique_ptr<RawKeyStoreIterator> VersionedKeyStore::FetchRanges(const std::vector<TupleRange>& ranges,
                                                                    VersionVector& syncTime,
                                                                    const FetchRangesOptions& options) {
  // Taken before the records are read, so the vector never claims more than the result can hold.
  syncTime = syncTime_;
  const std::vector<Tuple> skip = SkipList(nullptr, options.flag);
  auto result = std::make_unique<VersionedKeyStoreIterator>();
  for (const TupleRange& range : ranges) {
    const Tuple low = RangeBound(static_cast<uint8_t>(RecordKind::Value), range.start, TupleElement::Min());
    const Tuple high = RangeBound(static_cast<uint8_t>(RecordKind::Value), range.end, TupleElement::Max());
    // Each range is read on its own, so a record lying in two overlapping ranges is returned
    // twice. Only value records are sent; deletions are not part of a range fetch.
    auto iterator = store_->GetIterator(KeyRange(low.GetRange(), high.GetRange()));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      const ConstTuple key(iterator->Key());
      // Checked before the patterns read it, as every stored record is.
      ValidateDataRecord(key, iterator->Value());
      bool skipped = false;
      for (const Tuple& pattern : skip) {
        if (MatchesPattern(key, pattern)) {
          skipped = true;
          break;
        }
      }
      if (!skipped) {
        result->Append(key, ConstTuple(iterator->Value()));
      }
    }
  }
  return result;
}

// ---- Applying ------------------------------------------------------------------

uint64_t VersionedKeyStore::ApplyUpdates(RawKeyStoreIterator& updates, const VersionVector& updateTime,
                                         const VersionVector&) {
  ORVIK_PROFILE_FUNCTION();
  const uint64_t applied = Apply(updates, updateTime, false);
  ORVIK_LOG_DEBUG(*this, applied << " updates applied");
  // Merged only after everything was applied, and needed besides the merges inside Apply:
  // updateTime also covers versions for which the peer sent no record. If Apply throws, the vector
  // covers just the transactions already stored.
  syncTime_.Merge(updateTime);
  ORVIK_LOG_DEBUG(*this, "New sync time after all updates: " << syncTime_);
  return applied;
}

void VersionedKeyStore::ApplyRanges(RawKeyStoreIterator& records, const VersionVector& syncTime) {
  const uint64_t theirs = syncTime.GetCounterOf(nodeId_);
  const uint64_t ours = syncTime_.GetCounterOf(nodeId_);
  // This is only reported; the records are applied all the same. The sync time is not advanced
  // here, because ranges show part of the peer's keys and merging its vector would claim the rest
  // as well.
  if (theirs > ours) {
    ORVIK_LOG_WARNING(*this,
                      "Remote has more recent value of our version (" << theirs << ") than us (" << ours << ")");
  }
  const uint64_t applied = Apply(records, syncTime, true);
  ORVIK_LOG_DEBUG(*this, applied << " updates applied (range updates)");
}

std::optional<Tuple> VersionedKeyStore::CurrentValue(const ConstTuple& userKey) const {
  const Tuple low = RecordBound(static_cast<uint8_t>(RecordKind::Value), userKey, TupleElement::Min());
  const Tuple high = RecordBound(static_cast<uint8_t>(RecordKind::Value), userKey, TupleElement::Max());
  auto iterator = store_->GetIterator(KeyRange(low.GetRange(), high.GetRange()));
  if (!iterator->IsValid()) {
    return std::nullopt;
  }
  // A copy, since the iterator and its views end here.
  return Tuple(ConstTuple(iterator->Value()));
}

void VersionedKeyStore::YieldToOtherCalls() {
  if (ResumableActor* actor = ResumableActorHostBase::currentActor) {
    // Even a delay of 0 suspends this call and lets others of the actor run, local commits
    // included. Anything read from the store or from syncTime_ before it may be outdated
    // afterwards.
    actor->AwaitDelay(0);
  }
}

// Works in units: one transaction of the peer, or the whole input in range mode. Units without
// conflict collect in the main batch, which is committed when large enough; a unit in conflict
// first forces that commit and is then resolved alone. Returns the number of entries written. The
// input must be able to rewind, as it is walked twice.
uint64_t VersionedKeyStore::Apply(RawKeyStoreIterator& input, const VersionVector& updateTime, bool rangeMode) {
  // The records come from the peer: all of them are checked before any is
  // applied, so a malformed one changes nothing. A key the store cannot hold
  // would otherwise fail only the commit of its own batch, after the batches
  // before it were committed.
  const uint32_t maxKeySize = store_->GetMaxKeySize();
  for (input.MoveFirst(); input.IsValid(); input.MoveNext()) {
    const ConstTuple key = input.GetKey();
    // Building the index entry also proves that the key can be re-encoded.
    const Tuple index = MakeIndexKey(ValidateDataRecord(key, input.GetValue().GetRange()));
    // The index entry is stored as a key of its own, so the longer of the two encodings decides.
    const uint64_t longest = std::max<uint64_t>(key.DataSize(), index.DataSize());
    if (longest > maxKeySize) {
      ORVIK_THROW(InvalidArgumentException("Record key is too long"), longest, maxKeySize);
    }
  }
  input.MoveFirst();

  uint64_t count = 0;
  auto main = store_->CreateWriteBatch();
  VersionVector applied;
  Notifications pending;
  while (input.IsValid()) {
    RecordList unit;
    // Records of ranges carry many unrelated versions and form no transactions, so they are
    // applied as a single unit and the outer loop runs once.
    if (rangeMode) {
      for (; input.IsValid(); input.MoveNext()) {
        unit.Add(input.GetKey(), input.GetValue());
      }
    } else {
      const Version transaction = GetRecordVersion(input.GetKey());
      RecordList others;
      // A transaction is a run of neighbouring records with the same version. Deletions are moved
      // to the front and the rest keeps its order: put a, delete b, put c becomes b, a, c.
      for (; input.IsValid() && GetRecordVersion(input.GetKey()) == transaction; input.MoveNext()) {
        const ConstTuple key = input.GetKey();
        if (key.Get(0).GetUInt8() == static_cast<uint8_t>(RecordKind::Deletion)) {
          unit.Add(key, input.GetValue());
        } else {
          others.Add(key, input.GetValue());
        }
      }
      for (const auto& [key, value] : others.Pairs()) {
        unit.Add(key, value);
      }
    }
    // A unit in conflict is processed again after every wait before its
    // resolution is committed: a local commit that ran meanwhile may have
    // changed what was found in conflict, and a resolution built from the
    // older local value would be committed over the newer one.
    for (;;) {
      // Built anew for every pass, so values and conflicts found before a wait are not carried
      // over.
      KeyStoreUpdateBatch updateBatch(this, store_.get(), collector_.get(), rangeMode, nodeId_ == HubNodeId,
                                      gcKeyPattern_, remoteHandler_);
      std::vector<std::optional<Tuple>> previousValues;
      unit.MoveFirst();
      const uint64_t written = updateBatch.Process(updateTime, unit, &previousValues);
      // These versions reach syncTime_ only after the commit of their records. Merging a version
      // twice changes nothing, so it does no harm when a unit is passed through again.
      auto addAppliedVersions = [&] {
        for (const auto& [key, value] : unit.Pairs()) {
          applied.Merge(GetRecordVersion(key));
        }
      };
      if (updateBatch.GetConflicts().empty()) {
        updateBatch.MoveUpdates(main.get());
        addAppliedVersions();
        MetaStoreObserver::MetaStoreTransaction notifications;
        // previousValues runs parallel to the unit, hence the index. Tagged records are no user
        // changes and are not announced, and neither is the deletion of a key that had no value
        // here.
        for (size_t i = 0; i < unit.Pairs().size(); ++i) {
          const ConstTuple key(unit.Pairs()[i].first);
          const uint8_t kind = key.Get(0).GetUInt8();
          if (kind == static_cast<uint8_t>(RecordKind::Tagged)) {
            continue;
          }
          if (kind == static_cast<uint8_t>(RecordKind::Deletion)) {
            if (previousValues[i].has_value()) {
              notifications.push_back(
                  MakeNotification(UpdateOperation::Delete, UserKeyOf(key), std::nullopt, previousValues[i]));
            }
            continue;
          }
          notifications.push_back(MakeNotification(UpdateOperation::Put, UserKeyOf(key),
                                                   Tuple(ConstTuple(unit.Pairs()[i].second)), previousValues[i]));
        }
        if (!notifications.empty()) {
          pending.push_back(std::move(notifications));
        }
        count += written;
        // Tested after the whole unit was moved over, so a transaction is never split between
        // commits. With a limit of 256, a batch of 250 that receives 20 more is committed with
        // 270.
        if (main->Size() >= maxBatchOps_ || !input.IsValid()) {
          CommitMainBatch(&main, &pending, applied, rangeMode, &count);
        }
        break;
      }
      // Everything before the conflicting transaction reaches the store
      // first; the commit yields.
      if (CommitMainBatch(&main, &pending, applied, rangeMode, &count)) {
        continue;
      }
      addAppliedVersions();
      const TransactionConflicts conflicts = updateBatch.GetConflicts();
      // A snapshot, because syncTime_ can move on while a resolution is awaited.
      const VersionVector ourSyncTime = syncTime_;
      unit.MoveFirst();
      const ConflictResolver resolver(store_.get(), ourSyncTime, updateTime, unit, conflicts);
      MetaStoreObserver::MetaStoreTransaction notifications;
      const std::optional<uint64_t> committed = AwaitProcessAndCommitConflicts(resolver, unit, &notifications);
      // No value means that the keys changed during the wait and nothing was committed, so the
      // unit starts over.
      if (!committed) {
        continue;
      }
      count += *committed;
      count += StoreTaggedRecords(unit, updateTime);
      if (!notifications.empty()) {
        pending.push_back(std::move(notifications));
      }
      Deliver(pending);
      pending.clear();
      if (!rangeMode) {
        // The resolution was committed under versions of this node. The peer's versions have to be
        // merged as well, or the next fetch would bring the same transaction and the same conflict
        // again.
        syncTime_.Merge(applied);
      }
      break;
    }
  }
  return count;
}

uint64_t VersionedKeyStore::StoreTaggedRecords(RawKeyStoreIterator& unit, const VersionVector& updateTime) {
  // A tagged record never conflicts and is no user change that a resolution
  // could restate, so it is stored as it came, as in a transaction without
  // conflicts; the resolution stands in place of the unit's other records.
  RecordList tagged;
  for (unit.MoveFirst(); unit.IsValid(); unit.MoveNext()) {
    if (GetRecordKind(unit.GetKey()) == RecordKind::Tagged) {
      tagged.Add(unit.GetKey(), unit.GetValue());
    }
  }
  if (!tagged.IsValid()) {
    return 0;
  }
  KeyStoreUpdateBatch updateBatch(this, store_.get(), collector_.get(), false, nodeId_ == HubNodeId, gcKeyPattern_,
                                  remoteHandler_);
  std::vector<std::optional<Tuple>> previousValues;
  const uint64_t written = updateBatch.Process(updateTime, tagged, &previousValues);
  auto batch = store_->CreateWriteBatch();
  updateBatch.MoveUpdates(batch.get());
  store_->CommitWrites(batch);
  return written;
}

bool VersionedKeyStore::CommitMainBatch(std::shared_ptr<ConsistentWriteBatchBase>* batch, Notifications* pending,
                                        const VersionVector& applied, bool rangeMode, uint64_t* count) {
  // Nothing to commit, and no other call has run: false tells Apply that what it detected still
  // holds.
  if ((*batch)->Size() == 0) {
    return false;
  }
  // Finds something only on the hub, where the repair is on. The result points into the old batch,
  // so that batch has to live until RemoveDuplicates has copied the remaining entries into the new
  // one.
  const std::vector<ConstTuple> duplicates = keyVersions_.CheckForDuplicates(batch->get());
  if (!duplicates.empty()) {
    const auto comparator = store_->GetComparator();
    for (const ConstTuple& duplicate : duplicates) {
      const ConstTuple userKey = UserKeyOf(duplicate);
      for (auto& transaction : *pending) {
        auto removed = std::remove_if(transaction.begin(), transaction.end(), [&](const auto& update) {
          if (comparator->Compare(update->key.GetRange(), userKey.GetRange()) != 0) {
            return false;
          }
          ORVIK_LOG_DEBUG(*this, "Clearing notification for " << update->key);
          return true;
        });
        transaction.erase(removed, transaction.end());
      }
    }
    pending->erase(std::remove_if(pending->begin(), pending->end(), [](const auto& list) { return list.empty(); }),
                   pending->end());
    *count -= std::min<uint64_t>(*count, duplicates.size());
    auto cleaned = store_->CreateWriteBatch();
    keyVersions_.RemoveDuplicates(duplicates, batch->get(), cleaned.get());
    *batch = std::move(cleaned);
  }
  store_->CommitWrites(*batch);
  *batch = store_->CreateWriteBatch();
  // Sent after the commit, so an observer that reads the store on being told finds the change
  // there.
  Deliver(*pending);
  if (!rangeMode) {
    // Advanced before the yield: a fetch or a local commit that runs then must see a vector
    // matching the records just stored.
    syncTime_.Merge(applied);
    ORVIK_LOG_DEBUG(*this, "New sync time after commit: " << syncTime_);
  }
  pending->clear();
  YieldToOtherCalls();
  return true;
}

// Gives one version per data record of the unit, in its order, and Nil for a key with no record.
// As each commit has its own version, comparing two such lists shows whether a key was written in
// between. The value record is looked up first, a deletion only if there is none.
std::vector<Version> VersionedKeyStore::StoredVersions(RawKeyStoreIterator& records) const {
  std::vector<Version> versions;
  for (records.MoveFirst(); records.IsValid(); records.MoveNext()) {
    const ConstTuple key = records.GetKey();
    const RecordKind kind = GetRecordKind(key);
    if (kind != RecordKind::Value && kind != RecordKind::Deletion && kind != RecordKind::Tagged) {
      continue;
    }
    const ConstTuple userKey = UserKeyOf(key);
    Version version = Version::Nil;
    for (const RecordKind stored : {RecordKind::Value, RecordKind::Deletion}) {
      const Tuple low = MakeUserKeyLowerBound(stored, userKey);
      const Tuple high = MakeUserKeyUpperBound(stored, userKey);
      auto iterator = store_->GetIterator(KeyRange(low.GetRange(), high.GetRange()));
      if (iterator->IsValid()) {
        version = ConstTuple(iterator->Key()).Get(2).GetVersion();
        break;
      }
    }
    versions.push_back(version);
  }
  // Rewound, because the resolver works on the same iterator and Apply handed it over at its first
  // record.
  records.MoveFirst();
  return versions;
}

// Asks the strategies, falls back to the default resolver and commits the outcome. Returns the
// entries committed, or no value when the keys changed during the wait and nothing was done. There
// must be at least one conflict, since the first one is read unconditionally; Apply calls this
// only then.
std::optional<uint64_t> VersionedKeyStore::AwaitProcessAndCommitConflicts(
    const ConflictResolver& resolver, RawKeyStoreIterator& unit,
    MetaStoreObserver::MetaStoreTransaction* notifications) {
  const TransactionConflicts conflicts = resolver.GetConflicts();
  try {
    // Strategies are chosen by the key of the first conflict alone, even when the transaction has
    // several.
    const Tuple& filterKey = conflicts.front().first.key;
    std::vector<TransactionUpdates> resolution;
    if (strategyCaller_ && !strategies_.empty()) {
      // Read before the first strategy is asked, so the comparison below covers all the waits
      // together.
      const std::vector<Version> before = StoredVersions(unit);
      // A copy: strategies may come and go while one is awaited. One
      // removed meanwhile is not asked.
      const std::vector<Registration> strategies = strategies_;
      for (const Registration& strategy : strategies) {
        if (std::none_of(strategies_.begin(), strategies_.end(),
                         [&strategy](const Registration& registered) { return registered.id == strategy.id; })) {
          continue;
        }
        if (strategy.filter && !strategy.filter(filterKey)) {
          continue;
        }
        resolution = strategyCaller_(strategy.actor, resolver);
        // An empty answer means that the strategy declines; the first one with an answer wins and
        // later ones are not asked.
        if (!resolution.empty()) {
          break;
        }
      }
      // A resolution based on replaced values is thrown away. A wait added between this check and
      // the commits below would let a local commit slip in and be overwritten.
      if (StoredVersions(unit) != before) {
        ORVIK_LOG_DEBUG(*this, "A key in conflict changed while its resolution was awaited; detecting again");
        return std::nullopt;
      }
    }
    if (resolution.empty()) {
      // In mode 1 a conflict that no strategy resolved is an error. The exception is logged below
      // and leaves Apply; what was committed before it stays.
      if (conflictMode_ == 1) {
        ORVIK_THROW(ConflictException("Conflict resolution rejected!"));
      }
      resolution = defaultResolver_.ResolveConflict(resolver);
    }
    for (const TransactionUpdates& transaction : resolution) {
      for (const KeyValueUpdate& update : transaction) {
        // Read before the commits below replace it, as it serves as the previous value. A deletion
        // of a key without a value is not announced.
        std::optional<Tuple> current = CurrentValue(update.key);
        if (update.operation == KeyStoreOperation::Put) {
          notifications->push_back(
              MakeNotification(UpdateOperation::Put, update.key, update.value, std::move(current)));
        } else if (current.has_value()) {
          notifications->push_back(
              MakeNotification(UpdateOperation::Delete, update.key, std::nullopt, std::move(current)));
        }
      }
    }
    ORVIK_LOG_DEBUG(*this, "Resolved conflicts:");
    for (size_t i = 0; i < resolution.size(); ++i) {
      ORVIK_LOG_DEBUG(*this, "Transaction(" << i << "): " << TransactionUpdatesText(resolution[i]));
    }
    uint64_t committed = 0;
    for (const TransactionUpdates& transaction : resolution) {
      // Each transaction of the resolution goes through the ordinary local commit and gets a new
      // version of this node, so peers receive the outcome like any other local change.
      auto batch = CreateWriteBatch();
      for (const KeyValueUpdate& update : transaction) {
        if (update.operation == KeyStoreOperation::Put) {
          batch->Put(update.key, update.value);
        } else {
          batch->Delete(update.key);
        }
      }
      committed += batch->GetSize();
      Commit(batch);
    }
    return committed;
  } catch (const std::exception& e) {
    ORVIK_LOG_DEBUG(*this, GetExceptionMessage(e));
    for (const auto& [ours, theirs] : conflicts) {
      ORVIK_LOG_DEBUG(
          *this, "ourSide=" << KeyValueUpdate::ToString(ours) << ", theirSide=" << KeyValueUpdate::ToString(theirs));
    }
    throw;
  }
}

}  // namespace V3
