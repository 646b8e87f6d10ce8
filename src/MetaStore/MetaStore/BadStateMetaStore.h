// The store that takes the place of a metadata store whose start failed: the
// owning actor keeps running, and every caller that reaches the store gets
// the very error that ended the start instead of a hang or a call on a
// half-started store.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "MetaStore/Interface/MetaStoreInterfaces.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"

/// Every operation but Close rethrows the start error (the same exception
/// object each time) and ignores its arguments; Close does nothing, so the
/// actor's stop succeeds. Called on the owning actor's turns only.
class BadStateMetaStore final : public MetaStoreInterfaces {
 public:
  /// `startError` must not be empty; the exception object is shared.
  explicit BadStateMetaStore(const std::exception_ptr& startError);
  ~BadStateMetaStore() override;

  void Open() override;
  void Close() override;
  std::shared_ptr<KeyStore> GetKeyStore() override;

  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  void Flush() override;

  void SetUp(const MetaStoreSetupParams& params) override;
  MetaStoreProcResult InvokeProc(const ProcParams& params) override;
  FetchResult FetchData(const FetchQuery& query) override;
  ApplyDataResult ApplyData(StageKeyRangeData* data, const StageStoreTime& time) override;
  StageProcResult InvokeStageProc(const ProcParams& params) override;
  RemoteMetaStoreProcResult InvokeRemoteProc(const ProcParams& params) override;
  uint32_t RegisterResolutionStrategy(const KeyFilter& filter, ActorRef strategy) override;
  void DeregisterResolutionStrategy(uint32_t id) override;
  void SetConflictResolutionProvider(ConflictResolutionProvider* provider) override;
  void RegisterIndex(const MetaStoreIndexBuilder& builder) override;
  void RegisterGCFilter(const MetaStoreGCFilter& filter) override;
  void RegisterView(const TupleRange& range, MetaStoreViewGenerator generator) override;
  void RegisterRequestBuilder(RequestBuilder builder) override;
  void RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher> prefetcher) override;
  void SetOfflineMode(bool offline) override;
  void SetEvictionEnabled(bool enabled) override;
  void DropCache() override;
  void PinRanges(const std::vector<TupleRange>& ranges, MetaStorePinType type) override;
  void UnpinRanges(const std::vector<TupleRange>& ranges) override;
  uint64_t GetCacheSize() const override;
  void FetchRange(const TupleRange& range) override;
  Version GetModTime() const override;
  Version GetSyncTime() const override;
  Version GetHubTime() const override;
  bool HoldsUnsentChanges(const std::vector<TupleRange>& ranges) override;
  bool KnowsSyncTime() const override;
  void Synchronize() override;
  void StopSynchronization() override;
  SynchronizerControl::SyncStatus GetSyncStatus() const override;
  void SetSyncStore(AwaitableSyncStoreAdapter* adapter) override;
  void Backup(const boost::filesystem::path& destination) override;
  MetaStorePerf GetMetaStorePerf() override;
  KeyStoreStats GetKeyStoreStats() override;
  MetaStoreInfo GetMetaStoreInfo() override;
  IntegrityCheckData GetIntegrityCheckData() override;
  void FlushCacheAccessTimes() override;
  void DropKeys(const KeyRangeQuery& query) override;
  void RegisterFetchProcedure(const std::string& name, Procedure procedure) override;
  void RegisterProcedure(const std::string& name, Procedure procedure) override;
  void SetNotifier(MetaStoreNotifierBase* notifier) override;
  SnapshotList CreateSnapshot(const std::string& name) override;
  SnapshotList CreateScheduledSnapshot(const std::string& name, const boost::uuids::uuid& scheduleId) override;
  SnapshotList DeleteSnapshot(uint32_t id) override;
  SnapshotList ListSnapshots() override;
  SnapshotStats GetSnapshotStats() const override;
  void RemoveStaleSnapshots() override;
  std::unique_ptr<IteratorBase<ConstTuple>> GetPhysicalSnapshotIterator(const KeyRangeQuery& query) const override;
  std::vector<SnapshotEntry> RegisterSnapshotHandler(std::shared_ptr<Handler> handler) override;
  void DeregisterSnapshotHandler(std::shared_ptr<Handler> handler) override;
  void OnSnapshotChanged(SnapshotEntry entry) override;
  void SetForcedEviction(bool forced) override;
  void EvictMetadata() override;
  uint32_t RegisterEvictionObserver(const RangeFilter& filter, ActorRef observer) override;
  void DeregisterEvictionObserver(uint32_t id) override;
  bool PerformGC(uint64_t limit) override;
  MetaStoreGCPerf GetGCPerf() const override;
  void SetExternalMetaListener(MetaStoreStaleNotifications* listener) override;
  void OnStaleMetadata() override;
  void OnConfigChanged(const std::vector<Config::Setting>& settings) override;
  void DecreaseFetchSize(float factor) override;
  void IncreaseFetchSize(float factor) override;
  void ResetFetchSize() override;

 private:
  [[noreturn]] void Fail() const;

  std::exception_ptr startError_;
};
