// The file-system actor's one way to the file-locking actor. Hides which
// generation of the file-locking interface serves the kelsum: format
// versions below 4 are served by V3::FileLocking, later ones by FileLocking.
// Keeps no lock state of its own: the file-locking actor decides; the
// adapter picks the operation, adapts the arguments and turns the exclusive
// locks around create, move and delete into guards.
//
// Refusals are results (false, or a guard that is not locked); exceptions
// of the file-locking actor reach the caller unchanged. Every call has
// priority 0 and waits for its answer: a resumable actor caller suspends,
// any other thread blocks; there is no time-out of the adapter's own.
//
// Threads: used on the file-system actor (and the lock audit running on
// it); apart from the file-system reference, set once at start, nothing
// changes after construction.
#pragma once

#include <memory>
#include <stop_token>

#include "Actors/Fwd.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "FileSystem/Locking/FileLocking.h"
#include "FileSystem/Locking/FileLockingRecords.h"

class FileLockingAdapter {
 public:
  /// One exclusive lock held by the file-system actor around a create, move
  /// or delete. Handed out also when refused (test IsLocked). Destroying a
  /// guard releases nothing: its owner calls Unlock once, also on failure.
  class FileLockGuard {
   public:
    FileLockGuard(ActorRef fileLocking, KelsumVersion version, const FileId& fileId, bool granted);
    ~FileLockGuard();
    FileLockGuard(const FileLockGuard&) = delete;
    FileLockGuard& operator=(const FileLockGuard&) = delete;

    bool IsLocked() const { return locked_; }
    bool IsUnlocked() const { return unlocked_; }
    const FileId& GetFileId() const { return fileId_; }
    /// Gives a granted lock back (ReleaseClientLockExclusive). Sends nothing
    /// for a refused lock or below format 4, whose client has no such
    /// release. Marked unlocked even when the release throws; the exception
    /// then propagates.
    void Unlock();

   private:
    ActorRef fileLocking_;
    KelsumVersion version_;
    FileId fileId_;
    bool locked_;
    bool unlocked_ = false;
  };

  FileLockingAdapter(ActorRef fileLocking, KelsumVersion version);

  /// Once, when the file-system actor starts.
  void SetFileSystemActor(const ActorRef& fileSystem);
  ActorRef GetFileSystemActor() const { return fileSystem_.lock(); }
  /// The file-locking actor; empty when the kelsum has none.
  const ActorRef& GetFileLockingActor() const { return fileLocking_; }
  KelsumVersion GetVersion() const { return version_; }

  /// `parentId`: the parent directory of the handle's file, nil when
  /// unknown; only the older interface uses it. Only the newer one ends
  /// the lock early when `withdrawal` is asked to stop.
  bool LockFileOnOpen(const FileHandle& handle, KeyRangeLocking::LockType lockType, const FileId& parentId,
                      const PrelockListGen::Func& prelock, FileLocking::Hint hint,
                      const std::stop_token& withdrawal = {});
  bool LockFileExclPerNode(const FileHandle& handle, const FileId& parentId);
  void ClearLocks(const FileHandle& handle, const FileId& parentId);
  bool LockByteRange(const LockFileParams& params, const FileId& parentId);
  void UnlockByteRange(const UnlockFileParams& params, const FileId& parentId);
  /// Exclusive lock of a directory around a create or move; only the newer
  /// interface refuses it early when `withdrawal` is asked to stop.
  std::unique_ptr<FileLockGuard> LockParent(const FileId& directory, const std::stop_token& withdrawal = {});
  /// Exclusive lock of an entry around its deletion; below format 4,
  /// granted exactly when no other node holds locks on it.
  std::unique_ptr<FileLockGuard> LockForDelete(const FileId& entry, const FileId& parentId);
  /// Below format 4 the policy is not passed on.
  FileLocksInfo ListLocks(ListLocksPolicy policy);
  void NotifySync();
  void ReleaseDecayedLocks();
  /// The lease that bounds the node's locks; null below format 4, whose
  /// locks no lease limits here.
  std::shared_ptr<const FileLockLease> Lease();

 private:
  bool IsV3() const { return version_ < KelsumVersion::V4; }

  ActorRef fileLocking_;
  ActorRefWeak fileSystem_;
  KelsumVersion version_;
};
