// The metadata garbage collector of a synchroniser stage: it walks the
// sync-time index from the last collection point (the GC time) up to a given
// time, asks the registered filters whether each indexed pair is garbage,
// and deletes what a filter accepts, in batches that each also store the new
// collection point, so that a later run (also after a restart) goes on where
// this one ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Logging/Logger.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"

class MetaStoreGCStore;
class MetaStoreUpdater;
class OperationTracker;
class StageAccessor;

/// How other stages hand the synchroniser's collector their filters: a
/// filter answers true for an indexed pair that is garbage.
class StageGCControl {
 public:
  using BoxedGCFilter = MetaStoreGCFilter;

  virtual ~StageGCControl() = default;
  virtual void RegisterGCFilter(const BoxedGCFilter& filter) = 0;
};

/// The collector as the synchroniser stage holds it. The figures
/// (MetaStoreGCPerf) count: collectedKeys, deletion records collected less
/// those dropped because their key no longer existed; processedKeys, index
/// entries visited; brokenSyncIndexKeys, those dropped deletions; commits,
/// batches committed. They accumulate over the collector's life.
class MetaStoreGCBase {
 public:
  virtual ~MetaStoreGCBase() = default;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void RegisterGCFilter(const StageGCControl::BoxedGCFilter& filter) = 0;
  virtual Version GetGCTime() = 0;
  /// Collects up to and including `until`; the number of deletion records
  /// collected by this call.
  virtual uint64_t PerformGC(const Version& until) = 0;
  virtual MetaStoreGCPerf GetStats() const = 0;
};

/// The collector of a writable stage.
///
/// Batches hold at least kGCBatchSize deletions and end only where the
/// index time changes, so no transaction is split; each batch is committed
/// through the updater together with the GcTime record pointing at the first
/// time not yet processed, and is followed by a pause in which the actor
/// serves other calls (Close among them: the run then returns after its
/// pause, leaving the rest for the next run). A completed run stores `until`
/// even when it collected nothing. Deletions of keys that no longer exist
/// when the batch is prepared are dropped.
///
/// Threading: runs on the metadata-store actor and must be constructed in
/// one of its calls (Close waits there for a running collection); no locks.
/// Errors of the stages below pass out of PerformGC; batches committed before
/// stay committed with the GC time they stored.
class MetaStoreGC final : public MetaStoreGCBase {
 public:
  static constexpr uint64_t kGCBatchSize = 5000;
  static constexpr int64_t kPauseMilliseconds = 100;
  /// The pause between batches; the default awaits kPauseMilliseconds on
  /// the current resumable actor (InternalErrorException outside one).
  using Pause = std::function<void()>;

  /// None of the pointers is owned; all must outlive the collector.
  MetaStoreGC(const Logger& stageLogger, MetaStoreGCStore* store, StageAccessor* accessor, MetaStoreUpdater* updater,
              Pause pause = {});
  ~MetaStoreGC() override;

  void Open() override;
  void Close() override;
  void RegisterGCFilter(const StageGCControl::BoxedGCFilter& filter) override;
  Version GetGCTime() override { return gcTime_; }
  uint64_t PerformGC(const Version& until) override;
  MetaStoreGCPerf GetStats() const override { return stats_; }

 private:
  class Batch;
  void CommitBatch(Batch& batch);

  Logger logger_;
  MetaStoreGCStore* store_;
  StageAccessor* accessor_;
  MetaStoreUpdater* updater_;
  Pause pause_;
  Version gcTime_;
  std::vector<StageGCControl::BoxedGCFilter> filters_;
  MetaStoreGCPerf stats_;
  std::unique_ptr<OperationTracker> tracker_;
};

/// The collector of a read-only stage: it only reads the stored GC time.
class MetaStoreGCTimeAccessor final : public MetaStoreGCBase {
 public:
  explicit MetaStoreGCTimeAccessor(MetaStoreGCStore* store) noexcept : store_(store) {}

  void Open() override {}
  void Close() override {}
  /// NotImplementedException "This operation is not implemented.".
  void RegisterGCFilter(const StageGCControl::BoxedGCFilter& filter) override;
  /// Reads the record anew on every call.
  Version GetGCTime() override;
  /// NotImplementedException "This operation is not implemented.".
  uint64_t PerformGC(const Version& until) override;
  MetaStoreGCPerf GetStats() const override { return {}; }

 private:
  MetaStoreGCStore* store_;
};
