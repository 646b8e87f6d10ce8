// The actor "KeyStoreSynchronizer": keeps the client's local versioned key
// store and the hub's key store in step. A pass pulls the hub's updates into
// the local store (from the local sync time on, batch by batch), then pushes
// the local updates the hub lacks. When the hub has collected deletion
// records the local store has not seen (its GC time), the pass also walks the
// hub's whole key store up to a limit (full synchronisation, see
// FullSyncState), side by side with the incremental fetches. At start-up the
// priority key spaces are copied whole from the hub, and updates of the own
// node that the hub holds but the local store lost are fetched back.
//
// Threading: one resumable actor. Every operation runs in the actor's turn
// and yields while it awaits the two stores; other calls (another pass,
// heartbeat news, counters, status) are served meanwhile. A pass mutex keeps
// passes one at a time; a full-sync mutex keeps the full-sync state's
// updates apart. No plain locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "Actors/CallableActor.h"
#include "Actors/Mutex.h"
#include "Actors/PromiseMessage.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/Tuple.h"
#include "MetaStore/Interface/PushGate.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/TupleRange.h"
#include "KeyStore/V3/KeyStoreSynchronizer/FullSyncState.h"
#include "KeyStore/V3/KeyStoreSynchronizer/PrioritySpacesConflicts.h"
#include "KeyStore/V3/KeyStoreSynchronizer/SyncProgress.h"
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
  /// Enables the periodic passes (once; a second call only warns). Tells
  /// the stale-metadata observers first when a full synchronisation is
  /// under way.
  virtual void StartSyncingAllKeyspaces() = 0;
  /// The progress estimate back to 0 %.
  virtual void ResetSyncStatus() = 0;
};

/// The synchroniser's calls to itself.
class SynchronizerInternal {
 public:
  virtual ~SynchronizerInternal() = default;
  virtual bool IsFullSyncActive() const = 0;
  /// The scheduled pass: runs it (its failure is logged) and schedules the
  /// next.
  virtual void SynchronizeAndScheduleNext() = 0;
  /// Keeps the full-sync limit in the local store (empty: none), so that a
  /// restarted process resumes the run.
  virtual void StoreFullSyncLimit(const VersionVector& limit) = 0;
  /// The limit last stored; empty when none.
  virtual VersionVector LoadFullSyncLimit() = 0;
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
  /// While the debug point "SyncOneTransactionAtATime" is set, every fetch
  /// asks for one transaction instead.
  Settings* settings = nullptr;
  /// One key space per id: every key whose first element is the id.
  std::vector<uint8_t> prioritySpaces;
  /// Asked for with every fetch from the hub.
  std::vector<Tuple> optionalKeys;
};

