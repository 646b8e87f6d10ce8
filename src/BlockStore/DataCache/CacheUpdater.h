// The write-back of the data cache. Writes are acknowledged once they sit in
// dirty pages; the updater uploads those pages to the stage below the cache
// (one backend update request per page) some time later, oldest first, with
// the pages of objects a caller waits for ahead of all others. It decides when
// a pass runs, how many uploads are in flight, and applies finished uploads
// of one object strictly in the order they were sent, so that the global
// metadata of a file never runs ahead of a block of it that is not uploaded.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "Actors/ActorEvent.h"
#include "Actors/Fwd.h"
#include "Actors/Mutex.h"
#include "BlockStore/DataCache/DirtyPageIterators.h"
#include "BlockStore/DataCache/ObjectFlushManager.h"
#include "Common/FileId/FileId.h"
#include "Common/Logging/Logger.h"

namespace BlockStore {

class BackendUpdateRequest;
class CacheBase;
struct CacheSettings;

/// min(value × factor, max(value, floor)), computed in 64 bits so that a
/// large value cannot wrap its product into a small window; the result
/// always fits 32 bits.
uint32_t ClampUpdateRequests(uint32_t value, uint32_t factor, uint32_t floor);

/// How a pass ended.
enum class UpdatePassResult : uint8_t {
  Done = 0,           ///< nothing dirty is left
  LimitReached = 1,   ///< the window or a flush's time limit stopped it
  DirtyDataLeft = 2,  ///< pages stay dirty (failures, pages met again unsent, or nothing eligible)
};

/// One per cache, created when the cache opens and held by a shared pointer
/// (every scheduled pass holds one too). Everything runs on the cache's
/// actor; a pass parks its call (never the actor) while it waits for the
/// pass mutex, for uploads and for object flushes. An object flush asked for
/// while a pass waits for its uploads wakes that pass, which sends the
/// flush's pages at once, beside the uploads in flight.
class CacheUpdater : public std::enable_shared_from_this<CacheUpdater> {
 public:
  /// Backend writes stay disabled until EnableBackendWrites. The pass mutex
  /// belongs to the cache's current actor.
  explicit CacheUpdater(CacheBase* cache);
  /// Disables backend writes (waiting for a running pass), then drops the
  /// requests still held, which report to their listeners.
  ~CacheUpdater();

  CacheUpdater(const CacheUpdater&) = delete;
  CacheUpdater& operator=(const CacheUpdater&) = delete;

  /// Starts write-back with the settings' upload delay (pages younger are
  /// not taken) and schedule interval; nothing when enabled already.
  void EnableBackendWrites(const CacheSettings& settings);
  /// Stops write-back; returns once no pass runs, so every upload sent has
  /// ended and been applied. Nothing when disabled already.
  void DisableBackendWrites();
  /// The window follows the backend's put limit (ClampUpdateRequests with 10
  /// and 640); 0 pauses the uploads and fails object flushes.
  void SetMaxUpdateRequests(uint32_t putLimit);
  /// Asks for a pass: an immediate one at once (at most one pending), a
  /// normal one after the schedule interval unless one is pending or
  /// running. Nothing while disabled. std::bad_weak_ptr when the updater is
  /// not held by a shared pointer.
  void ScheduleUpdates(bool immediate);
  /// An immediate pass for callers that wait for cache pages: it takes dirty
  /// pages of any age, as only uploads free pages, and the upload delay
  /// would hold such a caller back longer than the object store does.
  void ScheduleUpdatesForPages();
  /// One scheduled normal pass.
  void ProcessUpdates();
  /// A pass: uploads eligible dirty pages (all ages when immediate) up to
  /// `maxModTime` when given, waits for the uploads and applies them. An
  /// immediate pass that leaves dirty data throws IoException "Cache failed
  /// to flush." with "dirtyBytes=" and the count.
  void ProcessUpdatesImpl(bool immediate, const uint64_t* maxModTime);
  /// Uploads every page dirty now. Throws IoException "Cache failed to
  /// flush." when dirty data remains, and InvalidStateException "Backend
  /// writes disabled" (with the dirty byte count) when write-back is off
  /// while dirty data exists: nothing is written then and the pages stay
  /// dirty.
  void Flush();
  /// Returns once the object has no dirty page left; throws IoException
  /// "Object flushing is disabled" / "Object flushing was interrupted", and
  /// "Cache failed to flush." (as Flush does) once a page of the object was
  /// uploaded but its metadata could not be stored.
  void FlushObject(const INodeId& objectId);
  /// Returns once no upload of the object that was sent below is under way:
  /// what the stages below commit of it has been committed. Looks again
  /// every few milliseconds (the pass, not this call, takes the answers).
  void AwaitSentUploads(const INodeId& objectId);

