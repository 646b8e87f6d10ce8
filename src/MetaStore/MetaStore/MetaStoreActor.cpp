#include "MetaStore/MetaStore/MetaStoreActor.h"

#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/uuid/uuid.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyStore/Common/IteratorTupleWrapper.h"
#include "KeyStore/Common/KeyStoreStats.h"
#include "MetaStore/MetaStore/MetaStoreNotifier.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"

namespace {

// Records "<call> BEGIN" with the description now, and hands back the guard
// that records "<call> END" when the call is over, however it ends. Each
// event checks the switches when it is due, and the description is only
// built while the tracer records.
template <typename Describe>
ScopedAction TraceCall(EventTracer* tracer, uint64_t traceId, const char* call, Describe&& describe) {
  if (tracer == nullptr) {
    return ScopedAction();
  }
  if (tracer->IsTracing()) {
    tracer->Trace(traceId, std::string(call).append(" BEGIN"), describe());
  }
  return ScopedAction([tracer, traceId, call] {
    if (tracer->IsTracing()) {
      tracer->Trace(traceId, std::string(call).append(" END"));
    }
  });
}

}  // namespace

MetaStoreActor::MetaStoreActor(std::unique_ptr<MetaStoreInterfaces> store, std::shared_ptr<Settings> settings,
                               bool useReadTransactions)
    : useReadTransactions_(useReadTransactions), metaStore_(std::move(store)), settings_(std::move(settings)) {
  if (!metaStore_) {
    ORVIK_THROW(InvalidArgumentException("A metadata-store actor needs a store"));
  }
  metaStore_->SetConflictResolutionProvider(this);
}

MetaStoreActor::MetaStoreActor(std::unique_ptr<MetaStoreInterfaces> store, std::shared_ptr<Settings> settings)
    : MetaStoreActor(std::move(store), std::move(settings), false) {}

MetaStoreActor::~MetaStoreActor() {
  notifier_.reset();
  settings_.reset();
  metaStore_.reset();
}

MetaStoreInterfaces& MetaStoreActor::RequireStore() const {
  if (!metaStore_) {
    ORVIK_THROW(InvalidStateException("The metadata store is closed"));
  }
  return *metaStore_;
}

MetaStoreObservable& MetaStoreActor::RequireNotifier() const {
  if (!notifier_) {
    ORVIK_THROW(InvalidStateException("The metadata store has no notifier"));
  }
  return *notifier_;
}

void MetaStoreActor::OnStart() {
  RequireStore().Open();
  tracer_ = &EventTracerManager::Instance().GetTracer("metastore");
  notifier_ = std::make_unique<MetaStoreNotifier>();
  metaStore_->SetNotifier(notifier_.get());
  // A later message of its own, so that the cleanup never delays the start.
  static_cast<void>(
      MakeQueryCall(*this, GetCurrentPriority(), GetSelf().lock(), &SnapshotCleanup::RemoveStaleSnapshots));
}

void MetaStoreActor::OnStop() {
  // A backup under way reads the store on a worker, which a call parked in
  // it cannot hold back: the stop waits for it and refuses new ones.
  if (backups_.GetRunningCount() > 0) {
    ORVIK_LOG_INFO(GetHost()->GetLogger(),
                   "Waiting for " << backups_.GetRunningCount() << " backups before the store closes");
  }
  backups_.Stop();
  // The stop completes even when the store cannot close cleanly: an actor
  // that never reports its stop holds up the stop of its whole actor system
  // until the bound ends the process. The close's error is still the
  // stop's, for the host to report.
  std::exception_ptr closeError;
  if (metaStore_) {
    try {
      metaStore_->Close();
    } catch (...) {
      closeError = std::current_exception();
    }
    metaStore_.reset();
  }
  notifier_.reset();
  CallableActorBase::OnStop();
  if (closeError) {
    std::rethrow_exception(closeError);
  }
}

std::shared_ptr<TupleWriteBatch> MetaStoreActor::CreateWriteBatch() const {
  ORVIK_PROFILE_FUNCTION();
  return RequireStore().CreateWriteBatch();
}

void MetaStoreActor::Commit(std::shared_ptr<TupleWriteBatch> batch) { RequireStore().Commit(std::move(batch)); }

