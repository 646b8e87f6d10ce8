/*
 * Gives committed updates a modification time and turns application-key deletes into stored
 * deletion records, which the iterators made here filter out again. A commit is stamped from
 * ourTime_, or raises it if the set is remote, and then goes to lowerUpdater_; reads go to
 * lowerAccessor_ and come back wrapped in a filter. ourTime_ is the last counter used and
 * ourLimit_ the one recorded in storage; an active stage reserves another block when the first
 * reaches the second. ConnectStages has to run before Open, and Open before commits that need
 * stamping. Resolve is a separate path that turns conflicts into new update sets.
 */
#include "MetaStore/MetaStore/MetaStoreVersion.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "Actors/ActorRef.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "MetaStore/Common/ConflictExtendedException.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Common/VersionState.h"
#include "MetaStore/Interface/ConflictResolutionProvider.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/MetaStore/StageProcHost.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"

namespace VersionSpace {

// This is not the complement of IsCollectable: an entry of an index above kLastVersionedIndex
// satisfies neither, so it is hidden from filtered reads and also kept from collection.
bool IsLiveEntry(const ConstBoxedKey& key, const ConstBoxedValue& value) {
  return key.GetIndexId() <= kLastVersionedIndex && IsVerLive(value);
}

bool IsCollectable(const ConstBoxedKey& key, const ConstBoxedValue& value) {
  return key.GetIndexId() <= kLastVersionedIndex && IsVerDeleted(value);
}

MetaStoreVersionIterator::MetaStoreVersionIterator(std::unique_ptr<StageIterator> inner)
    : FilteredIterator<StageIterator>(
          std::move(inner), [](StageIterator* entry) { return IsLiveEntry(entry->GetKey(), entry->GetValue()); }) {}

MetaStoreVersionReverseIterator::MetaStoreVersionReverseIterator(
    std::unique_ptr<StageReverseIterator> inner) noexcept
    : inner_(std::move(inner)) {}

void MetaStoreVersionReverseIterator::MoveLast() {
  ORVIK_PROFILE_FUNCTION();
  inner_->MoveLast();
  SkipRejected();
}

void MetaStoreVersionReverseIterator::MovePrev() {
  ORVIK_PROFILE_FUNCTION();
  inner_->MovePrev();
  SkipRejected();
}

// Restores the rule that the inner iterator rests on a live entry or is invalid. Both moves call
// it, since GetKey and GetValue read the inner position without checking the state.
void MetaStoreVersionReverseIterator::SkipRejected() {
  while (inner_->IsValid() && !IsLiveEntry(inner_->GetKey(), inner_->GetValue())) {
    inner_->MovePrev();
  }
}

}  // namespace VersionSpace

