/*
 * Fronts a chain of stages: calls arrive with tuples and plain ranges, are boxed, and go to
 * whichever stage implements the interface concerned. Commit folds a batch into one update set,
 * which the updater stage first prepares and then commits; reads go through the accessor stage.
 * Stages have to be added before LinkStages and Open, and Open has to run before reads and writes,
 * since it looks up the stages that these use. Operations that cannot do without their stage ask
 * for it through RequireStage or a null check that throws, while optional ones do nothing or
 * return a neutral result. Counts and times gather in one statistics object, which
 * GetMetaStorePerf copies out.
 */
#include "MetaStore/MetaStore/MetaStore.h"

#include <atomic>
#include <chrono>
#include <sstream>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "DevSupport/DebugPointManager.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/RangeDeletion.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Common/VersionStageInterfaces.h"
#include "MetaStore/MetaStore/MetaStoreCommon.h"
#include "MetaStore/MetaStore/StageConfigObserver.h"
#include "MetaStore/MetaStore/MetaStoreProcHost.h"
#include "MetaStore/MetaStore/MetaStorePrefetch.h"
#include "MetaStore/MetaStore/MetaStoreProcResults.h"
#include "MetaStore/MetaStore/MetaStoreView.h"
#include "MetaStore/MetaStore/RemoteStageStoredProc.h"
#include "MetaStore/MetaStore/SnapshotManagerControl.h"
#include "MetaStore/MetaStore/StageCacheControl.h"
#include "MetaStore/MetaStore/StagePerformance.h"
#include "MetaStore/MetaStore/StagePrefetchControl.h"

namespace {

// Reads the system time, which can be set back between two calls, so the code that subtracts two
// readings has to allow for a negative span.
uint64_t NowMicros(const TimeSource& time) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(time.SystemNow().time_since_epoch()).count());
}

/// Adds the elapsed microseconds to a total when the scope ends, also by an
/// exception.
class ElapsedMicros {
 public:
  // Both arguments are kept by reference, so the time source and the total have to outlive the
  // scope.
  ElapsedMicros(const TimeSource& time, uint64_t& total) : time_(time), total_(total), start_(NowMicros(time)) {}
  ~ElapsedMicros() {
    const uint64_t now = NowMicros(time_);
    // The subtraction is unsigned and would wrap if the clock went back: a start of 500 and an end
    // of 480 add 0 instead of a number near 2^64.
    total_ += now > start_ ? now - start_ : 0;
  }
  ElapsedMicros(const ElapsedMicros&) = delete;
  ElapsedMicros& operator=(const ElapsedMicros&) = delete;

 private:
  const TimeSource& time_;
  uint64_t& total_;
  uint64_t start_;
};

// Numbers the diagnostic texts of update sets, so that the lines of one text
// can be told apart from those of another in an interleaved log.
std::atomic<uint64_t> updatesTextCounter{0};
// The same for the texts of transactions, counted on their own.
std::atomic<uint64_t> transactionTextCounter{0};

}  // namespace

MetaStore::MetaStore(const MetaStoreParams& params)
    : keyStore_(params.keyStore),
      settings_(params.settings),
      stageFlag_(params.stageFlag),
      time_(OrRealTime(params.time)),
      stats_(std::make_shared<MetaStoreStats>()) {
  // The thresholds are in milliseconds, the unit that Flush reports in, so the levels are 10, 20
  // and 30 seconds.
  flushDurationLogger_.SetThreshold(1, 10000);
  flushDurationLogger_.SetThreshold(2, 20000);
  flushDurationLogger_.SetThreshold(3, 30000);
  flushDurationLogger_.SetPatterns("MetaStore flush duration went above %dms!",
                                   "MetaStore flush duration dropped below %dms!");
  flushDurationLogger_.SetLogger(&logger_);
}

MetaStore::~MetaStore() {
  // A std::exception that left the destructor would end the process, so a failing Close, its flush
  // included, is logged and the teardown goes on.
  try {
    Close();
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Failed to close the metadata store: " << GetOriginalExceptionMessage(e));
  }
  // Runs after a failed Close as well, and before the list gives up its shared stages.
  for (const auto& stage : stages_) {
    stage->ClearLinks();
  }
  // The constructor gave the duration logger a raw pointer to the store's own logger; it is taken
  // back before the members are destroyed.
  flushDurationLogger_.SetLogger(nullptr);
}

[[noreturn]] void MetaStore::ThrowNotImplemented() { ORVIK_THROW(NotImplementedException()); }

// ---- Chain and life cycle ---------------------------------------------------

void MetaStore::AddStage(std::shared_ptr<MetaStoreStage> stage) {
  // A null stage leaves the chain and its top as they are.
  if (stage == nullptr) {
    return;
  }
  // The stage added last is the top one: adding A, B and C gives the list C, B, A with C on top.
  // The lowest stage therefore has to be added first.
  stages_.push_front(stage);
  topStage_ = std::move(stage);
}

void MetaStore::LinkStages() { MetaStoreCommon::LinkStages(stages_, this, settings_.get()); }