std::unique_ptr<IteratorBase<ConstTuple>> MetaStoreActor::GetIterator(const KeyRangeQuery& query) const {
  ORVIK_PROFILE_FUNCTION();
  std::unique_ptr<IteratorBase<ConstTuple>> source = RequireStore().GetIterator(query);
  return std::make_unique<IteratorTupleWrapper<Tuple, IteratorBase<ConstTuple, ConstTuple>>>(
      query.maxKeys, query.maxSize, source.get());
}

void MetaStoreActor::Flush() { RequireStore().Flush(); }

void MetaStoreActor::OnConfigChanged(const Config::SettingList& settings) {
  RequireStore().OnConfigChanged(settings);
}

void MetaStoreActor::SetUp(const MetaStoreSetupParams& params) { RequireStore().SetUp(params); }

MetaStoreProcResult MetaStoreActor::InvokeProc(const ProcParams& params) {
  ORVIK_PROFILE_FUNCTION();
  return RequireStore().InvokeProc(params);
}

FetchResult MetaStoreActor::FetchData(const FetchQuery& query) {
  ScopedAction end =
      TraceCall(tracer_, query.traceId, "MetaStoreActor::FetchData", [&query] { return query.range.ToString(); });
  return RequireStore().FetchData(query);
}

ApplyDataResult MetaStoreActor::ApplyData(StageKeyRangeData* data, const StageStoreTime& time) {
  ScopedAction end = TraceCall(tracer_, time.traceId, "MetaStoreActor::ApplyData",
                               [data] { return data != nullptr ? data->GetRange().ToString() : std::string(); });
  return RequireStore().ApplyData(data, time);
}

StageProcResult MetaStoreActor::InvokeStageProc(const ProcParams& params) {
  ORVIK_PROFILE_FUNCTION();
  ScopedAction end = TraceCall(tracer_, params.traceId, "MetaStoreActor::InvokeStageProc",
                               [&params] { return params.name + params.argument.ToString(); });
  return RequireStore().InvokeStageProc(params);
}

uint32_t MetaStoreActor::RegisterObserver(const MetaStoreObservable::KeyFilter& filter, ActorRef observer,
                                          Scope scope) {
  return RequireNotifier().RegisterObserver(filter, std::move(observer), scope);
}

void MetaStoreActor::DeregisterObserver(uint32_t id) { RequireNotifier().DeregisterObserver(id); }

std::shared_ptr<const MetaStoreObserverProgress> MetaStoreActor::GetObserverProgress(uint32_t id) {
  return RequireNotifier().GetObserverProgress(id);
}

uint32_t MetaStoreActor::RegisterResolutionStrategy(const ConflictResolvable::KeyFilter& filter, ActorRef strategy) {
  return RequireStore().RegisterResolutionStrategy(filter, std::move(strategy));
}

void MetaStoreActor::DeregisterResolutionStrategy(uint32_t id) { RequireStore().DeregisterResolutionStrategy(id); }

void MetaStoreActor::RegisterView(const TupleRange& range, MetaStoreViewGenerator generator) {
  RequireStore().RegisterView(range, std::move(generator));
}

void MetaStoreActor::RegisterIndex(const MetaStoreIndexBuilder& builder) { RequireStore().RegisterIndex(builder); }

void MetaStoreActor::RegisterFetchProcedure(const std::string& name, Procedure procedure) {
  RequireStore().RegisterFetchProcedure(name, std::move(procedure));
}

void MetaStoreActor::RegisterProcedure(const std::string& name, Procedure procedure) {
  RequireStore().RegisterProcedure(name, std::move(procedure));
}

MetaStorePerf MetaStoreActor::GetMetaStorePerf() { return RequireStore().GetMetaStorePerf(); }
KeyStoreStats MetaStoreActor::GetKeyStoreStats() { return RequireStore().GetKeyStoreStats(); }
MetaStoreInfo MetaStoreActor::GetMetaStoreInfo() { return RequireStore().GetMetaStoreInfo(); }
IntegrityCheckData MetaStoreActor::GetIntegrityCheckData() { return RequireStore().GetIntegrityCheckData(); }
void MetaStoreActor::FlushCacheAccessTimes() { RequireStore().FlushCacheAccessTimes(); }

