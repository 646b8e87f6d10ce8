#include "MetaStore/MetaStore/BadStateMetaStore.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "MetaStore/Common/StageRecords.h"

BadStateMetaStore::BadStateMetaStore(const std::exception_ptr& startError) : startError_(startError) {
  if (!startError_) {
    ORVIK_THROW(InvalidArgumentException("A bad-state metadata store needs the start error."));
  }
}

BadStateMetaStore::~BadStateMetaStore() = default;

[[noreturn]] void BadStateMetaStore::Fail() const { std::rethrow_exception(startError_); }

void BadStateMetaStore::Close() {}

void BadStateMetaStore::Open() { Fail(); }

std::shared_ptr<KeyStore> BadStateMetaStore::GetKeyStore() { Fail(); }

std::shared_ptr<TupleWriteBatch> BadStateMetaStore::CreateWriteBatch() const { Fail(); }

void BadStateMetaStore::Commit(std::shared_ptr<TupleWriteBatch> /*batch*/) { Fail(); }

std::unique_ptr<IteratorBase<ConstTuple>> BadStateMetaStore::GetIterator(const KeyRangeQuery& /*query*/) const {
  Fail();
}

void BadStateMetaStore::Flush() { Fail(); }

void BadStateMetaStore::SetUp(const MetaStoreSetupParams& /*params*/) { Fail(); }

MetaStoreProcResult BadStateMetaStore::InvokeProc(const ProcParams& /*params*/) { Fail(); }

FetchResult BadStateMetaStore::FetchData(const FetchQuery& /*query*/) { Fail(); }

ApplyDataResult BadStateMetaStore::ApplyData(StageKeyRangeData* /*data*/, const StageStoreTime& /*time*/) { Fail(); }

StageProcResult BadStateMetaStore::InvokeStageProc(const ProcParams& /*params*/) { Fail(); }

RemoteMetaStoreProcResult BadStateMetaStore::InvokeRemoteProc(const ProcParams& /*params*/) { Fail(); }

uint32_t BadStateMetaStore::RegisterResolutionStrategy(const KeyFilter& /*filter*/, ActorRef /*strategy*/) {
  Fail();
}

void BadStateMetaStore::DeregisterResolutionStrategy(uint32_t /*id*/) { Fail(); }

void BadStateMetaStore::SetConflictResolutionProvider(ConflictResolutionProvider* /*provider*/) { Fail(); }

void BadStateMetaStore::RegisterIndex(const MetaStoreIndexBuilder& /*builder*/) { Fail(); }

void BadStateMetaStore::RegisterGCFilter(const MetaStoreGCFilter& /*filter*/) { Fail(); }

void BadStateMetaStore::RegisterView(const TupleRange& /*range*/, MetaStoreViewGenerator /*generator*/) { Fail(); }

void BadStateMetaStore::RegisterRequestBuilder(RequestBuilder /*builder*/) { Fail(); }

void BadStateMetaStore::RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher> /*prefetcher*/) { Fail(); }

void BadStateMetaStore::SetOfflineMode(bool /*offline*/) { Fail(); }

void BadStateMetaStore::SetEvictionEnabled(bool /*enabled*/) { Fail(); }

void BadStateMetaStore::DropCache() { Fail(); }

void BadStateMetaStore::PinRanges(const std::vector<TupleRange>& /*ranges*/, MetaStorePinType /*type*/) { Fail(); }

void BadStateMetaStore::UnpinRanges(const std::vector<TupleRange>& /*ranges*/) { Fail(); }

uint64_t BadStateMetaStore::GetCacheSize() const { Fail(); }

void BadStateMetaStore::FetchRange(const TupleRange& /*range*/) { Fail(); }

Version BadStateMetaStore::GetModTime() const { Fail(); }

Version BadStateMetaStore::GetSyncTime() const { Fail(); }

Version BadStateMetaStore::GetHubTime() const { Fail(); }

bool BadStateMetaStore::HoldsUnsentChanges(const std::vector<TupleRange>& /*ranges*/) { Fail(); }

