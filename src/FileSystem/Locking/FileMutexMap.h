// One actor mutex per file: keeps the lock operations of a resumable actor on
// one file apart while they await other actors.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "Actors/Fwd.h"
#include "Actors/Mutex.h"
#include "Common/FileId/FileId.h"

/// A file's entry exists while its mutex is held or waited for. Belongs to
/// one owner actor and is used only by calls on the owner's host; takes no
/// lock.
class MutexMap {
 public:
  explicit MutexMap(ResumableActor* owner) : owner_(owner) {}
  MutexMap(const MutexMap&) = delete;
  MutexMap& operator=(const MutexMap&) = delete;

  /// Returns holding the file's mutex; parks while another call holds it.
  void Lock(const FileId& file);
  /// Releases the file's mutex (to the oldest waiter, if any) and drops the
  /// entry when nobody waits. MutexNotLockedException when it is not held.
  void ReleaseLock(const FileId& file);
  /// Whether the file's mutex is held or waited for.
  bool Find(const FileId& file) const { return entries_.count(file) != 0; }

 private:
  struct FileIdHash {
    size_t operator()(const FileId& id) const { return id.ToInode(); }
  };
  struct Entry {
    explicit Entry(ResumableActor* owner) : mutex(owner) {}
    Mutex mutex;
    // Calls holding or waiting for the mutex.
    size_t users = 0;
  };

  ResumableActor* owner_;
  // Entries are boxed so that a waiter's mutex stays put while others come.
  std::unordered_map<FileId, std::unique_ptr<Entry>, FileIdHash> entries_;
};

/// Holds one file's mutex of a MutexMap, which must outlive it; made after
/// locking, shared by whoever must keep the file blocked. The last reference
/// releases the mutex.
class MutexMapGuard {
 public:
  /// Locks the file's mutex (parking while it is held) and returns the guard.
  static std::shared_ptr<MutexMapGuard> Lock(MutexMap* map, const FileId& file);

  ~MutexMapGuard();
  MutexMapGuard(const MutexMapGuard&) = delete;
  MutexMapGuard& operator=(const MutexMapGuard&) = delete;

  const FileId& GetFileId() const { return file_; }

 private:
  MutexMapGuard(MutexMap* map, const FileId& file) : map_(map), file_(file) {}

  MutexMap* map_;
  FileId file_;
};