namespace {

using UpdateOrigin = MetaStoreUpdates::UpdateOrigin;

// The range holds one key, so an iterator over it is valid exactly when the key is present.
// Callers hand the query to lowerAccessor_ directly, and so also see deletion records.
StageQuery SingleKeyQuery(BoxedKey&& key) {
  return StageQuery(BoxedRange(std::move(key)), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
}

// The operation comes from the state of the stored value: a deletion record becomes a Delete even
// though it was stored by a put. A value without a time gets the nil version.
KeyValueUpdate ToKeyValueUpdate(const BoxedKeyValue& entry) {
  KeyValueUpdate update;
  update.operation = IsVerLive(entry.GetValue()) ? KeyStoreOperation::Put : KeyStoreOperation::Delete;
  update.key = Tuple(entry.GetKey().Unbox());
  update.value = Tuple(entry.GetValue().Unbox());
  update.version = entry.GetValue().GetThirdElement().value_or(Version::Nil);
  return update;
}

bool IsDeletionPair(const KeyValueUpdate& ours, const KeyValueUpdate& theirs) {
  return ours.operation == KeyStoreOperation::Delete && theirs.operation == KeyStoreOperation::Delete;
}

// Empty tuples are settled by size alone, because memcmp must not be given a null pointer even for
// a length of zero.
bool SameBytes(const Tuple& a, const Tuple& b) {
  return a.DataSize() == b.DataSize() && (a.DataSize() == 0 || std::memcmp(a.Data(), b.Data(), a.DataSize()) == 0);
}

}  // namespace

// The passive argument survives only as the stage flag that IsPassive reads. ourTime_ needs the
// node id from the start, because ObserveOurTime ignores times of other nodes and a passive stage
// does not load its time in Open.
MetaStoreVersion::MetaStoreVersion(const Logger& parent, NodeId nodeId, bool passive)
    : MetaStoreStage(parent, "Version", passive ? 1 : 0),
      nodeId_(nodeId),
      defaultResolver_(std::make_unique<DefaultConflictResolver>()),
      ourTime_(nodeId, 0) {}

MetaStoreVersion::~MetaStoreVersion() = default;

void MetaStoreVersion::ConnectStages() {
  MetaStoreStage::ConnectStages();
  lowerAccessor_ = FindStage<StageAccessor>(GetLowerStage());
  lowerUpdater_ = FindStage<MetaStoreUpdater>(GetLowerStage());
  // Every read and every commit goes through these two: a chain without
  // them cannot work, and says so here rather than on the first call.
  if (lowerAccessor_ == nullptr || lowerUpdater_ == nullptr) {
    ORVIK_THROW(InternalErrorException("The version stage needs a stage accessor and an updater below it."));
  }
}

void MetaStoreVersion::Open() {
  // The stages below open first, since loading and reserving read and write through them. The load
  // has to precede the reservation: reserving first would overwrite the stored counter with a
  // limit computed from zero.
  MetaStoreStage::Open();
  if (!IsPassive()) {
    RegisterGCFilter();
    LoadOurTime();
    ReserveBlock();
  }
  RegisterKeyStateProcedure();
  opened_ = true;
}

void MetaStoreVersion::RegisterKeyStateProcedure() {
  auto* procedures = FindStage<StageProcControl>(GetLowerStage());
  if (procedures == nullptr) {
    return;
  }
  try {
    // The procedure captures this stage by pointer, so the stage must outlive any call of it.
    procedures->RegisterProcedure(kKeyStateProcedure, [this](StageProcContext* context, const ProcParams& params) {
      // The test is for the presence of a state, not for its value: a live key has state 0 and
      // still produces a result.
      if (const std::optional<uint8_t> state = GetKeyState(ConstTuple(params.argument.Get(0)))) {
        Tuple result;
        result.AppendCompact(TupleElement(*state));
        context->SetResult(result);
      }
    });
  } catch (const InternalErrorException& e) {
    // The store works without it; only the callers of the procedure lose it.
    ORVIK_LOG_ERROR(*this, "Exception thrown when registering GetKeyState stoder proc" << e.what());
  }
}

void MetaStoreVersion::Stop() {
  // Without the opened_ test, stopping a stage that was never opened would replace the stored
  // counter with zero. The write comes before the base call because it needs the stages below
  // running. If the last stamp was 57, the next Open loads 57 and stamps 58; after a crash in that
  // first block it loads 10000 and stamps 10001.
  if (opened_ && !IsPassive()) {
    PersistTime(ourTime_);
  }
  MetaStoreStage::Stop();
}

std::unique_ptr<StageIterator> MetaStoreVersion::GetIterator(const StageQuery& query) {
  std::unique_ptr<StageIterator> inner = lowerAccessor_->GetIterator(query);
  // The flag word holds all ones when the caller gave none.
  if (query.snapshotId != kNoSnapshotId && (query.snapshotId & kRawAccessFlag) != 0) {
    // A flag word of 4 or 5 gets here. The all-ones word has this bit set too, so it is excluded
    // by its own test.
    return inner;
  }
  return std::make_unique<VersionSpace::MetaStoreVersionIterator>(std::move(inner));
}

std::unique_ptr<StageReverseIterator> MetaStoreVersion::GetReverseIterator(const StageQuery& query) {
  auto iterator =
      std::make_unique<VersionSpace::MetaStoreVersionReverseIterator>(lowerAccessor_->GetReverseIterator(query));
  // Positions the iterator on the last live entry, so the caller can read it without a first move.
  iterator->MoveLast();
  return iterator;
}

void MetaStoreVersion::PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  lowerUpdater_->PrepareUpdates(updates);
}