bool BadStateMetaStore::KnowsSyncTime() const { Fail(); }

void BadStateMetaStore::Synchronize() { Fail(); }

void BadStateMetaStore::StopSynchronization() { Fail(); }

SynchronizerControl::SyncStatus BadStateMetaStore::GetSyncStatus() const { Fail(); }

void BadStateMetaStore::SetSyncStore(AwaitableSyncStoreAdapter* /*adapter*/) { Fail(); }

void BadStateMetaStore::Backup(const boost::filesystem::path& /*destination*/) { Fail(); }

MetaStorePerf BadStateMetaStore::GetMetaStorePerf() { Fail(); }

KeyStoreStats BadStateMetaStore::GetKeyStoreStats() { Fail(); }

MetaStoreInfo BadStateMetaStore::GetMetaStoreInfo() { Fail(); }

IntegrityCheckData BadStateMetaStore::GetIntegrityCheckData() { Fail(); }

void BadStateMetaStore::FlushCacheAccessTimes() { Fail(); }

void BadStateMetaStore::DropKeys(const KeyRangeQuery& /*query*/) { Fail(); }

void BadStateMetaStore::RegisterFetchProcedure(const std::string& /*name*/, Procedure /*procedure*/) { Fail(); }

void BadStateMetaStore::RegisterProcedure(const std::string& /*name*/, Procedure /*procedure*/) { Fail(); }

void BadStateMetaStore::SetNotifier(MetaStoreNotifierBase* /*notifier*/) { Fail(); }

SnapshotList BadStateMetaStore::CreateSnapshot(const std::string& /*name*/) { Fail(); }

SnapshotList BadStateMetaStore::CreateScheduledSnapshot(const std::string& /*name*/,
                                                        const boost::uuids::uuid& /*scheduleId*/) {
  Fail();
}

SnapshotList BadStateMetaStore::DeleteSnapshot(uint32_t /*id*/) { Fail(); }

SnapshotList BadStateMetaStore::ListSnapshots() { Fail(); }

SnapshotStats BadStateMetaStore::GetSnapshotStats() const { Fail(); }

void BadStateMetaStore::RemoveStaleSnapshots() { Fail(); }

std::unique_ptr<IteratorBase<ConstTuple>> BadStateMetaStore::GetPhysicalSnapshotIterator(
    const KeyRangeQuery& /*query*/) const {
  Fail();
}

std::vector<BadStateMetaStore::SnapshotEntry> BadStateMetaStore::RegisterSnapshotHandler(
    std::shared_ptr<Handler> /*handler*/) {
  Fail();
}

void BadStateMetaStore::DeregisterSnapshotHandler(std::shared_ptr<Handler> /*handler*/) { Fail(); }

void BadStateMetaStore::OnSnapshotChanged(SnapshotEntry /*entry*/) { Fail(); }

void BadStateMetaStore::SetForcedEviction(bool /*forced*/) { Fail(); }

void BadStateMetaStore::EvictMetadata() { Fail(); }

uint32_t BadStateMetaStore::RegisterEvictionObserver(const RangeFilter& /*filter*/, ActorRef /*observer*/) {
  Fail();
}

void BadStateMetaStore::DeregisterEvictionObserver(uint32_t /*id*/) { Fail(); }

bool BadStateMetaStore::PerformGC(uint64_t /*limit*/) { Fail(); }

MetaStoreGCPerf BadStateMetaStore::GetGCPerf() const { Fail(); }

void BadStateMetaStore::SetExternalMetaListener(MetaStoreStaleNotifications* /*listener*/) { Fail(); }

void BadStateMetaStore::OnStaleMetadata() { Fail(); }

void BadStateMetaStore::OnConfigChanged(const std::vector<Config::Setting>& /*settings*/) { Fail(); }

void BadStateMetaStore::DecreaseFetchSize(float /*factor*/) { Fail(); }

void BadStateMetaStore::IncreaseFetchSize(float /*factor*/) { Fail(); }

void BadStateMetaStore::ResetFetchSize() { Fail(); }
