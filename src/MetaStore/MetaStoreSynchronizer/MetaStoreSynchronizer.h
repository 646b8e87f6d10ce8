// The synchronisation stage of the metadata store: the part that the
// client's and the hub's synchronisers share. It hands out bounded slices of
// key ranges to the peer (never cutting a transaction of the sync-time
// index), takes slices fetched from the peer, runs stage procedures for the
// peer, counts the update sets that pass through it, keeps the GC time record
// and registers the sync-time index; everything else it hands to the stages
// below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/VersionStageInterfaces.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "MetaStore/MetaStore/StageConfigObserver.h"
#include "MetaStore/MetaStore/StagePerformance.h"
#include "MetaStore/MetaStoreSynchronizer/MetaStoreGC.h"

class MetaStoreRangeUpdater;
class SingleTransactionIterator;
class StageObserver;

/// Where the metadata collector keeps its GC time: history older than it
/// may be gone.
class MetaStoreGCStore {
 public:
  virtual ~MetaStoreGCStore() = default;
  /// The stored GC time; counter 0 of this node when none is stored.
  virtual Version GetGCTime() = 0;
  /// Adds the write of the GC time to the set; commits nothing.
  virtual void SetGCTime(const Version& time, MetaStoreUpdates* updates) = 0;
};

/// The GcTime record (index 44): inner key the one-byte 44, value the GC
/// time as the only element.
BoxedKey MakeGCTimeKey();