void MetaStoreVersion::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  if (opened_) {
    // Each stamped set takes its own counter, in list order: with ourTime_ at 57, two local sets
    // get 58 and 59.
    for (MetaStoreUpdates* set : updates) {
      if (set->GetOrigin() == UpdateOrigin::RemoteTime || set->GetOrigin() == UpdateOrigin::RemoteData) {
        // Remote sets keep the times they bring; they can only push our counter forward, so that
        // later local stamps come out higher.
        ObserveVersions(*set);
      } else {
        StampUpdates(*set);
      }
    }
    // After stamping, so that a deletion record carries the deleting commit's time.
    CreateDeletionRecords(updates);
  }
  lowerUpdater_->CommitUpdates(updates);
}

void MetaStoreVersion::Flush() { lowerUpdater_->Flush(); }

// One stamp serves the whole set, so its updates share a time. The counter advances even if no
// update turns out to need it, and this step may write a new reservation below.
void MetaStoreVersion::StampUpdates(MetaStoreUpdates& updates) {
  SetOurCounter(ourTime_.GetCounter() + 1);
  const Version stamp = ourTime_;
  for (MetaStoreUpdate& update : updates) {
    const std::optional<Version> mTime = update.GetValue().GetThirdElement();
    // An update that already has a time keeps both that time and its state.
    if (!mTime || mTime->IsNil()) {
      update.GetValue().SetThirdElement(stamp);
      // Deletes are marked live here as well; for application keys CreateDeletionRecord replaces
      // the mark afterwards, which is another reason it runs second.
      update.GetValue().SetFourthElementByte(static_cast<uint8_t>(VersionState::VerLive));
    }
  }
}

void MetaStoreVersion::ObserveVersions(const MetaStoreUpdates& updates) {
  for (const MetaStoreUpdate& update : updates) {
    // The time on a delete does not raise our counter.
    if (!update.IsDelete()) {
      ObserveOurTime(update.GetValue().GetThirdElement().value_or(Version::Nil));
    }
  }
}

void MetaStoreVersion::CreateDeletionRecords(const std::vector<MetaStoreUpdates*>& updates) {
  for (MetaStoreUpdates* set : updates) {
    CreateDeletionRecordsFor(*set);
  }
}

void MetaStoreVersion::CreateDeletionRecordsFor(MetaStoreUpdates& updates) {
  for (MetaStoreUpdate& update : updates) {
    // Deletes in other indexes stay deletes and leave no record behind.
    if (update.GetKey().GetIndexId() == BoxedIndex::App) {
      CreateDeletionRecord(updates.GetOrigin(), &update);
    }
  }
}

void MetaStoreVersion::CreateDeletionRecord(MetaStoreUpdates::UpdateOrigin origin, MetaStoreUpdate* update) {
  if (update->IsPut()) {
    return;
  }
  update->SetOperation(UpdateOperation::Put);
  BoxedValue& value = update->GetValue();
  const bool keepsContent = origin == UpdateOrigin::Local || origin == UpdateOrigin::ConflictResolution;
  // Content the delete brought itself wins over the previous value. Deletes of other origins do
  // not take over the previous content.
  if (keepsContent && update->GetPreviousValue() && value.Unbox().DataSize() == 0) {
    value = BoxedValue(update->GetPreviousValue()->Unbox(), &value);
  } else if (value.IsDeleted()) {
    // A delete that carries no content is only an in-memory request: a
    // stored record needs a well-formed value (an empty plain value, the
    // times the delete carries) for every later read of it to succeed.
    value = BoxedValue(Tuple(ConstTuple()), &value);
  }
  // Set last, because the branches above replace the whole value and this mark must hold for the
  // final one.
  value.SetFourthElementByte(static_cast<uint8_t>(VersionState::VerDeleted));
}