void MetaStoreActor::Backup(const boost::filesystem::path& target) {
  if (!backups_.TryEnter()) {
    ORVIK_THROW(ActorStoppedException());
  }
  const ScopedAction leave([this] { backups_.Leave(); });
  MetaStoreInterfaces* store = &RequireStore();
  // The actor goes on serving while the copy runs on a worker; the store
  // stays alive because the stop waits for the backups under way before it
  // closes and destroys the store.
  std::function<void()> backup = [store, target] { store->Backup(target); };
  PostAsyncFunction<void>(*GetActorSystem(), std::move(backup))->Get(*this);
}

void MetaStoreActor::DropKeys(const KeyRangeQuery& query) { RequireStore().DropKeys(query); }

SnapshotList MetaStoreActor::CreateSnapshot(const std::string& name) { return RequireStore().CreateSnapshot(name); }
SnapshotList MetaStoreActor::CreateScheduledSnapshot(const std::string& name, const boost::uuids::uuid& scheduleId) {
  return RequireStore().CreateScheduledSnapshot(name, scheduleId);
}
SnapshotList MetaStoreActor::DeleteSnapshot(uint32_t id) { return RequireStore().DeleteSnapshot(id); }
SnapshotList MetaStoreActor::ListSnapshots() { return RequireStore().ListSnapshots(); }
SnapshotStats MetaStoreActor::GetSnapshotStats() const { return RequireStore().GetSnapshotStats(); }
void MetaStoreActor::RemoveStaleSnapshots() { RequireStore().RemoveStaleSnapshots(); }

std::unique_ptr<IteratorBase<ConstTuple>> MetaStoreActor::GetPhysicalSnapshotIterator(
    const KeyRangeQuery& query) const {
  return RequireStore().GetPhysicalSnapshotIterator(query);
}

std::vector<SnapshotObservable::SnapshotEntry> MetaStoreActor::RegisterSnapshotHandler(
    std::shared_ptr<SnapshotObservable::Handler> handler) {
  return RequireStore().RegisterSnapshotHandler(std::move(handler));
}

void MetaStoreActor::DeregisterSnapshotHandler(std::shared_ptr<SnapshotObservable::Handler> handler) {
  RequireStore().DeregisterSnapshotHandler(std::move(handler));
}

void MetaStoreActor::OnSnapshotChanged(SnapshotEntry entry) { RequireStore().OnSnapshotChanged(std::move(entry)); }

bool MetaStoreActor::PerformGC(uint64_t limit) { return RequireStore().PerformGC(limit); }
MetaStoreGCPerf MetaStoreActor::GetGCPerf() const { return RequireStore().GetGCPerf(); }
Version MetaStoreActor::GetModTime() const { return RequireStore().GetModTime(); }
Version MetaStoreActor::GetSyncTime() const { return RequireStore().GetSyncTime(); }
Version MetaStoreActor::GetHubTime() const { return RequireStore().GetHubTime(); }
bool MetaStoreActor::HoldsUnsentChanges(const std::vector<TupleRange>& ranges) {
  return RequireStore().HoldsUnsentChanges(ranges);
}
bool MetaStoreActor::KnowsSyncTime() const { return RequireStore().KnowsSyncTime(); }
void MetaStoreActor::AwaitPushesOut() { RequireStore().AwaitPushesOut(); }
void MetaStoreActor::DecreaseFetchSize(float factor) { RequireStore().DecreaseFetchSize(factor); }
void MetaStoreActor::IncreaseFetchSize(float factor) { RequireStore().IncreaseFetchSize(factor); }
void MetaStoreActor::ResetFetchSize() { RequireStore().ResetFetchSize(); }

void MetaStoreActor::Ping() {
  // Set, the point stalls the actor's worker thread, so that a developer
  // can see how the callers of a slow metadata store cope.
  if (ORVIK_DEBUG_CONDITION("MetaStoreActor.Ping.Delay")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}

std::vector<TransactionUpdates> MetaStoreActor::CallStrategy(const TransactionConflictsProvider& conflicts,
                                                             const ActorRef& strategy) {
  return AwaitCall(*this, GetCurrentPriority(), strategy, &ResolutionStrategy::ResolveConflict,
                   std::cref(conflicts));
}

uint32_t RegisterMetaStoreObserver(ResumableActor& caller, MessagePriority priority, const ActorRef& metaStore,
                                   const MetaStoreObservable::KeyFilter& filter, const ActorRef& observer,
                                   MetaStoreObservable::Scope scope) {
  return AwaitCall(caller, priority, metaStore, &MetaStoreObservable::RegisterObserver, filter, observer, scope);
}
