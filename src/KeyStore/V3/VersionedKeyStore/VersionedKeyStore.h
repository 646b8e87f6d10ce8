// The metadata key store of the V3 key stack. It keeps every user key with
// the version of its last change and an index of those versions in a
// checksum-guarded consistent store, so that changes travel between client
// and hub by version (FetchUpdates / ApplyUpdates) while local readers see a
// plain ordered tuple store. A store with node id 0 is the hub's store.
//
// Threads: none of its own and no locks. Every call comes from the one
// resumable actor that owns the store (the key-store actor), one at a time;
// calls that suspend (applying updates yields between committed batches,
// strategies are awaited) let other calls of that actor run in between.
// Scheduling (the periodic flush, collector iterations) and the yield go
// through the actor the store runs in; called outside an actor the store
// schedules nothing and does not yield.
//
// While profiling is switched on (Common/Profile/Profiler.h), Commit,
// GetIterator, FetchUpdates and ApplyUpdates time each call into the
// process profiler named after the function ("V3::VersionedKeyStore::Commit"
// and so on); switched off, that costs one flag test per call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/TimeSource.h"
#include "Common/Utils/Gauges.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/MetaStoreBackup.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/ConflictResolver.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "KeyStore/V3/VersionedKeyStore/KeyVersionsHelper.h"
#include "KeyStore/V3/VersionedKeyStore/MetadataGC.h"

namespace boost::filesystem {
class path;
}