void MetaStoreVersion::LoadOurTime() {
  const StageQuery query = SingleKeyQuery(MakeVerModTimeKey(nodeId_));
  std::unique_ptr<StageIterator> iterator = lowerAccessor_->GetIterator(query);
  if (iterator->IsValid()) {
    ourTime_ = ReadVersionValue(iterator->GetValue());
    return;
  }
  ORVIK_LOG_INFO(*this, "Our time was not found in the database.");
  // With no record the first stamp will be counter 1.
  ourTime_ = Version(nodeId_, 0);
}

// Moves only the limit, not ourTime_: at counter 10000 the recorded limit becomes 20000, and the
// next stamp is still 10001.
void MetaStoreVersion::ReserveBlock() { PersistTime(ourTime_ + kTimeBlock); }

void MetaStoreVersion::PersistTime(const Version& limit) {
  ourLimit_ = limit;
  MetaStoreUpdates record;
  record.AddPut(MakeVerModTimeKey(nodeId_), MakeVersionValue(limit));
  const std::vector<MetaStoreUpdates*> updates{&record};
  // Goes straight to the lower updater. Sent through this stage's CommitUpdates, the record would
  // itself be stamped, which could ask for a reservation again. When stamping triggers the write,
  // it is committed below before the set being stamped.
  lowerUpdater_->PrepareUpdates(updates);
  lowerUpdater_->CommitUpdates(updates);
}

// An equality test is enough for stamping, which moves the counter by one and so cannot step over
// the limit. Larger jumps are handled in ObserveOurTime.
void MetaStoreVersion::SetOurCounter(uint64_t counter) {
  ourTime_.SetCounter(counter);
  if (ourLimit_.GetNodeId() == ourTime_.GetNodeId() && ourLimit_.GetCounter() == ourTime_.GetCounter()) {
    ReserveBlock();
  }
}

void MetaStoreVersion::RaiseOurTime(const Version& time) {
  if (opened_ && !IsPassive()) {
    ObserveOurTime(time);
  }
}

void MetaStoreVersion::ObserveOurTime(const Version& observed) {
  // With ours at 10057 and the limit at 20000, observing 10500 raises the counter without a write,
  // observing 20000 meets the limit and SetOurCounter reserves up to 30000, and observing 35000
  // passes it, so the check below reserves up to 45000.
  if (observed.GetNodeId() == ourTime_.GetNodeId() && ourTime_.GetCounter() < observed.GetCounter()) {
    SetOurCounter(observed.GetCounter());
    // A jump past the recorded limit would leave counters unprotected
    // against a crash: reserve from the new counter at once.
    if (!IsPassive() && ourLimit_.GetCounter() < ourTime_.GetCounter()) {
      ReserveBlock();
    }
  }
}

void MetaStoreVersion::RegisterGCFilter() {
  if (auto* control = FindStage<MetaStoreGCFilterControl>(GetLowerStage())) {
    control->RegisterGCFilter(&VersionSpace::IsCollectable);
  }
}

// Reads below this stage's own filter; through GetIterator a deleted key would look absent instead
// of reporting state 1.
std::optional<uint8_t> MetaStoreVersion::GetKeyState(const ConstTuple& appKey) {
  const StageQuery query = SingleKeyQuery(BoxedKey(BoxedIndex::App, appKey));
  std::unique_ptr<StageIterator> iterator = lowerAccessor_->GetIterator(query);
  if (!iterator->IsValid()) {
    return std::nullopt;
  }
  return GetVersionState(iterator->GetValue()).value_or(static_cast<uint8_t>(VersionState::VerLive));
}