void MetaStore::Open() {
  // A second Open without a Close in between does nothing.
  if (opened_) {
    return;
  }
  if (topStage_ != nullptr) {
    // Connecting precedes opening because a stage may need its neighbours while it opens:
    // ClientMetaStoreVersion finds the synchroniser in ConnectStages and asks it for a time when
    // it loads its own.
    topStage_->ConnectStages();
    topStage_->Open();
  }
  // These three are looked up once and kept as raw pointers for the read and write paths. Each can
  // be null when the chain has no such stage, so every use tests for that. Close leaves them set,
  // and its flush still goes through the updater.
  accessorStage_ = FindStageInterface<StageAccessor>();
  updaterStage_ = FindStageInterface<MetaStoreUpdater>();
  rangeUpdaterStage_ = FindStageInterface<MetaStoreRangeUpdater>();
  opened_ = true;
  // Snapshots are loaded after the lookups and the opened flag, so a stage that reads through the
  // store while loading would find the read path ready.
  if (auto* snapshots = FindStageInterface<SnapshotManagerControl>()) {
    snapshots->LoadSnapshots();
  }
  if (auto* prefetching = FindStageInterface<StagePrefetchControl>()) {
    if (std::unique_ptr<StagePrefetcherContext> context = prefetching->GetPrefetcherContext()) {
      // Prefetchers registered earlier keep a raw pointer to the store's
      // context: it stays, and only the stage context behind it is replaced.
      if (prefetchContext_ != nullptr) {
        prefetchContext_->ReplaceStageContext(std::move(context));
      } else {
        prefetchContext_ = std::make_unique<CachePrefetcherContextImpl>(std::move(context));
      }
    }
  }
}

void MetaStore::Close() {
  // Returning early here lets the destructor call Close after an explicit one without stopping the
  // stages or flushing twice.
  if (!opened_) {
    return;
  }
  if (topStage_ != nullptr) {
    // An exception from Stop or Close leaves the opened flag set, so a later Close, the
    // destructor's included, goes through both again.
    topStage_->Stop();
    topStage_->Close();
  }
  // Cleared before the flush so that a failing flush still leaves the store
  // closed: the stages are closed whatever the flush does.
  opened_ = false;
  // Flush needs an updating stage. With the flag unset, a chain without one has its stages closed
  // and then gets NotImplementedException from here.
  if (!stageFlag_) {
    Flush();
  }
}

std::shared_ptr<KeyStore> MetaStore::GetKeyStore() { return keyStore_; }

void MetaStore::SetUp(const MetaStoreSetupParams& params) {
  // Builders and filters are registered one by one, each needing a stage that takes it, whereas
  // the whole parameter set goes to a setup stage only if the chain has one. With no builders and
  // no filters, a chain that lacks all of these stages can be set up too.
  setup_ = params;
  for (const MetaStoreIndexBuilder& builder : setup_.indexBuilders) {
    RegisterIndex(builder);
  }
  for (const MetaStoreGCFilter& filter : setup_.gcFilters) {
    RegisterGCFilter(filter);
  }
  if (auto* stage = FindStageInterface<MetaStoreSetupControl>()) {
    stage->SetUp(params);
  }
}

// ---- Commit pipeline --------------------------------------------------------

std::shared_ptr<TupleWriteBatch> MetaStore::CreateWriteBatch() const {
  // Commit gets this type back by a dynamic cast, so a batch made by another kind of store is
  // refused there.
  return std::make_shared<MetaStoreWriteBatch>();
}

void MetaStore::Commit(std::shared_ptr<TupleWriteBatch> batch) {
  ORVIK_PROFILE_FUNCTION();
  // Counted before the batch is looked at, so refused and failed commits are in the figure too,
  // and the scope below adds their time as well.
  ++stats_->commitCount;
  ElapsedMicros elapsed(*time_, stats_->commitMicros);
  // A null batch also makes the cast yield null and so ends in the same InvalidArgumentException.
  auto* own = dynamic_cast<MetaStoreWriteBatch*>(batch.get());
  if (own == nullptr) {
    ORVIK_THROW(InvalidArgumentException("The write batch does not belong to the metadata store."));
  }
  // Marked before its content is taken out, so the batch counts as committed even when a later
  // step throws.
  own->MarkCommitted();
  MetaStoreUpdates updates;
  own->TakeUpdates(&updates);
  RangeUpdates rangeUpdates;
  own->TakeRangeUpdates(&rangeUpdates);
  std::vector<BoxedRange> deleted;
  own->TakeDeletedRanges(&deleted);
  std::vector<BoxedRange> dropped;
  own->TakeDroppedRanges(&dropped);
  // Dropped at once and on their own: nothing of them joins the batch's
  // transaction.
  for (const BoxedRange& range : dropped) {
    DropLocalRange(range);
  }
  // Only a batch that held nothing but dropped ranges ends here. A batch that is empty altogether
  // has no dropped ranges either, so it goes on to the updater with an empty set.
  if (updates.IsEmpty() && rangeUpdates.empty() && deleted.empty() && !dropped.empty()) {
    return;
  }
  // Range updates come before range deletions because AddRangeDeletion looks up keys in the set
  // and so takes account of whatever the range stage has put there. Both have to be done before
  // the set is prepared.
  if (!rangeUpdates.empty()) {
    UpdateRanges(rangeUpdates, &updates);
  }
  for (const BoxedRange& range : deleted) {
    AddRangeDeletion(range, &updates);
  }
  const std::vector<MetaStoreUpdates*> sets{&updates};
  PrepareUpdates(sets);
  CommitUpdates(sets);
}

