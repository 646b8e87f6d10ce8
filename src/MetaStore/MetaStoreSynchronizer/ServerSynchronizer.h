// The hub's synchronisation stage. Clients fetch what they have not seen
// from its sync-time index and push their own changes to it as slices of
// their sync-time index. It stamps every committed application value with
// the hub's sync time (one step per committed update set), decides whether
// an incoming change applies, is obsolete or conflicts, records the sync
// time each client reports, shrinks fetches under load and owns the hub's
// metadata GC schedule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Common/Time/TimeSource.h"
#include "KeyStore/Common/MetaStoreBackup.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/MetaStoreSynchronizer/MetaStoreSynchronizer.h"
#include "MetaStore/MetaStoreSynchronizer/NodeTimes.h"
#include "MetaStore/MetaStoreSynchronizer/SyncTimeProvider.h"

class ServerGCScheduler;

/// Stamping: every put of an index up to 20 whose value carries an mTime
/// and whose key lies outside the unsynced ranges gets the hub time of its
/// set as sTime; any other put of those indices has its sTime cleared.
/// Indices 21 to 40 keep the sTime they arrive with. The sync-time index
/// files every key of an index up to 40 whose value has an sTime under
/// (43, sTime, boxed key), the entry's plain value being the key's whole
/// boxed value (the form the synchronisers' readers unbox).
///
/// ApplyData takes only slices of a client's sync-time index
/// (InvalidArgumentException "Server-side apply data only works for
/// incremental updates" otherwise, before anything else). Incoming values
/// are compared with the stored ones: no stored value, or a key in an
/// unsynced range, applies; a stored value without sTime throws
/// AssertionFailedException ("Empty syncTime for  " key " -> " value); an
/// incoming value without sTime conflicts; one whose sTime is not older
/// applies; an older one from the node that wrote the stored value is
/// ignored when its mTime is older, else applies; from another node it
/// conflicts. A value lacking an mTime at that last step conflicts.
///
/// Stage procedures: "GetSyncTime" (argument: the node id) answers that
/// node's recorded sync time, "GetHubTime" the hub's current sync time;
/// both as a one-Version tuple with the store time.
///
/// Load: the fetch quotient starts at 1, moves by min(0.25, 1.5 load² +
/// 0.01) per call within [0.1, 1] and scales every fetch's key and byte
/// limits (SafeScale); it lives in memory only.
///
/// GC: every Open (unless read-only) makes a new ServerGCScheduler; the
/// settings this stage is told reach it first, then the stage below.
///
/// Read-only mode: no GC schedule, reported sync times are not recorded,
/// the hub time is neither advanced nor persisted and a non-empty commit
/// fails before anything is stamped.
///
/// Threading: the hub's metadata-store actor only; no locks. The debug
/// pause of ApplyData suspends only the current call.
class ServerSynchronizer : public MetaStoreSynchronizer,
                           public SyncTimeProvider,
                           public MetaStoreBackup,
                           public MetaStoreLoadAdapter,
                           public MetaStoreGCControl,
                           public MetaStoreGCFilterControl {
 public:
  static constexpr float kMinFetchQuotient = 0.1F;
  /// Decides which keys a fetch may hand out: the plain (unboxed) key and
  /// the fetch's query. May be empty: every key.
  using KeyFilter = std::function<bool(const ConstTuple&, const FetchQuery&)>;

  ServerSynchronizer(const Logger& parent, NodeId nodeId, std::vector<BoxedRange>&& unsyncedRanges,
                     KeyFilter keyFilter, bool readOnly);
  ~ServerSynchronizer() override;

  void Open() override;
  void Close() override;

  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  FetchResult FetchData(const FetchQuery& query) override;
  ApplyDataResult ApplyData(StageKeyRangeData* data, const StageStoreTime& time) override;
  StageProcResult InvokeStageProc(const ProcParams& params) override;
  MetaStoreSynchronizerPerf GetPerformance() override;

  Version GetCurrentSyncTime() const override;
  uint64_t GetCurrentTimeMs() const override;

  /// Passed to the nearest stage below that keeps backups
  /// (NotImplementedException "This operation is not implemented." without
  /// one).
  void Backup(const boost::filesystem::path& destination) override;
  void Reconfigure(const Config::SettingList& settings) override;

  void DecreaseFetchSize(float load) override;
  void IncreaseFetchSize(float load) override;
  void ResetFetchSize() override;
  float GetFetchQuotient() const noexcept { return fetchQuotient_; }

  /// The GC trigger: the schedule's answer for the iteration (false
  /// without a schedule, as in read-only mode).
  bool PerformGC(uint64_t iteration) override;
  MetaStoreGCPerf GetGCPerf() const override;
  /// The version stage above hands its collectable-record filter here.
  void RegisterGCFilter(const MetaStoreGCFilter& filter) override;

  /// Whether the key lies in one of the unsynced ranges (bounds included).
  bool IsUnsynced(const ConstBoxedKey& key) const;
  const NodeTimes& GetNodeTimes() const noexcept { return nodeTimes_; }
  /// Made at every Open unless read-only; null before.
  ServerGCScheduler* GetGCScheduler() const noexcept { return gcScheduler_.get(); }
  /// Replaces the clocks whose system clock GetCurrentTimeMs reads, which
  /// times the GC markers; null: the machine's.
  void SetTime(TimeSourcePtr time) { time_ = OrRealTime(std::move(time)); }

 protected:
  UpdateKeyComparison DetectConflict(const MetaStoreUpdate& update, Version* storedTime) const override;
  /// Each key that names a deleted range leaves the set, and every live key
  /// stored in the range that the set has no update for gets a deletion
  /// record of the naming key's times: the deleting client had no copy of
  /// the key to have seen, so the record takes the stored sTime and applies
  /// without conflict. The clients hear of each key deleted.
  void ExpandRangeDeletions(MetaStoreUpdates* transaction) override;
  StageIndexBuilder CreateSyncTimeIndexBuilder() override;
  bool AcceptKey(const ConstBoxedKey& key, const FetchQuery& query) override;
  void SetRemoteTime(const Version& time) override;
  Version GetRemoteTime(NodeId node) const override;
  Version GetOurTime() override;

 private:
  void Stamp(MetaStoreUpdate* update) const;

  std::vector<BoxedRange> unsyncedRanges_;
  KeyFilter keyFilter_;
  std::unique_ptr<ServerGCScheduler> gcScheduler_;
  NodeTimes nodeTimes_;
  float fetchQuotient_ = 1.0F;
  TimeSourcePtr time_ = TimeSource::Real();
};
