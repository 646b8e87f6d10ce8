// The value-version stage: gives every committed change a modification time
// (mTime) from a per-node counter that survives restarts, keeps deleted
// application keys as deletion records, hides deletion records and internal
// indexes from readers, and settles conflicting transactions with the
// registered resolution strategies. The server and the client store each
// use a variant of it (ServerMetaStoreVersion, ClientMetaStoreVersion).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "KeyStore/Common/KeyValueUpdate.h"
#include "MetaStore/Common/ConflictResolver.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/VersionStageInterfaces.h"
#include "MetaStore/Interface/MetaStoreConflict.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/MetaStore/FilteredIterator.h"

namespace VersionSpace {

/// Indexes up to this number carry versioned values.
inline constexpr uint8_t kLastVersionedIndex = 20;

/// A versioned entry whose state is live (a missing state counts as live).
bool IsLiveEntry(const ConstBoxedKey& key, const ConstBoxedValue& value);
/// What the garbage collection may remove: versioned deletion records.
bool IsCollectable(const ConstBoxedKey& key, const ConstBoxedValue& value);

/// Forward iteration over the live versioned entries of an inner iterator.
class MetaStoreVersionIterator final : public FilteredIterator<StageIterator> {
 public:
  explicit MetaStoreVersionIterator(std::unique_ptr<StageIterator> inner);
};

/// Reverse iteration over the live versioned entries of an inner iterator;
/// every call but positioning is the inner iterator's.
class MetaStoreVersionReverseIterator final : public StageReverseIterator,
                                              public WrappedIteratorBase<StageReverseIterator> {
 public:
  explicit MetaStoreVersionReverseIterator(std::unique_ptr<StageReverseIterator> inner) noexcept;

  bool IsValid() override { return inner_->IsValid(); }
  bool HasMore() override { return inner_->HasMore(); }
  bool IsOffline() override { return inner_->IsOffline(); }
  ConstBoxedKey GetKey() const override { return inner_->GetKey(); }
  ConstBoxedValue GetValue() const override { return inner_->GetValue(); }
  void SetMarked(bool marked) override { inner_->SetMarked(marked); }
  uint32_t GetTag() override { return inner_->GetTag(); }
  StageReverseIterator* GetWrapped() override { return inner_.get(); }

  void MoveLast() override;
  void MovePrev() override;

 private:
  void SkipRejected();

  std::unique_ptr<StageReverseIterator> inner_;
};

}  // namespace VersionSpace