  bool IsEnabled() const { return enabled_; }
  /// 0 while paused.
  uint32_t GetMaxUpdateRequests() const { return maxUpdateRequests_; }
  /// Uploads sent and not yet finished.
  size_t GetActiveWriteCount() const { return activeWrites_.size(); }
  /// Requests created and not yet retired.
  size_t GetRequestCount() const { return requests_.size(); }
  const ObjectFlushManager& GetObjectFlushManager() const { return objectFlushManager_; }

 private:
  using Requests = std::list<std::unique_ptr<BackendUpdateRequest>>;

  UpdatePassResult RunUpdates(const uint64_t* maxModTime);
  /// Sends eligible pages while the window has room. A page the pass took
  /// before and meets again as it was (it could not be sent, uploaded or
  /// applied) ends the pass's round: DirtyDataLeft, and nothing more is sent
  /// in this pass.
  UpdatePassResult IssueUpdates(const uint64_t* maxModTime);
  /// Parks until an upload in flight has finished and returns its future
  /// (the first finished in send order), or until an object flush was asked
  /// for meanwhile: nullptr then.
  FutureMessageRef AwaitNextCompletion();
  /// The request whose upload the future answers; end when none.
  Requests::iterator FindUpdate(const FutureMessageRef& future);
  /// Whether a request before `position` belongs to the same object.
  bool HasEarlierUpdate(Requests::const_iterator position) const;
  /// Marks every request of the failed request's object (itself included)
  /// and restarts the iterators at the oldest dirty page.
  void FailLaterUpdates(Requests::iterator position);
  /// The request's outcome in the cache's statistics.
  void ReportOutcome(const BackendUpdateRequest& update);
  /// Completes and drops the finished requests of `position`'s object from
  /// there on, up to the first one that has not finished.
  void RetireFrom(Requests::iterator position);
  void AwaitObjectFlush(const INodeId& objectId);
  /// The cache's dirty byte count.
  int64_t GetDirtyBytes() const;

  // Set at construction, then read-only.
  CacheBase* cache_;
  Logger logger_;

  // Cache actor only.
  bool enabled_ = false;
  int32_t scheduledCalls_ = 0;
  bool immediateScheduled_ = false;
  // The next pass takes pages of any age: a caller waits for pages.
  bool pagesWanted_ = false;
  uint64_t rescheduleDelayMs_ = 0;
  Mutex processMutex_;
  // Whether a pass runs, from its first issue to its end: only a running
  // pass can be woken.
  bool passRunning_ = false;
  // Set by an object flush while a pass runs; the pass waits on wake_, a
  // future of it, beside its uploads, and makes the next once it fired.
  ActorEvent flushAsked_;
  FutureMessageRef wake_;
  // The pages the running pass took, by page id, with the modification
  // time they had then; and whether it met one of them again unchanged.
  std::unordered_map<uint64_t, uint64_t> takenPages_;
  bool roundEnded_ = false;
  uint32_t maxUpdateRequests_ = 32;
  ChronologicalPageIterator chronologicalIterator_;
  ObjectFlushManager objectFlushManager_;
  CompositeDirtyPageIterator dirtyPages_;
  // In send order; each names its request through FindUpdate.
  std::list<FutureMessageRef> activeWrites_;
  // In creation order, from creation until retired.
  Requests requests_;
  uint64_t completedCount_ = 0;
};

}  // namespace BlockStore