namespace V3 {

class ConsistentKeyStoreBase;

/// Which collector a store runs.
enum class GcType : uint32_t { None = 0, Client = 1, Hub = 2 };

struct VersionedKeyStoreParams {
  std::shared_ptr<ConsistentKeyStoreBase> store;
  /// 0: the hub's store.
  NodeId nodeId = 0;
  /// 1 the client collector, 2 the hub collector, anything else none.
  uint32_t gcType = 0;
  /// 1: a conflict no registered strategy resolves is rejected; otherwise
  /// the built-in rule decides.
  uint32_t conflictMode = 0;
  /// Handed to the hub collector.
  Settings* hubGcSettings = nullptr;
  /// Left out of fetched updates unless the fetch asks for them.
  std::vector<Tuple> optionalKeySpaces;
  /// Always left out of fetched updates and ranges.
  std::vector<Tuple> excludedKeySpaces;
  /// Left out instead of excludedKeySpaces when a fetch sets its flag; the
  /// store appends excludedKeySpaces to it.
  std::vector<Tuple> excludedKeySpacesAlt;
  /// Operations per committed batch while applying updates; 0 means 256.
  uint32_t maxBatchOps = 0;
  /// User keys beginning with it are data GC markers.
  Tuple gcKeyPattern;
  bool mergeWildcards = false;
  /// Time budget of one fetch in milliseconds; 0: none.
  uint64_t fetchTimeThreshold = 0;
  /// The clocks whose system clock stamps the hub collector's markers;
  /// null: the machine's.
  TimeSourcePtr time;
};

/// Calls a registered strategy's actor with the conflict; the key-store
/// actor provides it. Without one, registered strategies are not consulted.
using StrategyCaller =
    std::function<std::vector<TransactionUpdates>(const ActorRef& strategy, const ConflictResolver& conflict)>;

class VersionedKeyStore : public Logger,
                          public TupleKeyStore,
                          public KeyStoreUpdater,
                          public KeyStoreControl,
                          public MetaStoreBackup,
                          public MetaStoreObservable,
                          public ConflictResolvable {
 public:
  /// Reads nothing from the store.
  explicit VersionedKeyStore(VersionedKeyStoreParams&& params);
  ~VersionedKeyStore() override;

  VersionedKeyStore(const VersionedKeyStore&) = delete;
  VersionedKeyStore& operator=(const VersionedKeyStore&) = delete;

  /// Loads (or writes) the sync time, rebuilds it from the index, starts the
  /// periodic flush and the collector. A stored sync time that does not
  /// decode fails the start.
  void Start();
  /// Flushes when asked, then quiesces and releases the consistent store.
  void Stop(bool flush);

  // TupleKeyStore.
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  /// Commits the batch under the next version of the own node; the sync
  /// time covers it at once, and is persisted at the next flush.
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  /// Copies of the live values of the user keys in the query. A stored
  /// record that does not parse refuses the read with ValidateDataRecord's
  /// InvalidArgumentException ("Invalid record key" or "Invalid record
  /// value").
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  /// Persists the sync time when it changed and flushes the store.
  void Flush() override;

  /// Forwarded to the consistent store.
  void Backup(const boost::filesystem::path& target) override;

  // KeyStoreUpdater.
  VersionVector GetSyncTime() override { return syncTime_; }
  /// Every record sent is checked as ApplyUpdates checks what it receives:
  /// a stored record that does not parse refuses the fetch with
  /// ValidateDataRecord's InvalidArgumentException.
  std::unique_ptr<RawKeyStoreIterator> FetchUpdates(VersionVector& start, VersionVector& end, uint64_t maxFetchSize,
                                                    VersionVector& gcTime,
                                                    const FetchUpdatesOptions& options) override;
  /// Incoming records are outside input: every record is checked before any
  /// is applied; a malformed one, or one whose key or index entry is longer
  /// than the store takes ("Record key is too long"), throws
  /// InvalidArgumentException and changes nothing.
  uint64_t ApplyUpdates(RawKeyStoreIterator& updates, const VersionVector& updateTime,
                        const VersionVector& endTime) override;
  std::unique_ptr<RawKeyStoreIterator> FetchRanges(const std::vector<TupleRange>& ranges, VersionVector& syncTime,
                                                   const FetchRangesOptions& options) override;
  void ApplyRanges(RawKeyStoreIterator& records, const VersionVector& syncTime) override;

  // KeyStoreControl.
  void PeriodicFlush() override;
  void ScheduleGCIteration(uint64_t delayMs, uint64_t argument) override;
  void PerformGCIteration(uint64_t argument) override;
  void UpdateGCSettings(Settings* settings) override;
  Version ApplyFullSyncUpdates(RawKeyStoreIterator& theirs, const VersionVector& updateTime, const Version& progress,
                               const VersionVector& limit, FullSyncStats* stats) override;
  void SetNodeSyncPoint(const VersionVector& point) override;
  VersionVector GetNodeSyncPoint() const override;
  Version GetKeyVersion(const ConstTuple& key) const override;
  KeyStoreStats GetKeyStoreStats() override;
  VersionedKeyStoreStats GetVersionedKeyStoreStats() override { return stats_; }
  std::pair<MutableBuffer, MutableBuffer> GetLastInRange(uint8_t kind, const TupleRange& range) const override;
  void AddLocalUpdateHandler(const KeyUpdateHandler& handler) override;
  void AddRemoteUpdateHandler(const KeyUpdateHandler& handler) override;
  void ClearLocalRange(const KeyRangeQuery& range) override;
  void SetControlPeer(ActorRef) override {}

  // MetaStoreObservable. An unknown id throws std::runtime_error "Invalid
  // registration id".
  uint32_t RegisterObserver(const MetaStoreObservable::KeyFilter& filter, ActorRef observer, Scope scope) override;
  void DeregisterObserver(uint32_t id) override;
  // ConflictResolvable.
  uint32_t RegisterResolutionStrategy(const ConflictResolvable::KeyFilter& filter, ActorRef strategy) override;
  void DeregisterResolutionStrategy(uint32_t id) override;

  void SetStrategyCaller(StrategyCaller caller) { strategyCaller_ = std::move(caller); }
  NodeId GetNodeId() const { return nodeId_; }
  ConsistentKeyStoreBase* GetConsistentStore() const { return store_.get(); }

 private:
  struct Registration {
    uint32_t id;
    std::function<bool(const ConstTuple&)> filter;
    ActorRef actor;
  };
  using Notifications = std::vector<MetaStoreObserver::MetaStoreTransaction>;

  void LoadSyncTime();
  void RebuildNode(NodeId node, VersionVector* vector);
  void RebuildAllNodes();
  void WriteSyncTime(bool force);
  std::vector<Tuple> SkipList(const FetchUpdatesOptions* options, bool flag) const;
  uint64_t Apply(RawKeyStoreIterator& input, const VersionVector& updateTime, bool rangeMode);
  /// Commits the main batch, delivers its notifications and yields to the
  /// calls waiting for the store; false, with nothing done, when the batch
  /// is empty.
  bool CommitMainBatch(std::shared_ptr<ConsistentWriteBatchBase>* batch, Notifications* pending,
                       const VersionVector& applied, bool rangeMode, uint64_t* count);
  /// Resolves the conflicts of `unit` (the registered strategies, awaited,
  /// then the built-in rule) and commits the resolution as local commits;
  /// returns the operations committed. None, with nothing committed, when a
  /// user key of the unit changed in the store while a strategy was
  /// awaited: its conflicts must be detected again.
  std::optional<uint64_t> AwaitProcessAndCommitConflicts(const ConflictResolver& resolver, RawKeyStoreIterator& unit,
                                                         MetaStoreObserver::MetaStoreTransaction* notifications);
  /// Per data record of `records`, the commit version of its user key's
  /// stored record (value, else deletion; nil when there is none).
  std::vector<Version> StoredVersions(RawKeyStoreIterator& records) const;
  /// Writes the tagged records of a conflicting unit; returns how many.
  uint64_t StoreTaggedRecords(RawKeyStoreIterator& unit, const VersionVector& updateTime);
  void Deliver(const Notifications& notifications) const;
  std::optional<Tuple> CurrentValue(const ConstTuple& userKey) const;
  void YieldToOtherCalls();
  static uint32_t RemoveRegistration(std::vector<Registration>* list, uint32_t id);

  // Set in the constructor, then read-only.
  std::shared_ptr<ConsistentKeyStoreBase> store_;
  NodeId nodeId_;
  KeyVersionsHelper keyVersions_;
  uint32_t maxBatchOps_;
  std::vector<Tuple> optionalKeySpaces_;
  std::vector<Tuple> excludedKeySpaces_;
  std::vector<Tuple> excludedKeySpacesAlt_;
  Tuple gcKeyPattern_;
  std::unique_ptr<MetadataGC> collector_;
  uint32_t conflictMode_;
  DefaultConflictResolver defaultResolver_;
  uint64_t fetchTimeThreshold_;
  bool mergeWildcards_;

  // Owner actor only.
  VersionVector syncTime_;
  VersionVector persistedSyncTime_;
  mutable VersionedKeyStoreStats stats_;
  uint32_t nextRegistrationId_ = 1;
  std::vector<Registration> observers_;
  std::vector<Registration> strategies_;
  KeyUpdateHandler localHandler_;
  KeyUpdateHandler remoteHandler_;
  StrategyCaller strategyCaller_;
  // Reports when the 0.99 quantile of a minute of flush durations changes
  // band (10, 20, 30 seconds).
  ThresholdLogger flushGauge_{60, 0.99};
};

}  // namespace V3