/// Contract: the chain below holds a StageAccessor and a MetaStoreUpdater
/// (the persistent adapter at the bottom serves both); ConnectStages throws
/// InternalErrorException otherwise. An active stage (stage flag 0) also
/// registers its garbage-collection filter with the first
/// MetaStoreGCFilterControl below, when there is one.
///
/// Time: after Open the stage hands out counters L+1, L+2, ... where L is
/// the counter of the VerModTime record of its node, and that record already
/// holds L+10000; every 10000 counters the next block is recorded before its
/// first counter is used, so a restart after a crash never reissues a
/// counter reached by stamping. Stop records the exact counter. A passive
/// stage counts in memory only and never writes the record.
///
/// Commits before Open pass through unchanged.
///
/// Threading: the store's actor only; no locks. Resolve suspends the actor's
/// current call while a strategy answers (through the provider).
class MetaStoreVersion : public MetaStoreStage,
                         public StageAccessor,
                         public MetaStoreNotificationProvider,
                         public MetaStoreUpdater,
                         public MetaStoreModTime,
                         public MetaStoreConflictResolver,
                         public MetaStoreConflict {
 public:
  /// Counters reserved by one write of the VerModTime record.
  static constexpr uint64_t kTimeBlock = 10000;
  /// The bit of a query's 32-bit flag word (StageQuery::snapshotId) that
  /// asks for every entry unfiltered, forward iteration only. The word's
  /// all-ones value (kNoSnapshotId, a key-range query without one) asks for
  /// nothing.
  static constexpr uint32_t kRawAccessFlag = 4;
  /// The stored procedure, registered with the first StageProcControl below
  /// at Open, that answers GetKeyState of element 0 of its argument: a
  /// result (state) for a present key, no result for an absent one.
  static constexpr const char* kKeyStateProcedure = "GetKeyState";

  MetaStoreVersion(const Logger& parent, NodeId nodeId, bool passive);
  ~MetaStoreVersion() override;

  void ConnectStages() override;
  void Open() override;
  /// Records the exact time (active stage), then stops the stages below.
  void Stop() override;

  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override;
  std::unique_ptr<StageReverseIterator> GetReverseIterator(const StageQuery& query) override;

  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  /// Stamps (origins Local, ConflictResolution, GarbageCollection) or
  /// observes (RemoteTime, RemoteData) each set's times, makes the deletion
  /// records, then commits below. A failing reservation leaves the sets
  /// partly stamped and commits nothing.
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  void Flush() override;

  uint32_t RegisterResolutionStrategy(const KeyFilter& filter, ActorRef strategy) override;
  /// Removes the registration with that id; an unknown id changes nothing.
  void DeregisterResolutionStrategy(uint32_t id) override;
  void SetConflictResolutionProvider(ConflictResolutionProvider* provider) override;
  bool Resolve(std::vector<ConflictedKeyPair>&& pairs, std::vector<BoxedKeyValue>&& ourTransaction,
               std::vector<BoxedKeyValue>&& theirTransaction, ConflictResolutionPolicy policy,
               std::vector<MetaStoreUpdates>* resolution) override;

  std::vector<std::shared_ptr<MetaStoreUpdate>> CollectNotifications(
      const MetaStoreUpdates& updates, bool withPrevious, const std::optional<UpdateFilter>& filter) override;

  virtual void CreateDeletionRecords(const std::vector<MetaStoreUpdates*>& updates);
  /// Makes a delete of an application key a put of a deletion record (state
  /// VerDeleted); a put is left alone. Local and ConflictResolution deletes
  /// without content keep the previous value's content.
  virtual void CreateDeletionRecord(MetaStoreUpdates::UpdateOrigin origin, MetaStoreUpdate* update);
  /// Our time from the VerModTime record, or (node, 0) when there is none.
  virtual void LoadOurTime();
  Version GetOurTime() const noexcept { return ourTime_; }
  /// Raises our time to `time` when that is this node's and later, and
  /// reserves from there; commits after it are stamped above `time`. Does
  /// nothing before Open (LoadOurTime decides there) and in a passive stage.
  void RaiseOurTime(const Version& time);
  Version GetModTime() const override { return ourTime_; }

  /// The state byte of an application key as the stages below hold it: 0
  /// live (also for a value without state), 1 deleted; none when absent.
  /// The answer of the kKeyStateProcedure procedure.
  std::optional<uint8_t> GetKeyState(const ConstTuple& appKey);

 protected:
  NodeId GetNodeId() const noexcept { return nodeId_; }
  bool IsPassive() const noexcept { return GetStageFlag() != 0; }
  /// The CreateDeletionRecord pass over one set.
  void CreateDeletionRecordsFor(MetaStoreUpdates& updates);
  void SetOurTime(const Version& time) noexcept { ourTime_ = time; }
  StageAccessor* GetLowerAccessor() const noexcept { return lowerAccessor_; }

 private:
  struct StrategyEntry {
    uint32_t id;
    KeyFilter filter;
    ActorRef strategy;
  };

  void ReserveBlock();
  void PersistTime(const Version& limit);
  void SetOurCounter(uint64_t counter);
  void ObserveOurTime(const Version& observed);
  void StampUpdates(MetaStoreUpdates& updates);
  void ObserveVersions(const MetaStoreUpdates& updates);
  void RegisterGCFilter();
  void RegisterKeyStateProcedure();
  static void ToUpdateSets(const std::vector<TransactionUpdates>& answer, std::vector<MetaStoreUpdates>* resolution);

  NodeId nodeId_;
  StageAccessor* lowerAccessor_ = nullptr;
  MetaStoreUpdater* lowerUpdater_ = nullptr;
  ConflictResolutionProvider* resolutionProvider_ = nullptr;
  uint32_t nextStrategyId_ = 0;
  std::vector<StrategyEntry> strategies_;
  std::unique_ptr<DefaultConflictResolver> defaultResolver_;
  bool opened_ = false;
  Version ourTime_;
  Version ourLimit_;
};