/// The abstract synchroniser stage; the client's and the hub's synchronisers
/// derive from it and supply the pure operations.
///
/// Life cycle: ConnectStages (again after every relinking) finds the
/// neighbours below and, for commits that must pass the whole chain, the
/// first updater from the top, and makes the collector until the first
/// Open (later reconnections keep it); the first Open registers the sync-time index
/// of CreateSyncTimeIndexBuilder with the nearest index stage below (one
/// must exist: InternalErrorException otherwise); later Opens only pass on.
///
/// Fetches: the since-Version of the query holds back deletion records of
/// indices up to 20 that the requester already knows; a fetch of index 43
/// ends only between transactions; a fetch cut by its limits ends its range
/// at the last key handed out and returns that key's boxed tuple as cursor,
/// from which the next fetch starts again (that key included). Applies:
/// index 43 goes to ApplyTimeUpdates, 62 and indices up to 50 to
/// ApplyDataUpdates; any other range, one spanning two indices or one whose
/// begin follows its end fails with InternalErrorException "Invalid range".
///
/// Threading: runs on the metadata-store actor, one call at a time, with no
/// locks; the figures are plain counters. Errors of the stages below and of
/// the derived class pass out unchanged; a failed fetch keeps nothing.
class MetaStoreSynchronizer : public MetaStoreStage,
                              public StageAccessor,
                              public MetaStoreUpdater,
                              public SyncStore,
                              public MetaStoreSynchronizerPerformance,
                              public MetaStoreNotifierClient,
                              public MetaStoreGCStore,
                              public StageGCControl,
                              public StageConfigObserver {
 public:
  /// How an incoming update compares with the stored value.
  enum class UpdateKeyComparison : uint8_t { Apply = 0, Ignore = 1, Conflict = 2 };

  /// `applyBatchKeys`: the number of keys after which time updates are
  /// applied as one batch. `readOnly` is kept as the stage flag.
  MetaStoreSynchronizer(const Logger& parent, const std::string& stageName, NodeId nodeId, bool readOnly,
                        uint32_t applyBatchKeys);
  ~MetaStoreSynchronizer() override;

  void ConnectStages() override;
  void Open() override;

  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override;
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override;

  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  void Flush() override;

  FetchResult FetchData(const FetchQuery& query) override;
  ApplyDataResult ApplyData(StageKeyRangeData* data, const StageStoreTime& time) override;
  /// "GetGCTime" answers (GC time); any other name runs the procedure of
  /// the stage below. Either way the answer carries this stage's store time.
  StageProcResult InvokeStageProc(const ProcParams& params) override;

  MetaStoreSynchronizerPerf GetPerformance() override { return performance_; }
  void SetNotifier(MetaStoreNotifierBase* notifier) override;

  Version GetGCTime() override;
  void SetGCTime(const Version& time, MetaStoreUpdates* updates) override;

  void RegisterGCFilter(const BoxedGCFilter& filter) override;
  /// The collector made at ConnectStages before the first Open (a time
  /// accessor for a read-only stage or one with nothing below); null before.
  /// Opened at the first Open, closed at every Flush, kept across reopenings.
  MetaStoreGCBase* GetGC() const noexcept { return gc_.get(); }

  bool IsReadOnly() const noexcept { return GetStageFlag() != 0; }
  NodeId GetNodeId() const noexcept { return nodeId_; }
  /// (the collector's GC time, our current sync time).
  StoreTime GetStoreTime();

 protected:
  /// Commits `updates` and `bookkeeping` below in one call; the figures
  /// count only `updates`, the records the store keeps for itself aside.
  void CommitUpdatesWith(const std::vector<MetaStoreUpdates*>& updates, MetaStoreUpdates* bookkeeping);
  /// Logged at error level; the client reports it further.
  virtual void ReportUnresolvableConflict(const std::string& text);
  virtual UpdateKeyComparison DetectConflict(const MetaStoreUpdate& update, Version* remoteTime) const = 0;
  /// Applies range data of index 62 or of an index up to 50. The base throws
  /// NotImplementedException "ApplyData for range updates has no common
  /// implementation".
  virtual ApplyDataResult ApplyDataUpdates(StageKeyRangeData* data);
  /// Applies a slice of the peer's sync-time index (whole transactions in
  /// sync-time order) as one update set per transaction, committed through
  /// the whole pipeline in batches of about `applyBatchKeys` keys, each batch
  /// followed by SetRemoteTime with its last transaction time (an empty slice:
  /// with `current` of `time`). Entries of indices up to 60 that this node
  /// wrote are skipped: they are in the store already. A slice holding a
  /// value never synchronised (zero sTime) is prepared and checked for
  /// conflicts but nothing of it is committed and the remote time stays.
  /// Errors leave at once; batches applied before stay applied.
  virtual void ApplyTimeUpdates(StageKeyRangeData* data, const StageStoreTime& time);
  /// Whether some entry's indexed value has the zero Version as sTime; the
  /// iterator is left on its first entry.
  static bool HasOfflineUpdates(StageBidirectionalIterator* iterator);
  /// A transaction of the peer that names a deleted range (RangeDeletion)
  /// is read against the store as the transactions before it left it: they
  /// are applied first, then this hook turns the names into deletions of
  /// the keys held in the ranges. The base leaves the set as it is.
  virtual void ExpandRangeDeletions(MetaStoreUpdates* transaction);
  /// Whether some update's key names a deleted range.
  static bool NamesRangeDeletion(const MetaStoreUpdates& transaction);
  /// Adds a put per entry of the transaction to the empty set, except this
  /// node's own changes of indices up to 60 that HoldsOwnChange.
  void FillTimeUpdates(SingleTransactionIterator* transaction, MetaStoreUpdates* updates) const;
  /// Applies one batch; unless `ignore`, then SetRemoteTime(time).
  void ApplyTimeUpdatesBatch(std::vector<std::unique_ptr<MetaStoreUpdates>> batch, const Version& time, bool ignore);

  /// Asks DetectConflict for every update; with `erase`, the Ignore ones are
  /// removed from the set. Returns the conflicting ones.
  std::vector<ConflictedKeyPair> DetectConflicts(MetaStoreUpdates* updates, bool erase) const;
  /// The local transactions the conflicts hit, each once, in Version order
  /// (none for no conflicts).
  static std::vector<Version> FindOurTransactions(const std::vector<ConflictedKeyPair>& conflicts);
  /// Resolves the conflicts of `theirs` against our transactions (all those
  /// the conflicts hit, read as one) through the
  /// pipeline's conflict resolver, commits its resolution sets one by one
  /// (stamped with their greatest sTime) and sends the conflict report.
  /// Returns whether `theirs` is still to be applied. A refusal by the
  /// resolver or by a strategy (ConflictException) leaves before anything is
  /// committed, unless GivesWayToRefusedConflicts: then `theirs` applies as
  /// it came, the report says so, and true is returned. Without a resolver
  /// in the pipeline: InternalErrorException.
  /// A resolution is committed only when no key it writes changed while
  /// the strategies were awaited; else the conflicts of `theirs` are
  /// detected again (true, with nothing committed, when none is left) and
  /// resolved anew.
  virtual bool HandleConflicts(std::vector<ConflictedKeyPair> conflicts, MetaStoreUpdates* theirs);
  /// Whether a conflict that is refused gives way to the incoming
  /// transaction. Not on the hub: its refusal is what tells a pushing client
  /// the values it holds.
  virtual bool GivesWayToRefusedConflicts() const { return false; }
  /// A refused conflict gave way: `theirs` is to replace our changes of its
  /// keys, which the store may not take where it holds no copy of a key.
  virtual void GaveWayTo(const MetaStoreUpdates& /*theirs*/) {}
  /// Whether the store holds this node's own change of time `mTime` that a
  /// pull brings back, so that the pull leaves it out. The base: always.
  virtual bool HoldsOwnChange(const Version& /*mTime*/) const { return true; }
  /// A set with a put of the indexed key and value of every sync-time index
  /// entry of the iterator.
  static std::unique_ptr<MetaStoreUpdates> ReadTransactionUpdates(StageIterator* iterator);
  /// One round of HandleConflicts; none, with nothing committed or
  /// reported, when a key of either side that is to be written (by the
  /// resolution, or by `theirs` when it applies as it came) holds another
  /// value than it held before the resolver was asked.
  std::optional<bool> ResolveConflicts(std::vector<ConflictedKeyPair> conflicts, MetaStoreUpdates* theirs);
  /// The value stored below this stage under `key`, read locally only (a
  /// cache below fetches nothing for it); none when absent.
  std::optional<BoxedValue> StoredValue(const ConstBoxedKey& key) const;

  ConflictResolutionPolicy GetResolutionPolicy() const noexcept { return resolutionPolicy_; }
  void SetResolutionPolicy(ConflictResolutionPolicy policy) noexcept { resolutionPolicy_ = policy; }
  /// The key test and entry builder of the sync-time index.
  virtual StageIndexBuilder CreateSyncTimeIndexBuilder() = 0;
  /// Whether the key may leave the store in this fetch; for index-43 entries
  /// it is the indexed key.
  virtual bool AcceptKey(const ConstBoxedKey& key, const FetchQuery& query) = 0;
  virtual void SetRemoteTime(const Version& time) = 0;
  virtual Version GetRemoteTime(NodeId node) const = 0;
  virtual Version GetOurTime() = 0;

  StageAccessor* GetLowerAccessor() const noexcept { return lowerAccessor_; }
  MetaStoreUpdater* GetLowerUpdater() const noexcept { return lowerUpdater_; }
  MetaStoreRangeUpdater* GetLowerRangeUpdater() const noexcept { return lowerRangeUpdater_; }
  MetaStoreUpdater* GetPipelineUpdater() const noexcept { return pipelineUpdater_; }
  StageConfigObserver* GetLowerConfigObserver() const noexcept { return lowerConfigObserver_; }
  MetaStoreNotifierBase* GetNotifier() const noexcept { return notifier_; }
  uint32_t GetApplyBatchKeys() const noexcept { return applyBatchKeys_; }
  MetaStoreSynchronizerPerf& Performance() noexcept { return performance_; }

  using NotificationList = std::vector<std::shared_ptr<MetaStoreUpdate>>;
  /// The stage observer hears of `before` (the records taken before the
  /// commit, with previous values) and the notifier of both.
  void NotifyObservers(const NotificationList& before, const NotificationList& after);

 private:
  void ApplyTransactions(std::vector<std::unique_ptr<MetaStoreUpdates>>& batch, bool ignore);
  void PrepareRemoteUpdates(std::vector<std::unique_ptr<MetaStoreUpdates>>& batch, size_t first);
  void CommitRemoteUpdates(const std::vector<MetaStoreUpdates*>& pending);
  /// Phase 0 before the set's commit (with previous values), 1 after.
  NotificationList CollectNotifications(const MetaStoreUpdates& updates, int phase);

  NodeId nodeId_;
  StageAccessor* lowerAccessor_ = nullptr;
  MetaStoreUpdater* lowerUpdater_ = nullptr;
  MetaStoreRangeUpdater* lowerRangeUpdater_ = nullptr;
  MetaStoreUpdater* pipelineUpdater_ = nullptr;
  StageStoredProc* lowerStoredProc_ = nullptr;
  StageConfigObserver* lowerConfigObserver_ = nullptr;
  MetaStoreNotifierBase* notifier_ = nullptr;
  MetaStoreNotificationProvider* notificationProvider_ = nullptr;
  StageObserver* stageObserver_ = nullptr;
  ConflictResolutionPolicy resolutionPolicy_ = 1;
  std::unique_ptr<MetaStoreGCBase> gc_;
  bool opened_ = false;
  uint32_t applyBatchKeys_;
  MetaStoreSynchronizerPerf performance_;
};
