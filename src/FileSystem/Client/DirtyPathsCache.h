// Which paths hold files whose written data the local data cache has not yet
// uploaded: a mirror of the data cache's dirty files by path, so that a
// directory is answered for its whole subtree with one ordered-set search.
// It loads lazily, follows the data cache's per-file news, and is thrown
// away (to be reloaded on the next question) whenever a rename, move or
// deletion may have changed the paths of dirty files.
//
// A reload awaits the data cache and path resolution, and the file-system
// actor serves other messages meanwhile: per-file news that arrive during a
// reload are kept and applied on top of the fetched set, and an invalidation
// during a reload keeps the result stale, so that neither is lost to a
// fetch that was answered before it.
//
// Owned by the file-system actor and used on its turns only; an actor mutex
// keeps reloads and updates from interleaving at their await points.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorRef.h"
#include "Actors/Mutex.h"
#include "Common/FileId/FileId.h"

class FsNotification;
class PathManagerBase;
class ResumableActor;

class DirtyPathsCache {
 public:
  using Path = boost::filesystem::path;

  /// `owner` runs every operation; `paths` is not owned and outlives the
  /// cache (or is replaced through SetPathManager); `dataCache` serves
  /// BlockStore::CacheControl. Starts stale.
  DirtyPathsCache(ResumableActor& owner, PathManagerBase* paths, ActorRef dataCache);
  virtual ~DirtyPathsCache() = default;
  DirtyPathsCache(const DirtyPathsCache&) = delete;
  DirtyPathsCache& operator=(const DirtyPathsCache&) = delete;

  /// The data cache's dirty files (awaited).
  virtual std::set<FileId> FetchDirtyFileIds();
  virtual bool IsStale() const { return !valid_; }

  void Invalidate();
  /// The data cache reports written data awaiting upload.
  void OnFileDirty(const FileId& id);
  /// The data cache reports no data awaiting upload.
  void OnFileClean(const FileId& id);
  /// The metadata cache evicted the entry's record: its path may have moved.
  void UpdatePath(const FileId& id);
  /// After the actor flushed its path caches for the notification.
  void OnFsNotification(const FsNotification& notification);
  /// After a successful move from `source`.
  void OnMoved(const Path& source);
  /// Whether a dirty file lies at the path or beneath it (regardless of
  /// letter case); reloads first when stale.
  bool HasDirtyData(const Path& path);

  void SetPathManager(PathManagerBase* paths) { paths_ = paths; }

 private:
  struct FileIdHash {
    size_t operator()(const FileId& id) const noexcept { return static_cast<size_t>(id.ToInode()); }
  };
  /// Per-file news that reached a stale cache while a reload ran.
  struct Event {
    uint64_t sequence;
    FileId id;
    bool dirty;
  };

  void Reload();
  void AddFile(const FileId& id);
  void RemoveFile(const FileId& id);
  void Record(const FileId& id, bool dirty);

  // Owner actor only.
  PathManagerBase* paths_;
  ActorRef dataCache_;
  Mutex mutex_;
  /// Lower-case full paths, ordered element by element: everything beneath
  /// a directory sorts right after it.
  std::set<Path> dirtyPaths_;
  std::unordered_map<FileId, Path, FileIdHash> dirtyFiles_;
  bool valid_ = false;
  /// Counts invalidations; a reload that saw it change stays stale.
  uint64_t generation_ = 0;
  uint32_t reloadsRunning_ = 0;
  uint64_t nextEvent_ = 0;
  std::vector<Event> events_;
};
