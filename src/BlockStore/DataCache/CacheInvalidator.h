// The queue of pending whole-file invalidations of the data cache and what
// drives it: each invalidation is first persisted, so that it survives a
// restart, then worked off by the processor's requests in queue order, at
// most the backend get limit of them at a time; a failure ends the pass and
// the next one starts two seconds later from the oldest record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "BlockStore/CacheStore/InvalidationPersistence.h"
#include "BlockStore/DataCache/CacheBase.h"
#include "BlockStore/DataCache/InvalidationProcessor.h"

namespace BlockStore {

class InvalidationScheduler;

/// Owned by the engine, on the engine's actor only. Held shared, a parked
/// pass keeps it alive while the engine closes and drops it.
class CacheInvalidator : public CacheInvalidatorBase,
                         public InvalidationController,
                         public std::enable_shared_from_this<CacheInvalidator> {
 public:
  /// The limit the engine starts its invalidator with.
  static constexpr uint32_t kDefaultBackendGetLimit = 64;
  /// The delay of the next pass after a failure, or while the limit is 0.
  static constexpr uint64_t kRetryDelayMilliseconds = 2000;

  /// Scheduler (may be null: no pass is ever scheduled) and persistence are
  /// not owned and must outlive the invalidator.
  CacheInvalidator(InvalidationScheduler* scheduler, std::weak_ptr<CacheBase> cache,
                   InvalidationPersistenceBase* persistence, uint32_t backendGetLimit);
  /// Does not stop the processor.
  ~CacheInvalidator() override;

  CacheInvalidator(const CacheInvalidator&) = delete;
  CacheInvalidator& operator=(const CacheInvalidator&) = delete;

  /// Makes the processor and schedules a pass at once: what was persisted
  /// before a restart is worked off as soon as the engine is open. Inside a
  /// call of the engine's actor.
  void Start();
  /// Cancels the running requests and parks until all have ended; their
  /// records stay persisted.
  void Stop();
  /// Applies to the next request issued; raising it from 0 asks for a pass.
  void SetBackendGetLimit(uint32_t limit);

  // ---- CacheInvalidatorBase ------------------------------------------------------
  /// Persists the file's invalidation in a cache transaction and asks for a
  /// pass.
  void AddInvalidation(const FileId& fileId) override;
  /// One pass over the queue; asks for the next while records remain. A call
  /// that finds a pass running leaves the queue to it: that pass reaches
  /// every record added meanwhile and asks for the next itself.
  void ProcessPersistedInvalidations() override;
  /// Runs the files' queued invalidations now, whatever the limit, and waits
  /// for them; rethrows the first failure in the given order.
  void AwaitPendingInvalidations(const std::vector<FileId>& fileIds) override;

  // ---- InvalidationController ------------------------------------------------------
  void RemoveInvalidation(const PersistedInvalidation& invalidation) override;
  void OnInvalidationFailed(const PersistedInvalidation& invalidation) override;
  std::optional<PersistedInvalidation> GetNextInvalidation() override;

  /// The running invalidation requests.
  uint64_t GetRunningCount() const { return processor_ == nullptr ? 0 : processor_->GetRunningCount(); }
  /// The persisted invalidations.
  uint64_t GetPersistedCount() const { return persistence_->GetCount(); }
  uint32_t GetBackendGetLimit() const { return backendGetLimit_; }

 private:
  void Schedule(uint64_t delayMilliseconds);
  std::shared_ptr<CacheBase> LockCache() const;

  InvalidationScheduler* scheduler_;
  std::weak_ptr<CacheBase> cache_;
  InvalidationPersistenceBase* persistence_;
  uint32_t backendGetLimit_;
  bool retryPending_ = false;
  std::unique_ptr<InvalidationRequestFactoryBase> factory_;
  std::shared_ptr<InvalidationProcessor> processor_;
  // The queue position of the running pass.
  uint64_t nextId_ = 0;
};

}  // namespace BlockStore
