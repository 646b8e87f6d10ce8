/*
 * Mirrors the data cache's dirty files as folded paths and answers whether a subtree holds one.
 * While the mirror is valid, per-file news edit it directly; while it is stale, they are queued
 * for a running reload, which replays them over the fetched set. Invalidations raise a generation
 * count that the reload compares at its end before it declares the mirror valid.
 */
#include "FileSystem/Client/DirtyPathsCache.h"

#include <utility>

#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Utils/Utf8.h"
#include "FileSystem/Client/PathManagerBase.h"
#include "Metadata/FsNotification.h"

namespace {

// Stored and queried paths must both be folded this way, or the ordered search would miss:
// "A/Doc.txt" and "a/doc.txt" become one key.
DirtyPathsCache::Path Folded(const DirtyPathsCache::Path& path) {
  return DirtyPathsCache::Path(Utf8ToLower(FsUtils::NormalizePath(path).generic_string()));
}

}  // namespace

DirtyPathsCache::DirtyPathsCache(ResumableActor& owner, PathManagerBase* paths, ActorRef dataCache)
    : paths_(paths), dataCache_(std::move(dataCache)), mutex_(&owner) {}

std::set<FileId> DirtyPathsCache::FetchDirtyFileIds() {
  return AwaitCallInCurrentActor(dataCache_, &BlockStore::CacheControl::GetDirtyObjects);
}

void DirtyPathsCache::Invalidate() {
  // The recorded paths stay in place; the next reload clears them under the mutex.
  valid_ = false;
  ++generation_;
}

void DirtyPathsCache::Record(const FileId& id, bool dirty) {
  // Only a reload in progress needs the news; without one the next reload
  // fetches everything afresh.
  if (reloadsRunning_ > 0) {
    events_.push_back({nextEvent_++, id, dirty});
  }
}

void DirtyPathsCache::OnFileDirty(const FileId& id) {
  MutexLock lock(mutex_);
  if (valid_) {
    AddFile(id);
  } else {
    Record(id, true);
  }
}

void DirtyPathsCache::OnFileClean(const FileId& id) {
  MutexLock lock(mutex_);
  if (valid_) {
    RemoveFile(id);
  } else {
    Record(id, false);
  }
}

void DirtyPathsCache::AddFile(const FileId& id) {
  const Path path = Folded(paths_->GetEntryFullPath(id));
  dirtyPaths_.insert(path);
  dirtyFiles_.emplace(id, path);
}

void DirtyPathsCache::RemoveFile(const FileId& id) {
  auto found = dirtyFiles_.find(id);
  if (found == dirtyFiles_.end()) {
    return;
  }
  // Erases the path recorded at insertion instead of resolving it again, so a file that no longer
  // has a path can still be removed.
  dirtyPaths_.erase(found->second);
  dirtyFiles_.erase(found);
}

void DirtyPathsCache::Reload() {
  if (!IsStale()) {
    return;
  }
  const uint64_t generation = generation_;
  // Taken before the fetch awaits. If nextEvent_ is 7, news 7 and later may be missing from the
  // answer and are replayed, while 5 and 6, queued for an overlapping reload, came before the
  // fetch and are skipped.
  const uint64_t firstEvent = nextEvent_;
  ++reloadsRunning_;
  // Lowers the count also when the fetch throws. The queue is cleared only by the last overlapping
  // reload, as each replays it from its own mark.
  struct Running {
    DirtyPathsCache& cache;
    ~Running() {
      if (--cache.reloadsRunning_ == 0) {
        cache.events_.clear();
      }
    }
  } running{*this};

  // Awaited without the mutex, so that OnFileDirty and OnFileClean can take it and queue their
  // news meanwhile.
  const std::set<FileId> fetched = FetchDirtyFileIds();
  MutexLock lock(mutex_);
  if (!IsStale()) {
    // Another reload finished meanwhile, and the news since went straight in.
    return;
  }
  dirtyPaths_.clear();
  dirtyFiles_.clear();
  auto addIfPresent = [&](const FileId& id) {
    try {
      AddFile(id);
    } catch (const InvalidKeyException&) {
      // Dirty data of a deleted file: it has no path.
    }
  };
  for (const FileId& id : fetched) {
    addIfPresent(id);
  }
  // The fetch may have been answered before these news, so they go on top.
  for (size_t i = 0; i < events_.size(); ++i) {
    const Event event = events_[i];
    if (event.sequence < firstEvent) {
      continue;
    }
    if (event.dirty) {
      addIfPresent(event.id);
    } else {
      RemoveFile(event.id);
    }
  }
  // An invalidation during the reload may concern paths resolved before it.
  if (generation_ == generation) {
    valid_ = true;
  }
}

void DirtyPathsCache::UpdatePath(const FileId& id) {
  if (IsStale()) {
    return;
  }
  auto known = dirtyFiles_.find(id);
  if (known == dirtyFiles_.end()) {
    return;
  }
  // A copy, because the map may change while the path is resolved; for the same reason the entry
  // is looked up again under the mutex.
  const Path recorded = known->second;
  const Path current = Folded(paths_->GetEntryFullPath(id));
  MutexLock lock(mutex_);
  auto still = dirtyFiles_.find(id);
  if (current == recorded || still == dirtyFiles_.end()) {
    return;
  }
  dirtyPaths_.erase(still->second);
  dirtyPaths_.insert(current);
  still->second = current;
}

void DirtyPathsCache::OnFsNotification(const FsNotification& notification) {
  FsEntry::Type type = FsEntry::Type::None;
  FileId id;
  switch (notification.GetType()) {
    case FsNotificationType::PathChanged: {
      const auto& changed = static_cast<const PathChangedNotification&>(notification);
      type = changed.entryType;
      id = changed.GetFileId();
      break;
    }
    case FsNotificationType::PathMoved: {
      const auto& moved = static_cast<const PathMovedNotification&>(notification);
      type = moved.entryType;
      id = moved.GetFileId();
      break;
    }
    case FsNotificationType::PathDel: {
      const auto& deleted = static_cast<const PathDelNotification&>(notification);
      type = deleted.entryType;
      id = deleted.GetFileId();
      break;
    }
    default:
      return;
  }
  // A directory's change alters the paths of files beneath it, which its id does not reveal, so it
  // invalidates at once, as does an unknown type. A file matters only if it is recorded as dirty.
  if (type == FsEntry::Type::None || type == FsEntry::Type::Dir || dirtyFiles_.count(id) != 0) {
    Invalidate();
  }
}

void DirtyPathsCache::OnMoved(const Path& source) {
  if (IsStale()) {
    return;
  }
  if (HasDirtyData(FsUtils::NormalizePath(source))) {
    Invalidate();
  }
}

bool DirtyPathsCache::HasDirtyData(const Path& path) {
  Reload();
  const Path queried = Folded(path);
  // One candidate decides: for "a/b" among "a/a.txt", "a/b/c.txt" and "a/d", the search lands on
  // "a/b/c.txt", which lies beneath. Had it landed on "a/d", nothing beneath "a/b" could follow.
  auto first = dirtyPaths_.lower_bound(queried);
  return first != dirtyPaths_.end() && FsUtils::IsSubPath(queried, *first);
}