std::vector<std::shared_ptr<MetaStoreUpdate>> MetaStoreVersion::CollectNotifications(
    const MetaStoreUpdates& updates, bool withPrevious, const std::optional<UpdateFilter>& filter) {
  std::vector<std::shared_ptr<MetaStoreUpdate>> notifications;
  notifications.reserve(updates.GetCount());
  for (const MetaStoreUpdate& update : updates) {
    const ConstBoxedKey& key = update.GetKey();
    // Entries of the internal indexes are not reported.
    if (key.GetIndexId() > VersionSpace::kLastVersionedIndex) {
      continue;
    }
    if (!update.GetPreviousValue() && key.IsInnerKeyEmpty()) {
      continue;
    }
    // The filter sees the update as committed, so a deletion record still appears to it as a put.
    if (filter && !(*filter)(update)) {
      continue;
    }
    // A deletion record is a put whose state is deleted; listeners get it as a Delete.
    const bool reportsPut = update.IsPut() && IsVerLive(update.GetValue());
    std::optional<BoxedValue> previous;
    if (withPrevious && update.GetPreviousValue()) {
      previous = BoxedValue(*update.GetPreviousValue());
    }
    notifications.push_back(
        std::make_shared<MetaStoreUpdate>(reportsPut ? UpdateOperation::Put : UpdateOperation::Delete, BoxedKey(key),
                                          BoxedValue(update.GetValue()), std::move(previous)));
  }
  return notifications;
}

// Registration order matters: Resolve asks the strategies in this order and stops at the first
// that answers.
uint32_t MetaStoreVersion::RegisterResolutionStrategy(const KeyFilter& filter, ActorRef strategy) {
  const uint32_t id = nextStrategyId_++;
  ORVIK_LOG_DEBUG(*this, "Conflict resolution strategy registered: \n    Actor: " << (strategy ? strategy->GetUri()
                                                                                               : std::string()));
  strategies_.push_back(StrategyEntry{id, filter, std::move(strategy)});
  return id;
}

void MetaStoreVersion::DeregisterResolutionStrategy(uint32_t id) {
  std::erase_if(strategies_, [id](const StrategyEntry& entry) { return entry.id == id; });
}

// The pointer is kept without ownership, so the provider must outlive its use here. Null is
// accepted until a registered strategy has to be called, at which point Resolve throws.
void MetaStoreVersion::SetConflictResolutionProvider(ConflictResolutionProvider* provider) {
  resolutionProvider_ = provider;
}

