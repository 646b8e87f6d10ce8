// The data cache's stage in the block chain, the actor "DataCache", between
// the crypto store above and the log store below. Every block read, write,
// truncation, deletion and flush passes through it: while the cache is
// enabled it hands them to the engine, which keeps the blocks in local pages
// and writes dirty data back later; while disabled it passes them below. The
// actor owns the engine's life (created through a factory, enabled,
// disabled, recycled, moved) and keeps the block path out of the way of
// those switches with its operation gate.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <map>
#include <utility>
#include <vector>

#include "Actors/Barrier.h"
#include "Actors/CallableActor.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/CacheAdapter/CacheFactory.h"
#include "BlockStore/CacheAdapter/CacheGuard.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/DataCache/CacheHelpers.h"
#include "BlockStore/DataCache/CacheInternal.h"
#include "BlockStore/DataCache/CacheSettings.h"
#include "BlockStore/DataCache/PeriodicCallHelper.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "Common/Logging/Logger.h"
#include "ConfigManager/Configurable.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"

class EventTracer;

namespace BlockStore {

/// What the creation entry points hand the actor.
struct CacheAdapterParams {
  ActorRef nextStore;
  /// Serves StoreSchedulerEventSource; may be empty.
  ActorRef scheduler;
  /// Serves ConfigManagerBase; may be empty.
  ActorRef configManager;
  /// Replace the fetched "DataCache" settings of the same name at start.
  Config::SettingList settingOverrides;
  std::unique_ptr<CacheFactoryBase> factory;
  CacheResetPolicy resetPolicy = CacheResetPolicy::Keep;
  bool requireCacheDirExists = false;
};

/// On its own resumable actor; no lock anywhere. Calls interleave at their
/// awaits; the gate keeps the block path apart from enabling and disabling,
/// the barrier orders invalidations and their waits, and the running reads
/// per file let an invalidation that overtook a read be applied again.
/// The engine calls the directly-called interfaces from inside the actor's
/// own calls.
class CacheAdapter
    : public CallableActor<BlockStoreBase, DeferredUpdateHelper, BlockStoreInvalidate, CacheInternal, CacheControl,
                           MetadataCleanup, Config::Configurable, PeriodicCallBase, CacheInvalidationControl>,
      public CacheUpgradeHelper,
      public FileNodeUpdater,
      public CacheObserver,
      public CacheResizeHelper,
      public InvalidationScheduler {
 public:
  /// 200 MiB: the cache grows in steps of this much and when fewer
  /// never-used pages remain.
  static constexpr uint64_t kGrowthReserve = 209715200;

  explicit CacheAdapter(CacheAdapterParams params);
  ~CacheAdapter() override;

  // ---- BlockStoreBase ------------------------------------------------------------
  /// Stores the blocks dirty in the enabled cache; disabled, writes them
  /// below and then the file's metadata to the file store.
  void Put(PutRequest* request) override;
  std::vector<Block> Get(GetRequest* request) override;
  void Truncate(TruncateRequest* request) override;
  /// Removes every page of the file, dirty ones included, then deletes below.
  void Delete(const FileId& id) override;
  /// Flushes a memory store, never a disk store; then the stage below.
  void FlushAll() override;
  void Flush(const VecINodeIds& ids) override;

  // ---- DeferredUpdateHelper ------------------------------------------------------
  /// Delivered to the actor itself after the delay.
  void ScheduleProcessUpdates(uint64_t delayMilliseconds, std::shared_ptr<CacheUpdater> updater) override;
  void ProcessUpdates(std::shared_ptr<CacheUpdater> updater) override;

  // ---- BlockStoreInvalidate ------------------------------------------------------
  /// With `rangeOnly` the interval's pages go at once, dirty or not; else a
  /// whole-file invalidation is queued. Nothing while disabled or while the
  /// actor is not running.
  void InvalidateRange(const FileId& id, Interval<unsigned int> interval, bool rangeOnly) override;

  // ---- CacheInvalidationControl --------------------------------------------------------
  void AwaitInvalidations() override;
  void AwaitFileInvalidations(std::vector<FileId> fileIds) override;
  void InvalidateFiles(std::vector<FileId> fileIds) override;
  void DiscardFiles(std::vector<FileId> fileIds) override;
  void ProcessPersistedInvalidations() override;

  // ---- CacheInternal -----------------------------------------------------------------
  /// The runs of the file's cached blocks whose version changed below.
  std::list<BlockInterval> GetInvalidationIntervals(const FileId& fileId) override;

  // ---- CacheControl ------------------------------------------------------------------
  void StartCache(ActorRef fileNodeManager, ActorRefWeak observer) override;
  CacheInfo GetCacheInfo() override;
  CachePerformance GetCachePerformance() override;
  void EnableCache(CacheResetPolicy policy) override;
  void DisableCache(FlushPolicy policy) override;
  void FlushCache() override;
  void ApplyConfiguredSize() override;
  void DropCache() override;
  PruneResult PruneCache() override;
  void SetBackendPutLimit(uint32_t limit) override;
  void SetBackendGetLimit(uint32_t limit) override;
  void EnableBackendWrites() override;
  void DisableBackendWrites() override;
  void AddStateObserver(std::shared_ptr<EventHandlerBase<bool>> handler) override;
  void RemoveStateObserver(std::shared_ptr<EventHandlerBase<bool>> handler) override;
  std::set<FileId> GetDirtyObjects() override;
  void Unpin(FileId fileId) override;
  void UnpinAll() override;
  void ScheduleRepinAll() override;
  uint64_t GetPinnedPages(ExtendedObjectId objectId) override;

  // ---- MetadataCleanup -------------------------------------------------------------
  void CleanupMetadata(FileId fileId, FileMetadataOperation operation) override;

  // ---- Config::Configurable --------------------------------------------------------
  void ApplySettings(const Config::SettingList& settings) override;
  Config::EffectiveConfigMap GetSettings() override;
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override;

  // ---- PeriodicCallBase --------------------------------------------------------------
  void PeriodicCall() override;

  // ---- Called by the engine, in the actor's own calls ----------------------------------
  void ApplyUpgradedSize(CacheVersion oldVersion, uint64_t capacityBytes) override;
  void ClearLocalMetadata() override;
  void UpdateLocalMetadata(const FileId& objectId, const FileMetadataOperation& operation) override;
  /// An InvalidKeyException of the file store (the file is gone) has the
  /// actor clean the file's blocks up, then passes on.
  void UpdateGlobalMetadata(const FileId& objectId, const FileMetadataOperation& operation) override;
  void OnFileDirty(const FileId& objectId) override;
  void OnFileClean(const FileId& objectId) override;
  void OnFileInvalidated(const FileId& objectId) override;
  void RepinAll() override;
  bool IsResizeNeeded(uint64_t initializedPages, uint64_t storePages, uint64_t* newPageCount) override;
  /// At most one resize is queued; `reclaim` asks for no delay either way.
  void ScheduleResize(bool reclaim) override;
  void OnReclaimFinished(bool unpinned) override;
  uint64_t GetConfiguredSize() override { return settings_.configuredSize; }
  bool GetDiskSpace(uint64_t* freeBytes, uint64_t* totalBytes) override;
  void ScheduleInvalidation(uint64_t delayMilliseconds) override;

  void OnStart() override;
  void OnStop() override;

  /// The settings in effect (for the tests and the status reports).
  const CacheSettings& GetCacheSettings() const { return settings_; }

 private:
  /// Reads of the engine in progress for one file, and the invalidations of
  /// the file that arrived meanwhile.
  struct ActiveGet {
    uint32_t activeCount = 0;
    uint32_t generation = 0;
  };

  bool IsCacheEnabled() const { return cache_ != nullptr && enabled_; }
  ActorRef Self() const;
  void CreateCache();
  /// The wait time-out of the engine's page reservations from
  /// "FileSystem.IoTimeout".
  void ReadIoTimeout();
  bool OpenCache(CacheResetPolicy policy);
  bool RecycleCache(CacheResetPolicy policy);
  uint32_t RegisterActiveGet(const GetRequest* request);
  void CompleteActiveGet(const FileId& fileId, uint32_t startGeneration, bool skip);
  void BumpGeneration(const FileId& fileId);
  void FlushAllImpl(bool force);
  /// The metadata operation the put's last block carries.
  static FileMetadataOperation ReadMetadataOperation(const PutRequest* request);
  void SyncCacheId();
  void SubscribeToScheduler();
  void UnsubscribeFromScheduler();
  /// Hands the engine the scheduler's last windows, told while the gate
  /// was closed for the enable.
  void ApplySchedulerWindows();
  void NotifyStateObservers(bool enabled);
  void ScheduleResizeAfter(uint64_t delayMilliseconds);

  // Settings, sizing and location.
  void SetConfiguredSize(uint64_t bytes);
  void HandleCacheLocation();
  /// Moves an open cache without dirty data to a pending new location. A
  /// cache that cannot be made or opened there leaves the old one where it
  /// was, open again, with the reason in the location's status. False when
  /// no engine is open afterwards.
  bool HandleCacheRelocation();
  bool ValidateLocation(const std::string& location);
  void ResetLocationSettings();
  bool IsRelocationPending() const;
  bool PrepareNewLocation(const boost::filesystem::path& directory);
  void LogCacheSizes();
  void LogDiskSpace();
  void WriteLocalSetting(const Config::Setting& setting);

  // Set at construction, then read-only.
  Logger logger_;
  ActorRef configManager_;
  ActorRef nextStore_;
  ActorRef scheduler_;
  Config::SettingList settingOverrides_;
  std::unique_ptr<CacheFactoryBase> factory_;

  // Owner actor only.
  std::shared_ptr<Cache> cache_;
  std::deque<std::shared_ptr<EventHandlerBase<bool>>> statusHandlers_;
  bool enabled_ = false;
  CacheResetPolicy resetPolicy_;
  bool requireCacheDirExists_;
  ActorRef fileNodeManager_;
  ActorRefWeak observer_;
  std::unique_ptr<CacheOperationGate> gate_;
  std::shared_ptr<EventHandlerBase<unsigned int>> putLimitHandler_;
  std::shared_ptr<EventHandlerBase<unsigned int>> getLimitHandler_;
  // The last limits told to the actor, applied to every engine it enables.
  std::optional<uint32_t> schedulerPutLimit_;
  std::optional<uint32_t> schedulerGetLimit_;
  CacheSettings settings_;
  /// Message and status key of the last location problem.
  std::pair<std::string, std::string> locationStatus_;
  bool resizePending_ = false;
  bool invalidationScheduled_ = false;
  Barrier invalidationBarrier_;
  std::map<FileId, ActiveGet> activeGets_;
  /// Process-wide; outlives every actor.
  EventTracer* tracer_ = nullptr;
  std::unique_ptr<PeriodicCallHelper> periodicCall_;
};

/// The creation entry points; each answers the actor the caller hands to
/// the actor system (as "DataCache").
std::unique_ptr<Actor> CreateCacheAdapter(ActorRef nextStore, ActorRef scheduler, ActorRef configManager,
                                          const ClientDirectory& clientDirectory,
                                          const KeyStoreFatalErrorHandler& fatalErrorHandler,
                                          CacheResetPolicy resetPolicy, bool requireCacheDirExists);
/// A cache all in memory, reset at every start; a size of 0 keeps the
/// configured "Size".
std::unique_ptr<Actor> CreateMemoryCacheAdapter(ActorRef nextStore, ActorRef scheduler, ActorRef configManager,
                                                uint32_t sizeMiB = 0);
/// Range invalidations of this cache wait 100 ms first.
std::unique_ptr<Actor> CreateDelayedInvalidatesCacheAdapter(ActorRef nextStore, ActorRef scheduler,
                                                            ActorRef configManager, CacheResetPolicy resetPolicy,
                                                            const ClientDirectory& clientDirectory);

}  // namespace BlockStore