void MetaStore::AddRangeDeletion(const BoxedRange& range, MetaStoreUpdates* updates) {
  // The accessor is needed to find the held keys. Without it the call throws before the set has
  // been changed.
  if (accessorStage_ == nullptr) {
    ThrowNotImplemented();
  }
  // What this copy holds of the range goes key by key, so that every copy
  // that holds a key hears of its deletion; a cache does not fetch the rest
  // only to delete it. The key that names the range brings the rest down on
  // the hub.
  StageQuery query(BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  query.fromKeyRangeQuery |= kStageQueryLocalOnly;
  // Deletes are gathered apart and merged once the block below has destroyed the iterator, so a
  // read that fails midway leaves the caller's set untouched.
  MetaStoreUpdates held;
  {
    const std::unique_ptr<StageIterator> records = accessorStage_->GetIterator(query);
    for (records->MoveFirst(); records->IsValid(); records->MoveNext()) {
      const ConstBoxedKey key = records->GetKey();
      // A key the batch already touches keeps its own entry: with a, b and c held in the range and
      // b written by the batch, a and c get deletes and b stays as written. The order of write and
      // range deletion within the batch plays no part in this.
      if (updates->Find(key) == nullptr) {
        held.AddDelete(BoxedKey(key));
      }
    }
  }
  updates->MergeFrom(held);
  BoxedKey named = RangeDeletion::MakeKey(range);
  // Deleting the same range twice in one batch adds the naming key once. A range of which nothing
  // is held here still gets it, so the set is not left empty.
  if (updates->Find(named) == nullptr) {
    updates->AddDelete(std::move(named));
  }
}

void MetaStore::DropLocalRange(const BoxedRange& range) {
  // Without a range-updating stage there is nothing to drop from, and the call does nothing;
  // pinning, by contrast, throws in that case.
  if (rangeUpdaterStage_ != nullptr) {
    rangeUpdaterStage_->DropRange(range);
  }
}

void MetaStore::UpdateRanges(const RangeUpdates& rangeUpdates, MetaStoreUpdates* updates) {
  ORVIK_PROFILE_FUNCTION();
  // The stage may add entries of its own to the set, which then commit together with the batch's
  // plain updates.
  if (rangeUpdaterStage_ != nullptr) {
    rangeUpdaterStage_->UpdateRanges(rangeUpdates, updates);
  }
}

void MetaStore::PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  // An empty list returns before the updater is asked for and so succeeds even in a chain without
  // one. CommitUpdates has no such shortcut and needs the updater for an empty list as well.
  if (updates.empty()) {
    return;
  }
  RequireUpdater().PrepareUpdates(updates);
}

void MetaStore::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  RequireUpdater().CommitUpdates(updates);
}

MetaStoreUpdater& MetaStore::RequireUpdater() const {
  // Unset before Open, or in a chain without an updating stage.
  if (updaterStage_ == nullptr) {
    ThrowNotImplemented();
  }
  return *updaterStage_;
}

MetaStoreRangeUpdater& MetaStore::RequireRangeUpdater() const {
  if (rangeUpdaterStage_ == nullptr) {
    ThrowNotImplemented();
  }
  return *rangeUpdaterStage_;
}

void MetaStore::PinRanges(const std::vector<TupleRange>& ranges, MetaStorePinType type) {
  // The range stage is asked for first, so that a chain without one throws before any range is
  // handled. All pins then share one set and go through a single prepare and commit. As this
  // bypasses Commit, pins do not show in the commit count.
  MetaStoreRangeUpdater& rangeUpdater = RequireRangeUpdater();
  MetaStoreUpdates updates;
  for (const TupleRange& range : ranges) {
    rangeUpdater.PinRange(RangeUpdate{RangeUpdate::kAdd, BoxedRange(range)}, &updates, type);
  }
  const std::vector<MetaStoreUpdates*> sets{&updates};
  MetaStoreUpdater& updater = RequireUpdater();
  updater.PrepareUpdates(sets);
  updater.CommitUpdates(sets);
}

void MetaStore::UnpinRanges(const std::vector<TupleRange>& ranges) {
  MetaStoreRangeUpdater& rangeUpdater = RequireRangeUpdater();
  MetaStoreUpdates updates;
  // The set is only prepared once each range has been handled, so an exception from the range
  // stage for one of them means that none of the collected updates is committed.
  for (const TupleRange& range : ranges) {
    rangeUpdater.UnpinRange(RangeUpdate{RangeUpdate::kAdd, BoxedRange(range)}, &updates);
  }
  const std::vector<MetaStoreUpdates*> sets{&updates};
  MetaStoreUpdater& updater = RequireUpdater();
  updater.PrepareUpdates(sets);
  updater.CommitUpdates(sets);
}