// Returns true when update sets were produced for the conflicts, and false, with resolution
// untouched, when nothing is left to settle. Pairs are narrowed in steps: equal puts drop out
// first, strategies see the rest, then deletion pairs drop out, and what remains is rejected or
// given to the default resolver.
bool MetaStoreVersion::Resolve(std::vector<ConflictedKeyPair>&& pairs, std::vector<BoxedKeyValue>&& ourTransaction,
                               std::vector<BoxedKeyValue>&& theirTransaction, ConflictResolutionPolicy policy,
                               std::vector<MetaStoreUpdates>* resolution) {
  ConflictResolver conflicts;
  {
    TransactionUpdates ours;
    ours.reserve(ourTransaction.size());
    // Entries are converted without being moved from, because the rejection at the end still hands
    // ourTransaction to the exception.
    for (const BoxedKeyValue& entry : ourTransaction) {
      ours.push_back(ToKeyValueUpdate(entry));
    }
    TransactionUpdates theirs;
    theirs.reserve(theirTransaction.size());
    for (const BoxedKeyValue& entry : theirTransaction) {
      theirs.push_back(ToKeyValueUpdate(entry));
    }
    conflicts.SetOurUpdates(std::move(ours));
    conflicts.SetTheirUpdates(std::move(theirs));
  }

  TransactionConflicts remaining;
  for (const ConflictedKeyPair& pair : pairs) {
    KeyValueUpdate ours = ToKeyValueUpdate(pair.ours);
    KeyValueUpdate theirs = ToKeyValueUpdate(pair.theirs);
    if (ours.operation == KeyStoreOperation::Put && theirs.operation == KeyStoreOperation::Put &&
        SameBytes(ours.value, theirs.value)) {
      // Two puts of the same bytes agree on the outcome, even if their versions differ.
      continue;
    }
    if (IsDeletionPair(ours, theirs)) {
      ORVIK_LOG_DEBUG(*this, "Deletion met deletion our=" << KeyValueUpdateToString(ours)
                                                          << ", their=" << KeyValueUpdateToString(theirs));
    } else {
      ORVIK_LOG_INFO(*this, "Conflict detected our=" << KeyValueUpdateToString(ours)
                                                     << ", their=" << KeyValueUpdateToString(theirs));
    }
    remaining.emplace_back(std::move(ours), std::move(theirs));
  }
  if (remaining.empty()) {
    return false;
  }
  // The strategies test our side's keys; keep them before the list moves.
  std::vector<Tuple> ourKeys;
  ourKeys.reserve(remaining.size());
  for (const auto& pair : remaining) {
    ourKeys.push_back(pair.first.key);
  }
  conflicts.SetConflicts(std::move(remaining));

  // The actor serves other calls while a strategy is awaited, and one may
  // be registered or removed meanwhile: the walk goes over a copy, and a
  // strategy removed since is not asked.
  const std::vector<StrategyEntry> strategies = strategies_;
  for (const StrategyEntry& entry : strategies) {
    if (std::none_of(strategies_.begin(), strategies_.end(),
                     [&entry](const StrategyEntry& registered) { return registered.id == entry.id; })) {
      continue;
    }
    bool concerned = false;
    // One matching key is enough, and the strategy is then given all the conflicts, not just those
    // its filter accepts.
    for (const Tuple& key : ourKeys) {
      if (entry.filter(key)) {
        concerned = true;
        break;
      }
    }
    if (!concerned) {
      continue;
    }
    if (resolutionProvider_ == nullptr) {
      ORVIK_THROW(InternalErrorException("No conflict resolution provider is set."));
    }
    // An empty answer means the strategy declined, and the next one is asked.
    std::vector<TransactionUpdates> answer = resolutionProvider_->CallStrategy(conflicts, entry.strategy);
    if (!answer.empty()) {
      ToUpdateSets(answer, resolution);
      ORVIK_LOG_DEBUG(*this, "Resolved conflicts");
      return true;
    }
  }

  // No strategy settled them. Both sides deleting a record is the one
  // deletion, whatever each saw before: their record of it applies, as
  // an update of theirs that conflicts with nothing. The strategies were
  // asked first: a deletion pair can be half of a move they settle.
  TransactionConflicts real = conflicts.GetConflicts();
  const size_t before = real.size();
  // Given one put/put pair and one deletion pair, the strategies saw both, while the default
  // resolver gets only the first. With two deletion pairs nothing remains and the result is false.
  std::erase_if(real, [](const auto& pair) { return IsDeletionPair(pair.first, pair.second); });
  if (real.empty()) {
    ORVIK_LOG_DEBUG(*this, "Settled " << before << " deletion pairs as deletions");
    return false;
  }
  conflicts.SetConflicts(std::move(real));
  if (policy == kConflictPolicyReject) {
    ORVIK_LOG_DEBUG(*this, "Rejecting conflicts");
    ORVIK_THROW(ConflictExtendedException(std::move(ourTransaction)));
  }
  ToUpdateSets(defaultResolver_->ResolveConflict(conflicts), resolution);
  return true;
}

// Appends one set per transaction, keeping their grouping and order. The version of an update is
// not passed on to the set.
void MetaStoreVersion::ToUpdateSets(const std::vector<TransactionUpdates>& answer,
                                    std::vector<MetaStoreUpdates>* resolution) {
  for (const TransactionUpdates& transaction : answer) {
    MetaStoreUpdates set;
    for (const KeyValueUpdate& update : transaction) {
      BoxedKey key(BoxedIndex::App, update.key);
      BoxedValue value(update.value);
      if (update.operation == KeyStoreOperation::Put) {
        set.AddPut(std::move(key), std::move(value));
      } else if (update.operation == KeyStoreOperation::Delete) {
        // The delete keeps its value, so non-empty content chosen by the resolver ends up in the
        // deletion record in place of the previous value.
        set.AddDelete(BoxedKeyValue(std::move(key), std::move(value)));
      }
    }
    resolution->push_back(std::move(set));
  }
}
