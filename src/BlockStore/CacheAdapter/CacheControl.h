// What other actors, the client's bring-up and the local REST handler call
// on the cache actor "DataCache" beside the block path: its start, switching
// the cache on and off, flushing, dropping, pruning, pinning, statistics and
// the gating of its write-back; the metadata clean-up it sends itself; and
// the waits for invalidations in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "Actors/ActorEventHandler.h"
#include "Actors/Fwd.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/DataCache/Cache.h"
#include "Common/FileId/FileId.h"

class FileMetadataOperation;

namespace BlockStore {

/// How the first enable treats what the cache directory holds.
enum class CacheResetPolicy : uint32_t {
  Keep = 0,           ///< open the existing cache
  Reset = 1,          ///< open with reset: the content is discarded
  ResetLocation = 2,  ///< at start-up, drop the user's location settings
};

/// The engine's state as the control reports it; `enabled` is the actor's.
using CacheInfo = CacheStatus;
/// The engine's 46 counters, all zero while the cache is disabled.
using CachePerformance = CacheStatistics;

/// Called by message. The slot order is fixed: remote callers bind the
/// member-function pointers.
class CacheControl {
 public:
  enum class FlushPolicy : uint8_t {
    NoFlush = 0,
    Flush = 1,  ///< write all dirty data back before disabling
  };

  virtual ~CacheControl() = default;

  /// Keeps the file store and the observer, settles the location, creates
  /// the engine, enables it when the settings say so and names the actor to
  /// the stage below. CacheLocationUnreachableException or
  /// CacheDirMissingException when the location cannot be used.
  virtual void StartCache(ActorRef fileNodeManager, ActorRefWeak observer) = 0;
  /// Disabled: zeros and an empty text.
  virtual CacheInfo GetCacheInfo() = 0;
  /// Disabled: zeros.
  virtual CachePerformance GetCachePerformance() = 0;
  /// Opens the engine (recycling it when it cannot be opened); the block
  /// path's calls meanwhile fail with CacheStoppedException.
  virtual void EnableCache(CacheResetPolicy policy) = 0;
  /// Nothing when disabled.
  virtual void DisableCache(FlushPolicy policy) = 0;
  /// Writes every dirty page back, also of a disk cache, then flushes the
  /// stage below.
  virtual void FlushCache() = 0;
  virtual void ApplyConfiguredSize() = 0;
  virtual void DropCache() = 0;
  /// CacheStoppedException "Cache stopping." when disabled.
  virtual PruneResult PruneCache() = 0;
  virtual void SetBackendPutLimit(uint32_t limit) = 0;
  virtual void SetBackendGetLimit(uint32_t limit) = 0;
  /// InvalidStateException "Cannot enable backend writes on disabled
  /// cache." when disabled.
  virtual void EnableBackendWrites() = 0;
  virtual void DisableBackendWrites() = 0;
  /// An equal handler (IsSame) is kept once.
  virtual void AddStateObserver(std::shared_ptr<EventHandlerBase<bool>> handler) = 0;
  virtual void RemoveStateObserver(std::shared_ptr<EventHandlerBase<bool>> handler) = 0;
  /// The files with pages not yet written back.
  virtual std::set<FileId> GetDirtyObjects() = 0;
  virtual void Unpin(FileId fileId) = 0;
  virtual void UnpinAll() = 0;
  /// Starts an unpin of everything and returns; when it has ended the
  /// observer is asked to pin its entries again. InvalidStateException
  /// "UnpinAll is already running" while one runs.
  virtual void ScheduleRepinAll() = 0;
  virtual uint64_t GetPinnedPages(ExtendedObjectId objectId) = 0;
};

/// Sent by the actor to itself after a metadata update found the file gone.
class MetadataCleanup {
 public:
  virtual ~MetadataCleanup() = default;
  /// Deletes the file's blocks when its metadata no longer exists.
  virtual void CleanupMetadata(FileId fileId, FileMetadataOperation operation) = 0;
};

/// The waits for the invalidations the actor has accepted (a wait at
/// another priority is re-sent at priority 0, so that the mailbox orders it
/// among the actor's other calls), and the timer call of the engine's
/// invalidator.
class CacheInvalidationControl {
 public:
  virtual ~CacheInvalidationControl() = default;
  /// Returns once every invalidation accepted before it has ended.
  virtual void AwaitInvalidations() = 0;
  /// As AwaitInvalidations, then waits for the queued whole-file
  /// invalidations of the files; the first failure is rethrown.
  virtual void AwaitFileInvalidations(std::vector<FileId> fileIds) = 0;
  /// Queues a whole-file invalidation of each file, as a remote change of
  /// its layout does, and waits for them: every clean page whose block the
  /// layout now names in another version is gone on return. For a lock,
  /// whose fetch of the files' records tells no observer of all keys of
  /// what it brought.
  virtual void InvalidateFiles(std::vector<FileId> fileIds) = 0;
  /// Drops every page of each file, those not written back yet too, and the
  /// truncations of them not yet passed below: nothing of what this node
  /// wrote of them and did not write back reaches the stages below any
  /// more. Returns once an upload of one that was under way has ended.
  virtual void DiscardFiles(std::vector<FileId> fileIds) = 0;
  /// Has the engine work off its queued whole-file invalidations.
  virtual void ProcessPersistedInvalidations() = 0;
};

}  // namespace BlockStore