void MetaStore::Flush() {
  ORVIK_PROFILE_FUNCTION();
  // Timed by hand rather than with ElapsedMicros because the duration logger needs the same span.
  // A flush that throws therefore leaves the flush count and time as they were, unlike a failing
  // commit.
  const uint64_t start = NowMicros(*time_);
  RequireUpdater().Flush();
  const uint64_t now = NowMicros(*time_);
  const uint64_t elapsed = now > start ? now - start : 0;
  ++stats_->flushCount;
  stats_->flushMicros += elapsed;
  // Microseconds become whole milliseconds: 10,250,000 gives 10250, which lies above the first
  // threshold of 10000.
  flushDurationLogger_.Update(static_cast<int64_t>(elapsed / 1000));
}

// ---- Reads ------------------------------------------------------------------

std::unique_ptr<IteratorBase<ConstTuple>> MetaStore::GetIterator(const KeyRangeQuery& query) const {
  return GetIteratorInternal(query);
}

std::unique_ptr<IteratorBase<ConstTuple>> MetaStore::GetIteratorInternal(const KeyRangeQuery& query) const {
  ORVIK_PROFILE_FUNCTION();
  // The figures can change in a const method because they sit behind a shared pointer, whose
  // target is not const.
  ++stats_->iteratorCount;
  // This measures the making of the iterator only. The scope ends on return, so the time a caller
  // spends walking the entries is not included.
  ElapsedMicros elapsed(*time_, stats_->iteratorMicros);
  if (accessorStage_ == nullptr) {
    ThrowNotImplemented();
  }
  return MetaStoreCommon::GetTupleIterator(query, accessorStage_);
}

std::unique_ptr<IteratorBase<ConstTuple>> MetaStore::GetPhysicalSnapshotIterator(const KeyRangeQuery& query) const {
  ++stats_->snapshotIteratorCount;
  ElapsedMicros elapsed(*time_, stats_->snapshotIteratorMicros);
  // A chain without a stage for physical snapshots yields null rather than an empty iterator, so
  // callers have to test the result before using it.
  if (auto* stage = FindStageInterface<SnapshotInternals>()) {
    return stage->GetPhysicalSnapshotIterator(query);
  }
  return nullptr;
}

// ---- Diagnostics -------------------------------------------------------------

std::string MetaStore::UpdatesToString(const MetaStoreUpdates& updates) {
  // The atomic increment gives each call its own number, even when several threads build texts at
  // once. A set of two updates in the call numbered 7 gives a header and two entries, all three
  // starting with ID[7].
  const std::string id = "ID[" + std::to_string(updatesTextCounter.fetch_add(1)) + "] ";
  std::ostringstream text;
  text << id << "MetaStoreUpdates(count=" << updates.GetCount() << ")\n";
  for (const MetaStoreUpdate& update : updates) {
    text << id << update.GetKey().ToString() << " -> " << update.GetValue().ToString() << " / oldVal: "
         << (update.GetPreviousValue() ? update.GetPreviousValue()->ToString() : std::string("Uninitialized"))
         << "\n";
  }
  return text.str();
}

std::string MetaStore::TransactionUpdatesToString(const TransactionUpdates& updates) {
  const std::string id = "ID[" + std::to_string(transactionTextCounter.fetch_add(1)) + "] ";
  std::ostringstream text;
  text << id << "TransactionUpdates(count=" << updates.size() << ")\n";
  for (const KeyValueUpdate& update : updates) {
    text << id << update.key.ToString() << " -> " << update.value.ToString() << "\n";
  }
  return text.str();
}

std::string MetaStore::KeyStoreToString() const {
  std::string text = "{\n";
  // Walks the key store itself rather than a stage, so the text shows the records as they are
  // stored. The loop does not call MoveFirst and relies on the iterator arriving in position. The
  // whole text is built in memory, so its size grows with the store.
  auto iterator = keyStore_->GetIterator(KeyRange(), nullptr);
  for (; iterator->IsValid(); iterator->MoveNext()) {
    text += BoxedKeyValue(ConstTuple(iterator->Key()), ConstTuple(iterator->Value())).ToString() + "\n";
  }
  return text + "}\n";
}

// ---- Forwarded operations ---------------------------------------------------
// Each stage declares the stage interfaces it serves next to itself; the
// cache's controls go to the stage implementing StageCacheControl,
// StageEvictionControl or StagePrefetchControl, garbage-collection filters
// to the synchroniser (MetaStoreGCFilterControl), the integrity figures to
// the hash stage (MetaStoreHashControl).

MetaStoreProcResult MetaStore::InvokeProc(const ProcParams& params) {
  ORVIK_PROFILE_FUNCTION();
  StageStoredProc& stage = RequireStage<StageStoredProc>();
  // The stage answer goes away here, before returning: the plain answer
  // holds copies of everything it had.
  return MetaStoreCommon::UnboxProcResult(stage.InvokeProc(params, ProcOrigin::Store));
}