class KeyStoreSynchronizer
    : public CallableActor<SynchronizerControl, Synchronizer, SynchronizerInternal, SynchronizerPerformance,
                           StaleMetadata, HeartbeatObserver, ResolutionStrategy, PushGateControl> {
 public:
  static constexpr uint64_t kDefaultMaxFetchSize = 2097152;
  static constexpr uint64_t kDefaultSyncIntervalSeconds = 1;
  static constexpr const char* kSyncOneTransactionAtATimePoint = "SyncOneTransactionAtATime";

  explicit KeyStoreSynchronizer(KeyStoreSynchronizerParams&& params);
  ~KeyStoreSynchronizer() override;

  // SynchronizerControl.
  /// One pass now (waits for a running one). InvalidStateException
  /// "Metadata synchronization is currently turned off" while suspended, and
  /// "Synchronization is waiting for the stale-metadata observers" while the
  /// running pass awaits them (a call of theirs would wait for ever); a
  /// failure of the pass is logged as a warning and rethrown.
  void Synchronize() override;
  /// Stops the scheduling and waits until a running pass has stopped.
  void SuspendSync() override;
  /// Runs a pass at once and schedules the next.
  void ResumeSync() override;
  /// Read while a pass may be suspended: the state as of its last step.
  SyncStatus GetSyncStatus() const override;

  // Synchronizer.
  void SynchronizePrioritySpaces() override;
  void StartSyncingAllKeyspaces() override;
  void ResetSyncStatus() override { progress_.ResetProgress(); }

  // SynchronizerInternal.
  bool IsFullSyncActive() const override { return fullSync_.IsActive(); }
  void SynchronizeAndScheduleNext() override;
  void StoreFullSyncLimit(const VersionVector& limit) override;
  VersionVector LoadFullSyncLimit() override;

  // SynchronizerPerformance.
  SynchronizerPerformanceParams GetPerformanceParams() const override { return performance_; }

  // StaleMetadata: observers hear OnStaleMetadata (awaited, one after the
  // other) when a full synchronisation starts, and OnStaleMetadataInvalidated
  // (not awaited) when a pull that ran one has caught up and when the first
  // pull of the synchroniser's life has. Ids start at 1 and are never
  // reused.
  uint32_t RegisterStaleMetaObserver(const ActorRef& observer) override;
  void DeregisterStaleMetaObserver(uint32_t id) override;

  // PushGateControl: each batch of a push asks the gate before it is sent.
  void SetPushGate(std::shared_ptr<const PushGate> gate) override { pushGate_ = std::move(gate); }

  // HeartbeatObserver: passes are scheduled only while connected.
  void OnHeartbeat(bool connected) override;

  // ResolutionStrategy: the local store asks it for conflicts on keys of the
  // priority key spaces (registered per space at start).
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override {
    return priorityConflicts_.ResolveConflict(conflicts);
  }
  KeyFilter GetKeyFilter() override { return {}; }

  uint64_t GetMaxFetchSize() const { return maxFetchSize_; }
  /// The limit of the next fetch: 1 while "SyncOneTransactionAtATime" is set.
  uint64_t GetFetchSize() const;
  uint64_t GetSyncIntervalSeconds() const { return syncInterval_; }

 protected:
  /// Registers with the actor "ServerSession" for heartbeats when it exists,
  /// and as the local store's conflict strategy of each priority key space;
  /// resumes a full synchronisation whose limit the local store holds.
  void OnStart() override;
  /// Suspends, waits for a running pass, deregisters both.
  void OnStop() override;

 private:
  /// One stream of fetches from the hub during one SynchronizeLocal. A
  /// pending fetch writes start, end and gcTime when it completes, so the
  /// state stays put until then. The full-sync stream starts each fetch
  /// from the full-sync state's window and hands the reply's back to it.
  struct FetchState {
    VersionVector start;
    VersionVector end;
    VersionVector previousGcTime;
    VersionVector gcTime;
    std::shared_ptr<Future<std::unique_ptr<RawKeyStoreIterator>>> pending;
  };

  void ScheduleNextSynchronization();
  void NotifyMetadataInvalidated();
  void AwaitNotifyFullSyncStarted();
  void SynchronizeLocal();
  /// Sends the fetches due and waits for the first answer; true when it is
  /// the full-sync one. With `caughtUp`, no incremental fetch goes out while
  /// a full-sync fetch is outstanding.
  bool FetchNextUpdates(FetchState& incremental, FetchState& fullSync, bool caughtUp);
  void FetchIncrementalUpdates(FetchState& incremental);
  void FetchFullSyncUpdates(FetchState& fullSync);
  void SendFetch(FetchState& state);
  bool ApplyIncrementalUpdates(FetchState& incremental);
  bool OnFullSyncUpdates(FetchState& fullSync);
  void AwaitPendingFetches(FetchState& incremental, FetchState& fullSync);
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
  std::shared_ptr<const PushGate> pushGate_;
  bool suspended_ = false;
  bool passInProgress_ = false;
  bool passAwaitsObservers_ = false;
  std::unique_ptr<ActorEvent> passFinished_;
  bool connected_ = true;
  bool nextPassScheduled_ = false;
  bool allKeySpaces_ = false;
  Mutex passMutex_;
  FullSyncState fullSync_;
  Mutex fullSyncMutex_;
  SyncProgress progress_;
  SynchronizerPerformanceParams performance_;
  ActorRef session_;
  std::vector<uint32_t> strategyIds_;
  std::map<uint32_t, ActorRef> staleObservers_;
  uint32_t nextObserverId_ = 1;
  bool firstLocalSyncPending_ = true;
};

}  // namespace V3
