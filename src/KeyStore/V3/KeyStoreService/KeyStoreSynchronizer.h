// The actor "KeyStoreSynchronizer": keeps the client's local versioned key
// store and the hub's key store in step. A pass pulls the hub's updates into
// the local store (from the local sync time on, batch by batch), then pushes
// the local updates the hub lacks. At start-up the priority key spaces are
// copied whole from the hub, and updates of the own node that the hub holds
// but the local store lost are fetched back.
//
// Threading: one resumable actor. Every operation runs in the actor's turn
// and yields while it awaits the two stores; other calls (another pass,
// heartbeat news, counters) are served meanwhile. A pass mutex keeps passes
// one at a time. No plain locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Actors/CallableActor.h"
#include "Actors/Mutex.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/Tuple.h"
#include "ConfigManager/Client/StaleMetadata.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/TupleRange.h"
#include "KeyStore/V3/KeyStoreService/PrioritySpacesConflicts.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "Session/Interfaces/SessionInterfaces.h"

class ActorEvent;
class Settings;

namespace V3 {

/// Start-up steps of the synchroniser.
class Synchronizer {
 public:
  virtual ~Synchronizer() = default;
  /// Copies the priority key spaces from the hub, then recovers the own
  /// node's updates the local store lacks. Errors reach the caller.
  virtual void SynchronizePrioritySpaces() = 0;
  /// Enables the periodic passes (once; a second call only warns).
  virtual void StartSyncingAllKeyspaces() = 0;
};

/// The synchroniser's calls to itself.
class SynchronizerInternal {
 public:
  virtual ~SynchronizerInternal() = default;
  /// The scheduled pass: runs it (its failure is logged) and schedules the
  /// next.
  virtual void SynchronizeAndScheduleNext() = 0;
};

/// Counters of the synchroniser; they only grow. Times in microseconds of
/// the system clock.
struct SynchronizerPerformanceParams {
  uint64_t remoteFetchUpdates = 0;
  uint64_t localApplyUpdates = 0;
  uint64_t localFetchUpdates = 0;
  uint64_t remoteApplyUpdates = 0;
  uint64_t remoteFetchedKeys = 0;
  uint64_t localAppliedKeys = 0;
  uint64_t localFetchedKeys = 0;
  uint64_t remoteAppliedKeys = 0;
  uint64_t totalRemoteFetchUpdatesTime = 0;
  uint64_t totalLocalApplyUpdatesTime = 0;
  uint64_t totalLocalFetchUpdatesTime = 0;
  uint64_t totalRemoteApplyUpdatesTime = 0;
};

class SynchronizerPerformance {
 public:
  virtual ~SynchronizerPerformance() = default;
  virtual SynchronizerPerformanceParams GetPerformanceParams() const = 0;
};

struct KeyStoreSynchronizerParams {
  /// The local key-store actor (KeyStoreUpdater).
  ActorRef localStore;
  /// The hub's key-store proxy (KeyStoreUpdater).
  ActorRef remoteStore;
  /// This client's node id: its entry of a sync time counts own updates.
  NodeId ownNode = 0;
  /// Read once: "keyStoreSynchronizer.maxFetchSize" (default 2097152 bytes)
  /// and "keyStoreSynchronizer.syncInterval" (default 1 second). May be null.
  Settings* settings = nullptr;
  /// One key space per id: every key whose first element is the id.
  std::vector<uint8_t> prioritySpaces;
  /// Asked for with every fetch from the hub.
  std::vector<Tuple> optionalKeys;
};

class KeyStoreSynchronizer : public CallableActor<SynchronizerControl, Synchronizer, SynchronizerInternal,
                                                  SynchronizerPerformance, StaleMetadata, HeartbeatObserver,
                                                  ResolutionStrategy> {
 public:
  static constexpr uint64_t kDefaultMaxFetchSize = 2097152;
  static constexpr uint64_t kDefaultSyncIntervalSeconds = 1;

  explicit KeyStoreSynchronizer(KeyStoreSynchronizerParams&& params);
  ~KeyStoreSynchronizer() override;

  // SynchronizerControl.
  /// One pass now (waits for a running one). InvalidStateException
  /// "Metadata synchronization is currently turned off" while suspended; a
  /// failure of the pass is logged as a warning and rethrown.
  void Synchronize() override;
  /// Stops the scheduling and waits until a running pass has stopped.
  void SuspendSync() override;
  /// Runs a pass at once and schedules the next.
  void ResumeSync() override;

  // Synchronizer.
  void SynchronizePrioritySpaces() override;
  void StartSyncingAllKeyspaces() override;

  // SynchronizerInternal.
  void SynchronizeAndScheduleNext() override;

  // SynchronizerPerformance.
  SynchronizerPerformanceParams GetPerformanceParams() const override { return performance_; }

  // StaleMetadata: observers hear OnStaleMetadataInvalidated (not awaited)
  // when the first pull of the synchroniser's life has caught up with the
  // hub. Ids start at 1 and are never reused.
  uint32_t RegisterStaleMetaObserver(const ActorRef& observer) override;
  void DeregisterStaleMetaObserver(uint32_t id) override;

  // HeartbeatObserver: passes are scheduled only while connected.
  void OnHeartbeat(bool connected) override;

  // ResolutionStrategy: the local store asks it for conflicts on keys of the
  // priority key spaces (registered per space at start).
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override {
    return priorityConflicts_.ResolveConflict(conflicts);
  }
  KeyFilter GetKeyFilter() override { return {}; }

  uint64_t GetMaxFetchSize() const { return maxFetchSize_; }
  uint64_t GetSyncIntervalSeconds() const { return syncInterval_; }

 protected:
  /// Registers with the actor "ServerSession" for heartbeats when it exists,
  /// and as the local store's conflict strategy of each priority key space.
  void OnStart() override;
  /// Suspends, waits for a running pass, deregisters both.
  void OnStop() override;

 private:
  void ScheduleNextSynchronization();
  void NotifyMetadataInvalidated();
  void SynchronizeLocal();
  void SynchronizeRemote();
  void FetchPriorityKeySpaces(VersionVector* hubTime);
  void SynchronizeOwnUpdates(const VersionVector& hubTime);
  bool ApplyUpdatesToLocal(const VersionVector& updateTime, const VersionVector& endTime,
                           const VersionVector& localSyncTime, RawKeyStoreIterator& updates);
  static uint64_t CountFetchedKeys(RawKeyStoreIterator& updates);
  FetchUpdatesOptions RemoteOptions() const;
  ActorRef Self() const { return GetSelf().lock(); }

  // Set in the constructor, then read-only.
  ActorRef local_;
  ActorRef remote_;
  NodeId ownNode_;
  uint64_t maxFetchSize_;
  uint64_t syncInterval_;
  std::vector<Tuple> priorityBounds_;  // (k, min), (k, max) per space
  std::vector<TupleRange> priorityRanges_;
  std::vector<uint8_t> prioritySpaces_;
  std::vector<Tuple> optionalKeys_;
  PrioritySpacesConflicts priorityConflicts_;

  // Owner actor only.
  bool suspended_ = false;
  bool passInProgress_ = false;
  std::unique_ptr<ActorEvent> passFinished_;
  bool connected_ = true;
  bool nextPassScheduled_ = false;
  bool allKeySpaces_ = false;
  Mutex passMutex_;
  SynchronizerPerformanceParams performance_;
  ActorRef session_;
  std::vector<uint32_t> strategyIds_;
  std::map<uint32_t, ActorRef> staleObservers_;
  uint32_t nextObserverId_ = 1;
  bool firstLocalSyncPending_ = true;
};

}  // namespace V3