RemoteMetaStoreProcResult MetaStore::InvokeRemoteProc(const ProcParams& params) {
  ORVIK_PROFILE_FUNCTION();
  RemoteStageStoredProc& stage = RequireStage<RemoteStageStoredProc>();
  RemoteMetaStoreProcResult result;
  {
    // The inner block ends the life of the stage's answer before the result is returned, as
    // InvokeProc does too.
    const RemoteStageProcResult remote = stage.InvokeRemoteProc(params);
    // The cast assigns only the base part of the result, which is what UnboxProcResult produces;
    // the flag exists in the remote answer alone and is copied by itself.
    static_cast<MetaStoreProcResult&>(result) = MetaStoreCommon::UnboxProcResult(remote);
    result.flag = remote.flag;
  }
  return result;
}

void MetaStore::RegisterFetchProcedure(const std::string& name, Procedure procedure) {
  // Fetch procedures take the same path as all others, so both kinds share one set of names in the
  // stage.
  RegisterProcedure(name, std::move(procedure));
}

void MetaStore::RegisterProcedure(const std::string& name, Procedure procedure) {
  RequireStage<StageProcControl>().RegisterProcedure(name, WrapProcDefinition(std::move(procedure)));
}

StageProcDefinition MetaStore::WrapProcDefinition(Procedure definition) {
  // The lambda holds a raw pointer to the store and is kept by the stage, so it must not be run
  // once the store is gone.
  return [this, definition = std::move(definition)](StageProcContext* context, const ProcParams& params) {
    MetaStoreProcHost::Members members;
    members.stageContext = context;
    members.storeAdapter = std::make_unique<ProcHostStoreAdapter>(this);
    members.remoteProcedures = this;
    members.localProcedures = this;
    // When the caller asks for no read version, the host gets the highest version counter, so that
    // no counter in the store lies above it.
    members.readVersion = params.readVersion ? *params.readVersion : Version(0, GetMaxVersionCounter());
    // A new host is made for each invocation and destroyed when the procedure returns; a procedure
    // must not keep the pointer it is given.
    MetaStoreProcHost host(std::move(members));
    definition(&host, params);
  };
}

FetchResult MetaStore::FetchData(const FetchQuery& query) {
  ORVIK_PROFILE_FUNCTION();
  return RequireStage<SyncStore>().FetchData(query);
}

ApplyDataResult MetaStore::ApplyData(StageKeyRangeData* data, const StageStoreTime& time) {
  ORVIK_PROFILE_FUNCTION();
  return RequireStage<SyncStore>().ApplyData(data, time);
}

StageProcResult MetaStore::InvokeStageProc(const ProcParams& params) {
  ORVIK_PROFILE_FUNCTION();
  // The stage's answer goes back in its boxed form; only InvokeProc and InvokeRemoteProc unbox it.
  return RequireStage<SyncStore>().InvokeStageProc(params);
}

void MetaStore::SetSyncStore(AwaitableSyncStoreAdapter* adapter) {
  RequireStage<SyncStoreClient>().SetSyncStore(adapter);
}

uint32_t MetaStore::RegisterResolutionStrategy(const KeyFilter& filter, ActorRef strategy) {
  return RequireStage<ConflictResolvable>().RegisterResolutionStrategy(filter, std::move(strategy));
}

// Components remove their strategies when they stop: one kept would still
// be asked, and its stopped actor would fail every conflict it filters.
void MetaStore::DeregisterResolutionStrategy(uint32_t id) {
  if (auto* stage = FindStageInterface<ConflictResolvable>()) {
    stage->DeregisterResolutionStrategy(id);
  }
}

void MetaStore::SetConflictResolutionProvider(ConflictResolutionProvider* provider) {
  RequireStage<MetaStoreConflict>().SetConflictResolutionProvider(provider);
}

void MetaStore::RegisterIndex(const MetaStoreIndexBuilder& builder) {
  RequireStage<StageIndexControl>().RegisterIndex(MetaStoreCommon::CreateStageIndexBuilder(builder));
}

void MetaStore::RegisterGCFilter(const MetaStoreGCFilter& filter) {
  MetaStoreGCFilterControl& stage = RequireStage<MetaStoreGCFilterControl>();
  // The caller's filter judges application keys only; the store's own
  // records are never its garbage.
  stage.RegisterGCFilter([filter](const ConstBoxedKey& key, const ConstBoxedValue& value) {
    // The tests run from left to right: a bad key is turned down before its index is read, and the
    // caller's filter runs for application keys alone. The filter is captured by value, since the
    // stage calls it after this method has returned.
    return !key.IsBad() && key.GetIndexId() == BoxedIndex::App && filter(key, value);
  });
}

void MetaStore::RegisterView(const TupleRange& range, MetaStoreViewGenerator generator) {
  StageViewControl& stage = RequireStage<StageViewControl>();
  stage.RegisterView(BoxedRange(range),
                     [generator = std::move(generator)](TupleKeyStore* store, const BoxedRange& boxed) {
                       // The generator works on plain ranges and the stage on boxed ones, so the
                       // range is unboxed on the way in and the result is wrapped on the way out.
                       return std::make_unique<StageKvGeneratorAdaptor>(generator(store, boxed.Unbox()));
                     });
}

