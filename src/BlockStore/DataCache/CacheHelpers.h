// What the cache owner (the cache actor) lends the engine at open: its
// timers, its answers about the stored size configuration and the file
// system's local metadata. The engine keeps the pointers until the next open;
// the owner outlives the engine.
#pragma once

#include <cstdint>
#include <memory>

#include "BlockStore/CacheStore/CacheAllocator.h"
#include "BlockStore/CacheStore/CacheStoreBase.h"
#include "Common/FileId/FileId.h"

class FileMetadataOperation;

namespace BlockStore {

class CacheUpdater;

/// The write-back's timer: the owner delivers the calls to its own actor.
class DeferredUpdateHelper {
 public:
  virtual ~DeferredUpdateHelper() = default;
  /// Has the owner call ProcessUpdates with the updater after the delay.
  virtual void ScheduleProcessUpdates(uint64_t delayMilliseconds, std::shared_ptr<CacheUpdater> updater) = 0;
  /// Runs one write-back pass of the updater.
  virtual void ProcessUpdates(std::shared_ptr<CacheUpdater> updater) = 0;
};

/// Rewrites the stored size configuration for files of an older format.
class CacheUpgradeHelper {
 public:
  virtual ~CacheUpgradeHelper() = default;
  virtual void ApplyUpgradedSize(CacheVersion oldVersion, uint64_t capacityBytes) = 0;
};

/// The file system's local metadata, rebuilt from pages never uploaded.
class FileNodeUpdater {
 public:
  virtual ~FileNodeUpdater() = default;
  virtual void ClearLocalMetadata() = 0;
  virtual void UpdateLocalMetadata(const FileId& objectId, const FileMetadataOperation& operation) = 0;
  virtual void UpdateGlobalMetadata(const FileId& objectId, const FileMetadataOperation& operation) = 0;
};

/// The owner's timer for the processing of persisted invalidations.
class InvalidationScheduler {
 public:
  virtual ~InvalidationScheduler() = default;
  /// Has the owner call ProcessPersistedInvalidations after the delay; a
  /// request while one is pending is dropped.
  virtual void ScheduleInvalidation(uint64_t delayMilliseconds) = 0;
};

/// The five helpers of an open, in the order the engine takes them. Any may
/// be null where the owner has no such service.
struct CacheHelpers {
  DeferredUpdateHelper* deferredUpdateHelper = nullptr;
  CacheUpgradeHelper* upgradeHelper = nullptr;
  FileNodeUpdater* fileNodeUpdater = nullptr;
  CacheResizeHelper* resizeHelper = nullptr;
  InvalidationScheduler* invalidationScheduler = nullptr;
};

}  // namespace BlockStore