bool MetaStore::PerformGC(uint64_t limit) { return RequireStage<MetaStoreGCControl>().PerformGC(limit); }

MetaStoreGCPerf MetaStore::GetGCPerf() const { return RequireStage<MetaStoreGCControl>().GetGCPerf(); }

void MetaStore::RegisterRequestBuilder(RequestBuilder builder) {
  RequireStage<StagePrefetchControl>().RegisterRequestBuilder(
      MetaStoreCommon::WrapRequestBuilder(std::move(builder)));
}

void MetaStore::RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher> prefetcher) {
  // The context exists only after an Open that found a prefetching stage with a context to give. A
  // prefetcher registered earlier is handed null, so registration belongs after Open.
  std::unique_ptr<StageCachePrefetcher> wrapped = WrapCachePrefetcher(std::move(prefetcher), prefetchContext_.get());
  RequireStage<StagePrefetchControl>().RegisterCachePrefetcher(std::move(wrapped));
}

std::unique_ptr<StageCachePrefetcher> MetaStore::WrapCachePrefetcher(std::unique_ptr<CachePrefetcher> prefetcher,
                                                                     CachePrefetcherContext* context) {
  // The prefetcher must not be null, as it is used at once. It gets a context that the store goes
  // on owning, while the prefetcher itself passes to the wrapper.
  prefetcher->SetContext(context);
  return std::make_unique<BoxingWrappedPrefetcher>(std::move(prefetcher));
}

void MetaStore::SetOfflineMode(bool offline) { RequireStage<StageCacheControl>().SetOfflineMode(offline); }

void MetaStore::SetEvictionEnabled(bool enabled) { RequireStage<StageCacheControl>().SetEvictorEnabled(enabled); }

void MetaStore::DropCache() { RequireStage<StageCacheControl>().DropCache(); }

// The figure is the number of pinned ranges, not bytes or keys, and GetMetaStoreInfo reports it as
// such.
uint64_t MetaStore::GetCacheSize() const { return RequireStage<StageCacheControl>().GetPinnedRangeCount(); }

void MetaStore::FetchRange(const TupleRange& range) {
  RequireStage<StageCacheControl>().FetchRange(BoxedRange(range));
}

void MetaStore::SetForcedEviction(bool forced) {
  RequireStage<StageEvictionControl>().SetContinuousEviction(forced);
}

void MetaStore::EvictMetadata() { RequireStage<StageEvictionControl>().EvictMetadata(); }

uint32_t MetaStore::RegisterEvictionObserver(const RangeFilter& filter, ActorRef observer) {
  auto* stage = FindStageInterface<StageEvictionControl>();
  if (stage == nullptr) {
    // Zero tells the caller that nothing was registered. Handing it to DeregisterEvictionObserver
    // later is harmless, because the same missing stage makes that call do nothing.
    return 0;
  }
  // A range is judged by where it begins: if its begin key is bad or not an application key, the
  // caller's filter is not asked and the observer hears nothing.
  auto inApp = [filter](const BoxedRange& range) {
    const ConstBoxedKey& begin = range.GetBegin();
    return !begin.IsBad() && begin.GetIndexId() == BoxedIndex::App && filter(range.Unbox());
  };
  // The observer hears of the range without being waited for: eviction
  // goes on whatever it does with the news.
  auto tell = [observer = std::move(observer)](const BoxedRange& range) {
    // The current actor is read when a range is evicted, not at registration, so the call goes out
    // from the actor that runs the eviction and with its priority at that moment. The eviction
    // therefore has to run on an actor.
    static_cast<void>(MakeQueryCall(*CurrentActor(), CurrentActor()->GetCurrentPriority(), observer,
                                    &MetaStoreEvictionObserver::OnRangeEvicted, range.Unbox()));
  };
  return stage->RegisterEvictionObserver(std::move(inApp), std::move(tell));
}

void MetaStore::DeregisterEvictionObserver(uint32_t id) {
  if (auto* stage = FindStageInterface<StageEvictionControl>()) {
    stage->DeregisterEvictionObserver(id);
  }
}

Version MetaStore::GetModTime() const { return RequireStage<MetaStoreModTime>().GetModTime(); }

Version MetaStore::GetSyncTime() const { return RequireStage<MetaStoreSynchronizerTime>().GetSyncTime(); }

Version MetaStore::GetHubTime() const { return RequireStage<MetaStoreSynchronizerTime>().GetHubTime(); }

bool MetaStore::HoldsUnsentChanges(const std::vector<TupleRange>& ranges) {
  return RequireStage<MetaStoreSynchronizerTime>().HoldsUnsentChanges(ranges);
}

bool MetaStore::KnowsSyncTime() const { return RequireStage<MetaStoreSynchronizerTime>().KnowsSyncTime(); }

void MetaStore::AwaitPushesOut() { RequireStage<MetaStoreSynchronizerTime>().AwaitPushesOut(); }

void MetaStore::Synchronize() { RequireStage<ClientSynchronizerControl>().Synchronize(); }

void MetaStore::Push() { RequireStage<ClientSynchronizerControl>().Push(); }

void MetaStore::StopSynchronization() { RequireStage<ClientSynchronizerControl>().StopSynchronization(); }

SynchronizerControl::SyncStatus MetaStore::GetSyncStatus() const {
  return RequireStage<ClientSynchronizerControl>().GetSyncStatus();
}

void MetaStore::Backup(const boost::filesystem::path& destination) {
  ORVIK_DEBUG_POINT("MetaStore.Backup");
  RequireStage<MetaStoreBackup>().Backup(destination);
}

MetaStorePerf MetaStore::GetMetaStorePerf() {
  // Every source is optional: a group whose stage the chain lacks stays
  // zero. The sources are asked in a fixed order: cache, synchroniser,
  // procedures, notifier, garbage collection, store, version, adapter.
  MetaStorePerf perf;
  if (auto* stage = FindStageInterface<MetaStoreCachePerformance>()) {
    const MetaStoreCachePerf cache = stage->GetPerformance();
    // The cache hands over its figures as an array, and the position alone ties each to its field.
    // The positions here are not in rising order, and 2 and 5 are not read, so a change to the
    // array's layout has to be followed here and in GetMetaStoreInfo.
    perf.totalCacheFetches = cache[0];
    perf.totalFailedCacheFetches = cache[1];
    perf.totalCachePrefetches = cache[3];
    perf.totalFailedCachePrefetches = cache[4];
    perf.totalCacheFetchedRanges = cache[6];
    perf.totalCachePrefetchedRanges = cache[7];
    perf.totalCacheFetchedRangesTime = cache[8];
    perf.totalCachePrefetchedRangesTime = cache[9];
    perf.totalCacheFetchedKeys = cache[10];
    perf.totalCachePrefetchedKeys = cache[11];
    perf.totalCacheHits = cache[12];
    perf.totalStaleMetaEvictions = cache[16];
    perf.totalEvictedKeys = cache[14];
    perf.totalEvictedRanges = cache[13];
    perf.totalEvictionTime = cache[15];
    perf.maxCacheSize = cache[17];
    perf.currentCacheSize = cache[18];
    perf.pinnedRangesCount = cache[20];
    perf.totalRangesCount = cache[21];
    perf.cacheExtra = cache[19];
  }
  if (auto* stage = FindStageInterface<MetaStoreSynchronizerPerformance>()) {
    const MetaStoreSynchronizerPerf sync = stage->GetPerformance();
    perf.totalPushes = sync.totalPushes;
    perf.totalPulls = sync.totalPulls;
    perf.totalPushTime = sync.totalPushTime;
    perf.totalPullTime = sync.totalPullTime;
    perf.totalPushedKeys = sync.totalPushedKeys;
    perf.totalPulledKeys = sync.totalPulledKeys;
    perf.totalLocalUpdates = sync.totalLocalUpdates;
    perf.totalRemoteUpdates = sync.totalRemoteUpdates;
    perf.totalLocalUpdateKeys = sync.totalLocalUpdateKeys;
    perf.totalRemoteUpdateKeys = sync.totalRemoteUpdateKeys;
    perf.totalFetchDataKeys = sync.totalFetchDataKeys;
    perf.totalFetchDataSize = sync.totalFetchDataSize;
    // The target has eight bits and holds values up to 255, so a percentage from 0 to 100 fits.
    perf.currentFetchDataPercentage = static_cast<uint8_t>(sync.currentFetchDataPercentage);
    perf.syncTime = sync.syncTime;
  }
  if (auto* stage = FindStageInterface<StageProcPerformance>()) {
    perf.procedures = stage->GetPerformance();
  }
  // The notifier is no stage of the chain but the pointer kept by SetNotifier, so it has to stay
  // alive for as long as it is set.
  if (notifier_ != nullptr) {
    const auto [cachedKeys, allKeys] = notifier_->GetNotificationCounts();
    perf.totalCachedKeysNotifications = cachedKeys;
    perf.totalAllKeysNotifications = allKeys;
    const MetaStoreDeliveryStats deliveries = notifier_->GetDeliveryStats();
    perf.notificationUpdatesWaitingPeak = deliveries.waitingHighWater;
    perf.notificationWaits = deliveries.heldBack;
  }
  if (auto* stage = FindStageInterface<MetaStoreGCControl>()) {
    const MetaStoreGCPerf gc = stage->GetGCPerf();
    perf.totalGCCollectedKeys = gc.collectedKeys;
    perf.totalGCProcessedKeys = gc.processedKeys;
    perf.totalGCCommits = gc.commits;
    perf.totalBrokenSyncIndexKeys = gc.brokenSyncIndexKeys;
  }
  // This figure belongs to the key store and is fetched just before the copy below; commits,
  // flushes and iterator calls keep their own counts up to date as they happen.
  stats_->outstandingFlushes = keyStore_->GetCounters().outstandingFlushes;
  perf.storeStats = *stats_;
  if (auto* stage = FindStageInterface<MetaStoreVersionPerformance>()) {
    const MetaStoreVersionCounters counters = stage->GetPerformance();
    perf.versionFigures[0] = counters.liveKeys;
    perf.versionFigures[1] = counters.deletedKeys;
    perf.versionFigures[2] = counters.nonProductiveDeletes;
  }
  if (auto* stage = FindStageInterface<MetaStoreAdapterPerformance>()) {
    perf.adapter = stage->GetPerformance();
  }
  return perf;
}

KeyStoreStats MetaStore::GetKeyStoreStats() { return keyStore_->GetCounters(); }

MetaStoreInfo MetaStore::GetMetaStoreInfo() {
  MetaStoreInfo info;
  if (auto* stage = FindStageInterface<MetaStoreCachePerformance>()) {
    const MetaStoreCachePerf cache = stage->GetPerformance();
    info.maxCacheSize = cache[17];
    info.currentCacheSize = cache[18];
    info.pinnedRangesLimit = cache[22];
  }
  // GetCacheSize goes through RequireStage, so this figure needs the cache's control stage, while
  // the group above is simply skipped when its stage is missing.
  info.pinnedRangesCount = GetCacheSize();
  return info;
}

IntegrityCheckData MetaStore::GetIntegrityCheckData() {
  return RequireStage<MetaStoreHashControl>().GetIntegrityCheckData();
}

void MetaStore::FlushCacheAccessTimes() { RequireStage<StageCacheControl>().FlushAccessTimes(); }

void MetaStore::DropKeys(const KeyRangeQuery& query) {
  RequireStage<StageUpgradeProcedure>().DropKeys(StageQuery(query));
}

void MetaStore::OnConfigChanged(const std::vector<Config::Setting>& settings) {
  if (auto* stage = FindStageInterface<StageConfigObserver>()) {
    stage->Reconfigure(settings);
  }
}

void MetaStore::SetNotifier(MetaStoreNotifierBase* notifier) {
  // Kept here as well as in the stage because GetMetaStorePerf asks the notifier for its counts.
  // The store does not own it; setting null takes those counts out of the report.
  notifier_ = notifier;
  RequireStage<MetaStoreNotifierClient>().SetNotifier(notifier);
}

void MetaStore::SetExternalMetaListener(MetaStoreStaleNotifications* listener) {
  RequireStage<StaleMetaListenerClient>().SetExternalMetaListener(listener);
}

void MetaStore::OnStaleMetadata() {
  // Without a listening stage the news is dropped, and the caller is not told.
  if (auto* listener = FindStageInterface<MetaStoreStaleMetaListener>()) {
    listener->OnStaleMetadata();
  }
}

SnapshotList MetaStore::CreateSnapshot(const std::string& name) {
  return RequireStage<SnapshotManagerBase>().CreateSnapshot(name);
}

SnapshotList MetaStore::CreateScheduledSnapshot(const std::string& name, const boost::uuids::uuid& scheduleId) {
  return RequireStage<SnapshotManagerBase>().CreateScheduledSnapshot(name, scheduleId);
}

SnapshotList MetaStore::DeleteSnapshot(uint32_t id) {
  return RequireStage<SnapshotManagerBase>().DeleteSnapshot(id);
}

SnapshotList MetaStore::ListSnapshots() { return RequireStage<SnapshotManagerBase>().ListSnapshots(); }

SnapshotStats MetaStore::GetSnapshotStats() const { return RequireStage<SnapshotManagerBase>().GetSnapshotStats(); }

void MetaStore::RemoveStaleSnapshots() { RequireStage<SnapshotCleanup>().RemoveStaleSnapshots(); }

std::vector<MetaStore::SnapshotEntry> MetaStore::RegisterSnapshotHandler(std::shared_ptr<Handler> handler) {
  return RequireStage<SnapshotObservable>().RegisterSnapshotHandler(std::move(handler));
}

void MetaStore::DeregisterSnapshotHandler(std::shared_ptr<Handler> handler) {
  RequireStage<SnapshotObservable>().DeregisterSnapshotHandler(std::move(handler));
}

void MetaStore::OnSnapshotChanged(SnapshotEntry entry) { RequireStage<SnapshotObserver>().OnSnapshotChanged(entry); }

void MetaStore::DecreaseFetchSize(float factor) {
  // This and the two calls below do nothing in a chain without a load adapter, so a caller need
  // not know whether the store adapts its fetch size.
  if (auto* stage = FindStageInterface<MetaStoreLoadAdapter>()) {
    stage->DecreaseFetchSize(factor);
  }
}

void MetaStore::IncreaseFetchSize(float factor) {
  if (auto* stage = FindStageInterface<MetaStoreLoadAdapter>()) {
    stage->IncreaseFetchSize(factor);
  }
}

void MetaStore::ResetFetchSize() {
  if (auto* stage = FindStageInterface<MetaStoreLoadAdapter>()) {
    stage->ResetFetchSize();
  }
}
